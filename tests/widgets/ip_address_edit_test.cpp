// The IP address control: set from one 32-bit value, read as four fields.
#include "widgets/ip_address_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

namespace brenlow {
namespace {

TEST(IpAddressEditTest, ShowsTheTopByteFirstAndReadsBlankFieldsAsZero) {
  IpAddressEdit edit;
  edit.SetAddress(0xc0a8640a);
  EXPECT_EQ(edit.Fields(), (AddressFields{192, 168, 100, 10}));
  edit.Field(1)->clear();
  EXPECT_EQ(edit.Fields(), (AddressFields{192, 0, 100, 10}));
}

TEST(IpAddressEditTest, TypingMovesOnAtADotAndCapsFieldsAt255) {
  IpAddressEdit edit;
  edit.show();
  edit.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&edit));
  edit.Field(0)->setFocus();
  QTest::keyClicks(QApplication::focusWidget(), "10");
  QTest::keyClick(QApplication::focusWidget(), '.');
  QTest::keyClicks(QApplication::focusWidget(), "300");  // three digits move on too
  QTest::keyClicks(QApplication::focusWidget(), "7");
  QTest::keyClick(QApplication::focusWidget(), '.');
  QTest::keyClicks(QApplication::focusWidget(), "x9");
  EXPECT_EQ(edit.Fields(), (AddressFields{10, 255, 7, 9}));
}

}  // namespace
}  // namespace brenlow
