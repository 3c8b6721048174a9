/*
 * Checks the block built for each camera type byte by byte, and the submission that confirms,
 * sends it and turns the device's status word into a message. One table of expected values serves
 * both: it is laid out into a reference block that is compared first with the builder's output and
 * then with the request bodies a scripted peer received. The peer's replies are prepared before
 * the session starts, in the order of the cases that send, so cases, replies and requests must
 * stay in step.
 */
#include "provisioning/camera_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/provisioning/peer_session.h"
#include "tests/support/recording_messenger.h"

namespace brenlow {
namespace {

using testing::BodyOf;
using testing::Bytes;
using testing::PeerSession;
using testing::RecordingMessenger;
using testing::StatusWordReply;

// The values each type sends, written out once more here so that a slip in
// the product's table shows.
struct Expected {
  // Each w field carries its offset within the configuration, which itself starts at byte 8, so
  // w532 lands at byte 540 of the block.
  const char* name;
  int32_t form, sensor, libraryFlag;
  const char* library;
  int32_t w532, w536, w544, w548, w552;
  const char* sensorMarker;
};
// Row order is part of the check: the position is the type index given to the builder and to the
// submission.
const Expected kExpected[15] = {
    {"枪击", 0, 1, 0, "", 0, 28, 29, 1, 0, "ov2710"},
    {"枪击+红外", 0, 1, 0, "", 1, 28, 29, 1, 1, "ov2710"},
    {"枪击+红外+灵敏度", 0, 1, 0, "", 2, 28, 29, 1, 1, "ov2710"},
    {"枪击+38板+红外", 0, 1, 0, "", 1, 82, 84, 0, 1, "ov2710"},
    {"枪击+38板+红外+灵敏度", 0, 1, 0, "", 2, 82, 84, 0, 1, "ov2710"},
    {"后焦", 1, 1, 0, "", 0, 82, 84, 0, 0, "ov2710"},
    {"球机", 2, 5, 1, "/opt/ipcam/lib/libipcam_type_speeddome.so", 0, 82, 84, 0, 0, "mt9t002"},
    {"球机+红外", 2, 5, 1, "/opt/ipcam/lib/libipcam_type_speeddome.so", 3, 82, 84, 0, 1, "mt9t002"},
    {"一体机", 3, 5, 1, "/opt/ipcam/lib/libipcam_type_speeddome.so", 0, 82, 84, 0, 0, "mt9t002"},
    {"半球", 4, 1, 0, "", 0, 82, 84, 0, 0, "ov2710"},
    {"半球+红外", 4, 1, 0, "", 1, 82, 84, 0, 1, "ov2710"},
    {"半球+红外+灵敏度控制", 4, 1, 0, "", 2, 82, 84, 0, 1, "ov2710"},
    {"半球+聚焦", 5, 1, 1, "/opt/ipcam/lib/libipcam_type_half_focus.so", 0, 82, 84, 0, 0, "ov2710"},
    {"腾龙3倍", 2, 5, 1, "/opt/ipcam/lib/libipcam_type_3x.so", 2, 82, 84, 0, 1, "mt9t002_tl_3x"},
    {"福光3倍", 2, 5, 1, "/opt/ipcam/lib/libipcam_type_fuguang_noptz.so", 0, 82, 84, 0, 0,
     "mt9t002"},
};

// The 1448 bytes of the block, laid out from the byte offsets of the block
// (configuration words at 8 + their offset).
Bytes ExpectedBlock(const Expected& e) {
  // Starting from zeros makes every byte not written below an expectation too, so stray data in a
  // gap or after a string fails the comparison.
  Bytes bytes(1448, 0);
  auto word = [&bytes](size_t offset, int32_t value) { std::memcpy(&bytes[offset], &value, 4); };
  word(0, 0);
  word(4, 3);
  word(8 + 0, e.form);
  word(8 + 8, e.sensor);
  word(8 + 16, e.libraryFlag);
  // Copies no terminator; the zero fill supplies it, and an empty library leaves the field all
  // zero.
  std::memcpy(&bytes[8 + 20], e.library, std::strlen(e.library));
  word(8 + 532, e.w532);
  word(8 + 536, e.w536);
  word(8 + 544, e.w544);
  word(8 + 548, e.w548);
  word(8 + 552, e.w552);
  word(8 + 556, 92);
  word(8 + 560, 93);
  word(8 + 564, 2);
  word(8 + 568, 1);
  word(8 + 576, 28);
  word(8 + 620, 1);
  word(8 + 628, 29);
  word(8 + 632, 1);
  std::string line =
      std::string("rm /opt/ipcam/share/sensor/*;touch /opt/ipcam/share/sensor/") + e.sensorMarker;
  // 1192 counts from the start of the block, without the 8 added. The copy is not bounds-checked;
  // the longest marker gives 59 + 13 = 72 characters, ending at 1264 of 1448.
  std::memcpy(&bytes[1192], line.data(), line.size());
  return bytes;
}

TEST(CameraTypeTest, EveryTypeBuildsItsBlock) {
  for (int index = 0; index < 15; ++index) {
    const Expected& e = kExpected[index];
    SCOPED_TRACE(::testing::Message() << index << " " << e.name);
    EXPECT_EQ(kCameraTypes[static_cast<size_t>(index)].name, e.name);
    std::optional<CameraTypeBlock> block = BuildCameraTypeBlock(index);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(BodyOf(&*block, sizeof *block), ExpectedBlock(e));
  }
}

TEST(CameraTypeTest, IndexOutsideTheTableBuildsNothing) {
  // The valid indexes are 0 to 14, so these are the nearest ones outside on either side.
  EXPECT_FALSE(BuildCameraTypeBlock(-1).has_value());
  EXPECT_FALSE(BuildCameraTypeBlock(15).has_value());
}

// Must differ from every status word the cases use, here 0 and 1, or a case that sends would get
// no reply.
constexpr int32_t kNotSent = 99;

TEST(CameraTypeTest, SubmitAsksSendsAndReports) {
  struct Case {
    const char* what;
    int selected;
    bool ask;  // with the confirmation
    bool answerYes;
    int32_t statusWord;  // device's answer, or kNotSent
    std::string_view message;
  } cases[] = {
      {"nothing chosen", -1, true, true, kNotSent, "请选择摄像机类型"},
      {"operator says no", 13, true, false, kNotSent, ""},
      {"index beyond the table", 15, true, true, kNotSent, "未支持的摄像机类型"},
      {"accepted", 13, true, true, 0, "设置成功"},
      {"refused", 14, true, true, 1, "设置失败"},
      {"without confirmation", 12, false, false, 0, "设置成功"},
  };
  // Only the last three cases reach the device, so three replies are queued. A case that sent when
  // it should not would take the reply meant for a later one.
  std::vector<Bytes> replies;
  for (const Case& c : cases) {
    if (c.statusWord != kNotSent)
      replies.push_back(StatusWordReply(kCmdSetCameraType, c.statusWord));
  }
  PeerSession session(replies);
  ASSERT_TRUE(session.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingMessenger messenger;
    // The answer is queued even where no question is expected; a new messenger for each case keeps
    // an unused one from reaching the next.
    messenger.QueueAnswer(c.answerYes);
    EXPECT_EQ(SubmitCameraType(session.connection(), c.selected, c.ask ? &messenger : nullptr),
              c.message);
    // Index 15 is still asked about and rejected only after the yes, while -1 is turned down
    // before any question.
    bool asked = c.ask && c.selected >= 0;
    EXPECT_EQ(messenger.Texts(), asked ? std::vector<std::string>{"是否初始化摄像机类型"}
                                       : std::vector<std::string>{});
    EXPECT_EQ(messenger.Captions(),
              asked ? std::vector<std::string>{"提示"} : std::vector<std::string>{});
  }
  std::vector<testing::PeerMessage> requests = session.Finish();
  // Stops here on a mismatch, since the loop below indexes requests by the number of cases that
  // send.
  ASSERT_EQ(requests.size(), replies.size());
  size_t next = 0;
  for (const Case& c : cases) {
    // Also keeps indexes -1 and 15 from being used on the 15-row table below.
    if (c.statusWord == kNotSent) continue;
    EXPECT_EQ(requests[next].header.command, kCmdSetCameraType) << c.what;
    EXPECT_EQ(requests[next].body, ExpectedBlock(kExpected[c.selected])) << c.what;
    ++next;
  }
}

TEST(CameraTypeTest, NotConnectedFails) {
  RecordingMessenger messenger;
  // With a yes and a valid index, the failure text can only come from the missing connection; a no
  // would have returned an empty message.
  messenger.QueueAnswer(true);
  EXPECT_EQ(SubmitCameraType(*testing::NotConnected(), 0, &messenger), "设置失败");
}

}  // namespace
}  // namespace brenlow
