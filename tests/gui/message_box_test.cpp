// The production Messenger: a modal box with no icon, the executable's name
// as caption and the fixed text.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>

#include "widgets/message_box_messenger.h"

namespace brenlow::testing {
namespace {

// Runs real modal boxes and answers them from inside their own event loop. A test first queues a
// zero-delay timer and then calls the messenger, which blocks; the box's loop fires the timer,
// which reads the active modal widget and clicks a button, and the call returns. The timer must be
// queued before the call, or nothing would close the box.
struct SeenBox {
  QString title, text;
  // Starts as Critical so that the NoIcon checks fail if no box was read.
  QMessageBox::Icon icon = QMessageBox::Critical;
  // The buttons belong to the box, so after it closes the tests only count them.
  QList<QAbstractButton*> buttons;
};

// Reads the modal box once it runs, then presses `answer`.
void AnswerNextBox(SeenBox& seen, QMessageBox::StandardButton answer) {
  QTimer::singleShot(0, [&seen, answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    // Copied before the click, because the click closes the box.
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
  // completeBaseName removes only the last suffix: a.b.exe gives a.b.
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
  // The timer fires once, so each box needs its own.
  AnswerNextBox(seen, QMessageBox::No);
  EXPECT_FALSE(messenger.Ask("q", ""));
  EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
}

TEST(MessageBoxMessengerTest, ADetailIsALineOfItsOwnUnderTheText) {
  MessageBoxMessenger messenger;
  QString informative;
  QTimer::singleShot(0, [&informative] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    informative = box->informativeText();
    box->button(QMessageBox::Ok)->click();
  });
  messenger.InformDetail("打开网络设备失败", "缺少抓包权限");
  EXPECT_EQ(informative, QString::fromUtf8("缺少抓包权限"));
}

// Qt's own translations make the standard buttons Chinese whatever the
// locale of the machine (the test sets none).
TEST(MessageBoxMessengerTest, StandardButtonsReadChineseOnceQtsTranslationsAreLoaded) {
  // Must come before the boxes are made, since they fetch their button texts when built.
  ASSERT_TRUE(InstallChineseQtTranslations(*QCoreApplication::instance()))
      << "qtbase_zh_CN.qm missing: install qt6-translations-l10n (scripts/setup)";
  MessageBoxMessenger messenger;
  QStringList texts;
  // Both calls append to the same list: one text from the first box and two from the second.
  auto read = [&texts](QMessageBox::StandardButton answer) {
    QTimer::singleShot(0, [&texts, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      // Without the accelerator: "是(&Y)" reads 是.
      for (QAbstractButton* button : box->buttons()) {
        texts << button->text().remove(QRegularExpression(QStringLiteral("\\(&.\\)|&")));
      }
      box->button(answer)->click();
    });
  };
  read(QMessageBox::Ok);
  messenger.Inform("x");
  read(QMessageBox::No);
  messenger.Ask("y", "");
  // Makes button order irrelevant; by code unit 否 (U+5426) precedes 是 (U+662F) and 确 (U+786E).
  texts.sort();
  EXPECT_EQ(texts, QStringList({QString::fromUtf8("否"), QString::fromUtf8("是"),
                                QString::fromUtf8("确定")}));
}

}  // namespace
}  // namespace brenlow::testing
