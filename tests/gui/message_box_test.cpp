// The production Messenger: a modal box with no icon, the executable's name
// as caption and the fixed text.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include "widgets/message_box_messenger.h"

namespace brenlow::testing {
namespace {

struct SeenBox {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::Critical;
  QList<QAbstractButton*> buttons;
};

// Reads the modal box once it runs, then presses `answer`.
void AnswerNextBox(SeenBox& seen, QMessageBox::StandardButton answer) {
  QTimer::singleShot(0, [&seen, answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    seen = {box->windowTitle(), box->text(), box->icon(), box->buttons()};
    box->button(answer)->click();
  });
}

TEST(MessageBoxMessengerTest, InformShowsTheTextWithOkOnly) {
  MessageBoxMessenger messenger;
  SeenBox seen;
  AnswerNextBox(seen, QMessageBox::Ok);
  messenger.Inform("请选择网络设备");
  EXPECT_EQ(seen.text, QString::fromUtf8("请选择网络设备"));
  EXPECT_EQ(seen.title, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
  EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
  EXPECT_EQ(seen.buttons.size(), 1);
}

TEST(MessageBoxMessengerTest, AskAnswersYesOrNo) {
  MessageBoxMessenger messenger;
  SeenBox seen;
  AnswerNextBox(seen, QMessageBox::Yes);
  EXPECT_TRUE(messenger.Ask("q", ""));
  EXPECT_EQ(seen.buttons.size(), 2);
  AnswerNextBox(seen, QMessageBox::No);
  EXPECT_FALSE(messenger.Ask("q", ""));
  EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
}

}  // namespace
}  // namespace brenlow::testing
