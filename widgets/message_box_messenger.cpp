/*
 * Shows messages and questions as modal Qt boxes, blocking the caller until the box is answered.
 * Inform is InformDetail with an empty detail, and both it and Ask pick the title and the owner
 * window at the moment of the call.
 */
#include "widgets/message_box_messenger.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>
#include <QWidget>

namespace brenlow {

QString ApplicationName() {
  // Only the last suffix is dropped: tool.v2.exe gives tool.v2.
  return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

bool InstallChineseQtTranslations(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

namespace {

QWidget* Owner() {
  // An open modal dialog comes first, so the box stacks over it; with no active window either, the
  // result is null and the box has no parent.
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void MessageBoxMessenger::Inform(std::string_view text) {
  InformDetail(text, {});
}

void MessageBoxMessenger::InformDetail(std::string_view text, std::string_view detail) {
  QMessageBox box(QMessageBox::NoIcon, ApplicationName(), FromUtf8(text), QMessageBox::Ok, Owner());
  if (!detail.empty()) {
    box.setInformativeText(FromUtf8(detail));
    // The detail may hold a command to copy (setcap).
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  box.exec();
}

bool MessageBoxMessenger::Ask(std::string_view text, std::string_view caption) {
  QString title = caption.empty() ? ApplicationName() : FromUtf8(caption);
  QMessageBox box(QMessageBox::NoIcon, title, FromUtf8(text), QMessageBox::Yes | QMessageBox::No,
                  Owner());
  // Closing the box without choosing Yes counts as a no.
  return box.exec() == QMessageBox::Yes;
}

}  // namespace brenlow
