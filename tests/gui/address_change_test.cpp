// Checked address changes in the main window, end to end on a virtual
// segment with devsim's devices (address_change_fixture.h): the real
// dialogs, driven without their modal run, and the window's own capture.
#include <gtest/gtest.h>

#include "tests/gui/address_change_fixture.h"
#include "tests/support/manual_clock.h"

namespace brenlow::testing {
namespace {

using devsim::DeviceConfig;
using devsim::Protocol;

struct CheckCase {
  const char* name;
  bool legacy;
  std::chrono::milliseconds applyDelay;
  bool ignore;
  RowCheck outcome;
  const char* ipShown;  // the row's IP address afterwards
  const char* note;     // the start of the row's tooltip
};

class AddressCheckTest : public AddressChangeTest,
                         public ::testing::WithParamInterface<CheckCase> {};

TEST_P(AddressCheckTest, ASubmittedChangeIsSearchedForAndItsRowUpdatedOrMarked) {
  const CheckCase& c = GetParam();
  DeviceConfig device = c.legacy ? OldCamera(1, "10.99.1.1") : Camera(1, "10.99.1.1");
  device.applyDelay = c.applyDelay;
  device.ignoreAddressChange = c.ignore;
  Start({device, Camera(2, "10.99.1.2")});
  Search(2);

  SetAddress(1, "10.99.2.1");
  // The dialog's own message is unchanged; the check runs behind it.
  EXPECT_EQ(messenger.Texts(), std::vector<std::string>{c.legacy ? "提交成功!" : "提交成功,"});
  EXPECT_EQ(window->Checks().Pending(), 1u);
  EXPECT_NE(window->StatusText().indexOf(QString::fromUtf8("确认新地址中 1 台")), -1);
  ASSERT_TRUE(WaitFor([&] { return window->Checks().Pending() == 0; }, std::chrono::seconds(10)));

  EXPECT_EQ(Check(1), c.outcome);
  EXPECT_EQ(Cell(1, DeviceListModel::kIpAddress), QString::fromLatin1(c.ipShown));
  EXPECT_TRUE(Tooltip(1).startsWith(QString::fromUtf8(c.note))) << Tooltip(1).toStdString();
  // The other row is left alone.
  EXPECT_EQ(Check(2), RowCheck::kNone);
  EXPECT_EQ(Cell(2, DeviceListModel::kIpAddress), QStringLiteral("10.99.1.2"));
  if (c.legacy) {
    // A legacy reply has no gateway; the row keeps the one it showed.
    EXPECT_EQ(Cell(1, DeviceListModel::kGateway), QString());
  } else {
    EXPECT_EQ(Cell(1, DeviceListModel::kGateway), QStringLiteral("10.99.0.254"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AddressCheckTest,
    ::testing::Values(
        CheckCase{"CurrentAppliesAtOnce", false, std::chrono::milliseconds(0), false,
                  RowCheck::kConfirmed, "10.99.2.1", "已确认"},
        CheckCase{"CurrentAppliesLate", false, std::chrono::milliseconds(700), false,
                  RowCheck::kConfirmed, "10.99.2.1", "已确认"},
        CheckCase{"CurrentIgnores", false, std::chrono::milliseconds(0), true,
                  RowCheck::kUnconfirmed, "10.99.1.1",
                  "未确认：设备最后报告 IP 10.99.1.1，子网掩码 255.255.0.0，网关 10.99.0.254，DNS "
                  "0.0.0.0"},
        CheckCase{"LegacyAppliesLate", true, std::chrono::milliseconds(700), false,
                  RowCheck::kConfirmed, "10.99.2.1", "已确认"},
        CheckCase{"LegacyIgnores", true, std::chrono::milliseconds(0), true, RowCheck::kUnconfirmed,
                  "10.99.1.1", "未确认：设备最后报告 IP 10.99.1.1，子网掩码 255.255.0.0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps no text: at each message it notes how many checks the window runs.
class CountingMessenger : public Messenger {
 public:
  std::function<size_t()> pendingChecks;
  std::vector<size_t> atEachMessage;
  void Inform(std::string_view) override { atEachMessage.push_back(pendingChecks()); }
  bool Ask(std::string_view, std::string_view) override { return false; }
};

// The window learns of a submit from the dialog, not from the message the
// operator sees: with a messenger that keeps no text the check still runs,
// and it has started when the dialog's message shows.
TEST_F(AddressChangeTest, ASubmitStartsTheCheckWhateverTheMessengerDoesWithItsText) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    CountingMessenger counting;
    windowMessenger = &counting;
    Start({legacy ? OldCamera(1, "10.99.1.1") : Camera(1, "10.99.1.1")});
    counting.pendingChecks = [&] { return window->Checks().Pending(); };
    Search(1);
    SetAddress(1, "10.99.2.1");
    EXPECT_EQ(counting.atEachMessage, std::vector<size_t>{1});
    ASSERT_TRUE(WaitFor([&] { return window->Checks().Pending() == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(Check(1), RowCheck::kConfirmed);
    window.reset();
    simulator.reset();
  }
}

TEST_F(AddressChangeTest, ANewSearchOrTheWindowClosingEndsTheCheckWithoutTrace) {
  DeviceConfig stubborn = Camera(1, "10.99.1.1");
  stubborn.ignoreAddressChange = true;
  Start({stubborn}, std::chrono::milliseconds(600));
  Search(1);
  SetAddress(1, "10.99.2.1");
  ASSERT_EQ(window->Checks().Pending(), 1u);
  Search(1);
  EXPECT_EQ(window->Checks().Pending(), 0u);
  // Past the check's wait: nothing marks the row of the new search.
  WaitFor([] { return false; }, std::chrono::milliseconds(900));
  EXPECT_EQ(Check(1), RowCheck::kNone);

  // A check running, its probes answered, then the window goes: the replies
  // queued for it die with it.
  SetAddress(1, "10.99.2.1");
  ASSERT_EQ(window->Checks().Pending(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // replies on their way
  window.reset();
  WaitFor([] { return false; }, std::chrono::milliseconds(300));
}

// The check reads its time from the window's clock: with that clock
// standing still, real time passing decides nothing; a change is confirmed
// once a later round went out and the settle time passed on it, and a
// device that keeps its old settings is marked when the whole wait has
// passed on it, not a millisecond before.
TEST_F(AddressChangeTest, TheCheckTakesEveryTimeFromTheWindowsClock) {
  constexpr std::chrono::milliseconds kWait{10000};
  ManualClock clock;  // the window goes before it at the end of each pass
  for (bool ignores : {false, true}) {
    SCOPED_TRACE(ignores);
    DeviceConfig device = Camera(1, "10.99.1.1");
    device.ignoreAddressChange = ignores;
    Start({device}, kWait, &clock);
    Search(1);
    SetAddress(1, "10.99.2.1");
    // The first round's replies come in; on the window's clock no time passed.
    WaitFor([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(window->Checks().Pending(), 1u);

    if (!ignores) {
      // The next round goes out at the next look; its settle time has not
      // passed yet.
      clock.Advance(ProbeSchedule::kMaximum);
      WaitFor([] { return false; }, std::chrono::milliseconds(300));
      EXPECT_EQ(window->Checks().Pending(), 1u);
      clock.Advance(kVerifySettle);
      ASSERT_TRUE(
          WaitFor([&] { return window->Checks().Pending() == 0; }, std::chrono::seconds(5)));
      EXPECT_EQ(Check(1), RowCheck::kConfirmed);
      EXPECT_EQ(Cell(1, DeviceListModel::kIpAddress), QStringLiteral("10.99.2.1"));
    } else {
      // The wait has not passed yet on the clock.
      clock.Advance(kWait - std::chrono::milliseconds(1));
      WaitFor([] { return false; }, std::chrono::milliseconds(200));
      EXPECT_EQ(window->Checks().Pending(), 1u);
      clock.Advance(std::chrono::milliseconds(1));
      ASSERT_TRUE(
          WaitFor([&] { return window->Checks().Pending() == 0; }, std::chrono::seconds(5)));
      EXPECT_EQ(Check(1), RowCheck::kUnconfirmed);
      EXPECT_TRUE(Tooltip(1).startsWith(QString::fromUtf8("未确认：设备最后报告 IP 10.99.1.1")))
          << Tooltip(1).toStdString();
    }
    window.reset();
    simulator.reset();
  }
}

// Two units answering as one MAC with the same settings look like one row;
// once one of them takes the change and the other does not, the check sees
// the MAC answer a round with two settings: not confirmed, and a conflict.
TEST_F(AddressChangeTest, AMacThatAnswersWithTwoSettingsAfterTheChangeIsNotConfirmed) {
  DeviceConfig taker = Camera(1, "10.99.1.1");
  taker.listen = false;
  DeviceConfig twin = taker;
  twin.ignoreAddressChange = true;
  Start({taker, twin, Camera(2, "10.99.1.2")});
  Search(2);
  WaitFor([] { return false; }, std::chrono::milliseconds(300));  // every reply in
  ASSERT_EQ(window->Model().rowCount(), 2);
  window->Model().RecomputeConflicts();
  EXPECT_FALSE(window->Model().IsConflict(RowOf(1))) << "the same settings: one unit so far";

  SetAddress(1, "10.99.2.1");
  ASSERT_TRUE(WaitFor([&] { return window->Checks().Pending() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(Check(1), RowCheck::kUnconfirmed);
  EXPECT_TRUE(Tooltip(1).contains(QString::fromUtf8("未确认：两台设备以同一MAC地址应答")))
      << Tooltip(1).toStdString();
  EXPECT_TRUE(Tooltip(1).contains(QStringLiteral("10.99.2.1"))) << Tooltip(1).toStdString();
  EXPECT_TRUE(Tooltip(1).contains(QStringLiteral("10.99.1.1"))) << Tooltip(1).toStdString();
  EXPECT_EQ(window->Model().Conflicts(RowOf(1)), std::vector<std::string>{kConflictDuplicateMac});
  EXPECT_EQ(Cell(1, DeviceListModel::kState), QString::fromUtf8("冲突"));
  EXPECT_FALSE(window->Model().IsConflict(RowOf(2)));
  const QString status = window->StatusText();
  EXPECT_TRUE(status.contains(QString::fromUtf8("未确认 1 台"))) << status.toStdString();
  EXPECT_TRUE(status.contains(QString::fromUtf8("MAC冲突 1 台"))) << status.toStdString();
  EXPECT_FALSE(status.contains(QString::fromUtf8("IP冲突"))) << status.toStdString();
}

}  // namespace
}  // namespace brenlow::testing
