/*
 * Plays scripted button presses through a LensSession and checks the shown message, the
 * calibration flag and the close refusal after each one. RunPresses prepares one status word reply
 * per press that may go out, hands them to a PeerSession, presses in order, then compares the
 * requests the peer received with those RequestOf builds. The session object lives for a whole
 * table, so each row depends on the flag left by the rows before it. A last test presses the
 * buttons without a connection.
 */
#include "provisioning/lens_session.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/provisioning/peer_session.h"

namespace brenlow {
namespace {

using testing::Bytes;
using testing::PeerSession;
using testing::StatusWordReply;

using B = LensButton;

// The request each button sends: command code and body bytes.
struct Request {
  uint32_t code;
  Bytes body;
};

// The bytes after the first three stay zero. Bodies are compared whole, so wide must arrive as 2,
// 1, 1 followed by 65 zeros, and a stray byte or another length fails the test.
Request Lens(uint8_t action, uint8_t group, uint8_t parameter) {
  Bytes body(68, 0);
  body[0] = action;
  body[1] = group;
  body[2] = parameter;
  return {kCmdControlLens, body};
}

Request RequestOf(LensButton button) {
  switch (button) {
    case B::kStartCalibration:
      return Lens(1, 0, 0);
    case B::kEndCalibration:
      return Lens(3, 0, 0);
    case B::kWide:
      return Lens(2, 1, 1);
    case B::kFlangeBack:
      return Lens(2, 1, 2);
    case B::kTele:
      return Lens(2, 1, 3);
    case B::kAutoFocus:
      return Lens(2, 2, 0);
    case B::kFocusNear:
      return Lens(2, 3, 0);
    case B::kFocusFar:
      return Lens(2, 3, 1);
    case B::kSubmitCalibration:
      return Lens(2, 0xFF, 0);
    case B::kResetBackFocus:
      return {kCmdResetBackFocus, {}};
    // Starting and stopping the focus test share one command and differ only in the first of 33
    // body bytes, 1 or 0.
    case B::kStartFocusTest: {
      Bytes body(33, 0);
      body[0] = 1;
      return {kCmdSetBackFocusTest, body};
    }
    case B::kStopFocusTest:
      return {kCmdSetBackFocusTest, Bytes(33, 0)};
  }
  // Reached only by a value without a case above; it yields code 0 and an empty body.
  return {};
}

// Must differ from the status words used in the tables, which are 0 and 1, because RunPresses
// queues no reply for it.
constexpr int32_t kNotSent = 99;

// One press: the device's answer (status word, or kNotSent when nothing may
// go out), the message shown and the calibration flag afterwards.
struct Press {
  LensButton button;
  int32_t statusWord;
  std::string_view message;
  int32_t flagAfter;
};

// Runs the presses against one connected session and checks every request.
void RunPresses(const std::vector<Press>& presses) {
  // Replies hold only the presses that go out, in press order, so reply n answers request n. In
  // the first table 8 presses give 6 replies, as two are refused locally.
  std::vector<Bytes> replies;
  for (const Press& p : presses) {
    if (p.statusWord != kNotSent) {
      replies.push_back(StatusWordReply(RequestOf(p.button).code, p.statusWord));
    }
  }
  PeerSession session(replies);
  ASSERT_TRUE(session.connected());
  LensSession lens;
  for (size_t i = 0; i < presses.size(); ++i) {
    const Press& p = presses[i];
    SCOPED_TRACE(::testing::Message()
                 << "press " << i << ", button " << static_cast<int>(p.button));
    EXPECT_EQ(lens.Press(p.button, session.connection()), p.message);
    EXPECT_EQ(lens.CalibrationFlag(), p.flagAfter);
    EXPECT_EQ(lens.CloseRefusal(), p.flagAfter ? "请先结束矫正!" : "");
  }
  std::vector<testing::PeerMessage> requests = session.Finish();
  // Also catches a request sent for a kNotSent press, and keeps the indexing below within bounds.
  ASSERT_EQ(requests.size(), replies.size());
  size_t next = 0;
  for (const Press& p : presses) {
    if (p.statusWord == kNotSent) continue;
    Request expected = RequestOf(p.button);
    EXPECT_EQ(requests[next].header.command, expected.code) << static_cast<int>(p.button);
    EXPECT_EQ(requests[next].body, expected.body) << static_cast<int>(p.button);
    ++next;
  }
}

TEST(LensSessionTest, CalibrationFlagFollowsStartAndEnd) {
  // Only status 0 moves the flag: an accepted start sets it, an accepted end clears it, and a
  // refused start or end leaves it as it was.
  RunPresses({
      {B::kEndCalibration, kNotSent, "请先启动矫正!", 0},
      {B::kStartCalibration, 1, "启动校正失败!", 0},
      {B::kStartCalibration, 0, "", 1},
      {B::kStartCalibration, 0, "", 1},  // sent again while calibrating
      {B::kStartCalibration, 1, "启动校正失败!", 1},
      {B::kEndCalibration, 1, "停止校正失败!", 1},
      {B::kEndCalibration, 0, "", 0},
      {B::kEndCalibration, kNotSent, "请先启动矫正!", 0},
  });
}

TEST(LensSessionTest, StepsAndBackFocusSendTheirRequestsInEitherState) {
  RunPresses({
      // Without a calibration: every step goes out.
      {B::kWide, 0, "", 0},
      {B::kFlangeBack, 0, "", 0},
      {B::kTele, 0, "", 0},
      {B::kAutoFocus, 0, "", 0},
      {B::kFocusNear, 0, "", 0},
      {B::kFocusFar, 0, "", 0},
      {B::kSubmitCalibration, 0, "", 0},
      {B::kResetBackFocus, 0, "", 0},
      {B::kStopFocusTest, 0, "", 0},
      {B::kStartFocusTest, 0, "", 0},
      // Refusals while calibrating leave the flag alone.
      {B::kStartCalibration, 0, "", 1},
      {B::kWide, 1, "校正失败!", 1},
      {B::kFlangeBack, 1, "校正失败!", 1},
      {B::kTele, 1, "校正失败!", 1},
      {B::kAutoFocus, 1, "校正失败!", 1},
      {B::kFocusNear, 1, "校正失败!", 1},
      {B::kFocusFar, 1, "校正失败!", 1},
      {B::kSubmitCalibration, 1, "校正失败!", 1},
      {B::kResetBackFocus, 1, "复位失败!", 1},
      {B::kStartFocusTest, 1, "启动测试失败!", 1},
      {B::kStopFocusTest, 1, "停止测试失败!", 1},
  });
}

TEST(LensSessionTest, NotConnectedEveryButtonFails) {
  struct Case {
    LensButton button;
    std::string_view message;
  } cases[] = {
      {B::kStartCalibration, "启动校正失败!"},
      {B::kEndCalibration, "请先启动矫正!"},
      {B::kWide, "校正失败!"},
      {B::kFlangeBack, "校正失败!"},
      {B::kTele, "校正失败!"},
      {B::kAutoFocus, "校正失败!"},
      {B::kFocusNear, "校正失败!"},
      {B::kFocusFar, "校正失败!"},
      {B::kSubmitCalibration, "校正失败!"},
      {B::kResetBackFocus, "复位失败!"},
      {B::kStartFocusTest, "启动测试失败!"},
      {B::kStopFocusTest, "停止测试失败!"},
  };
  // The failed start comes first in the table, so the end that follows still meets flag 0 and
  // gives the same refusal as on a live connection.
  auto connection = testing::NotConnected();
  LensSession lens;
  for (const Case& c : cases) {
    EXPECT_EQ(lens.Press(c.button, *connection), c.message) << static_cast<int>(c.button);
    EXPECT_EQ(lens.CalibrationFlag(), 0);
  }
}

}  // namespace
}  // namespace brenlow
