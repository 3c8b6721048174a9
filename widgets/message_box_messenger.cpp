#include "widgets/message_box_messenger.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QWidget>

namespace brenlow {

QString ApplicationName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

namespace {

QWidget* Owner() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void MessageBoxMessenger::Inform(std::string_view text) {
  QMessageBox box(QMessageBox::NoIcon, ApplicationName(), FromUtf8(text), QMessageBox::Ok, Owner());
  box.exec();
}

bool MessageBoxMessenger::Ask(std::string_view text, std::string_view caption) {
  QString title = caption.empty() ? ApplicationName() : FromUtf8(caption);
  QMessageBox box(QMessageBox::NoIcon, title, FromUtf8(text), QMessageBox::Yes | QMessageBox::No,
                  Owner());
  return box.exec() == QMessageBox::Yes;
}

}  // namespace brenlow
