// The control-message trace: its line format, the password mask, and the
// transport's observer over a connected socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "control/command_names.h"
#include "control/message_trace.h"
#include "control/records.h"
#include "control/transport.h"
#include "platform/text/fixed_text.h"
#include "tests/diag/diag_frames.h"

namespace brenlow::testing {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T09:30:12.345678Z
const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::time_point(std::chrono::seconds(1714555812) + 345678us);

// Value-initialised, so header fields not set here are zero. bodyLength is only what the header
// claims and may differ from the body passed beside it, which lets a case announce 4097 bytes with
// a null body.
MessageHeader Header(uint32_t command, uint32_t bodyLength, uint32_t status = 0) {
  MessageHeader header{};
  header.command = command;
  header.marker = 1;
  header.bodyLength = bodyLength;
  header.status = status;
  return header;
}

// `line` is the full expected text without a newline; `name` only labels a failure.
struct TraceCase {
  const char* name;
  ObservedMessage message;
  const char* line;
};

// The trace prints body bytes in memory order, so this word reads 05000000 and not 00000005.
const uint8_t kWord[4] = {0x05, 0x00, 0x00, 0x00};
// Sixteen bytes, so the body prints as four groups of eight hex digits, starting e8070500.
const uint8_t kClock[16] = {0xe8, 0x07, 0x05, 0x00, 0x03, 0x00, 0x11, 0x00,
                            0x09, 0x00, 0x29, 0x00, 0x1b, 0x00, 0x00, 0x02};

TEST(TraceLine, GivesTimeDirectionCodeNameLengthStatusAndBody) {
  // The last member of each message tells whether the body went through. With a null body of
  // length 0, true prints a bare "body"; false prints "body not read" for a received message and
  // "body send failed" for a sent one.
  const TraceCase cases[] = {
      {"set request",
       {MessageDirection::kSent, Header(kCmdSetTime, 16), kClock, 16, true},
       "2024-05-01T09:30:12.345678Z sent 0xff000048 SetTime length 16 status 0 body e8070500 "
       "03001100 09002900 1b000002"},
      {"status reply",
       {MessageDirection::kReceived, Header(kCmdReboot, 4, 7), kWord, 4, true},
       "2024-05-01T09:30:12.345678Z received 0xff000011 Reboot length 4 status 7 body 05000000"},
      {"empty body",
       {MessageDirection::kSent, Header(kCmdGetDeviceInfo, 0), nullptr, 0, true},
       "2024-05-01T09:30:12.345678Z sent 0xff00004f GetDeviceInfo length 0 status 0 body"},
      {"unknown code",
       {MessageDirection::kReceived, Header(0xff00ffff, 4), kWord, 4, true},
       "2024-05-01T09:30:12.345678Z received 0xff00ffff ? length 4 status 0 body 05000000"},
      {"body over the limit",
       {MessageDirection::kReceived, Header(kCmdGetBlock4E, 4097), nullptr, 0, false},
       "2024-05-01T09:30:12.345678Z received 0xff00004e GetBlock4E length 4097 status 0 body not "
       "read"},
      {"refused send",
       {MessageDirection::kSent, Header(kCmdReboot, 0), nullptr, 0, false},
       "2024-05-01T09:30:12.345678Z sent 0xff000011 Reboot length 0 status 0 body send failed"},
  };
  for (const TraceCase& c : cases) EXPECT_EQ(FormatTraceLine(c.message, kWhen), c.line) << c.name;
}

TEST(TraceLine, MasksTheWholePasswordFieldOfALogin) {
  // Zeroed first, so the bytes around the two texts print as 00000000 and the searches below can
  // name the neighbouring groups.
  LoginRequest login{};
  WriteText(login.userName, "admin");
  WriteText(login.password, "80461");
  // The formatter gets the body as raw bytes. The pointer borrows from `login`, which must outlive
  // the call.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&login);
  std::string line = FormatTraceLine(
      {MessageDirection::kSent, Header(kCmdLogin, sizeof login), bytes, sizeof login, true}, kWhen);
  // "admin" (61646d69 6e) stays readable; the 32 password bytes at 36 do not.
  EXPECT_NE(line.find(" 00000000 61646d69 6e000000 "), std::string::npos) << line;
  // The mask covers the field and not just the text: 32 bytes make eight groups of four, though
  // "80461" fills only five bytes, so its length stays hidden too. The 00000000 searched for after
  // it shows that masking stops at byte 36 + 32 = 68.
  std::string masked;
  for (int group = 0; group < 8; ++group) masked += " ********";
  EXPECT_NE(line.find(masked + " 00000000"), std::string::npos) << line;
  EXPECT_EQ(line.find("3830343631"), std::string::npos) << line;  // "80461" in hex
  // Groups break after four bytes, so an unmasked password would print as 38303436 31000000. The
  // joined form above cannot match that; this search for the first group can.
  EXPECT_EQ(line.find("38303436"), std::string::npos) << line;
}

// Formats inside the callback, so the message's body pointer need not stay valid afterwards. The
// fixed kWhen makes each line comparable as a whole string.
class RecordingObserver : public MessageObserver {
 public:
  void OnMessage(const ObservedMessage& message) override {
    lines.push_back(FormatTraceLine(message, kWhen));
  }
  std::vector<std::string> lines;
};

// pair[0] is the transport's end and pair[1] the peer's. One thread plays both sides, so a reply
// has to be written before the receive that reads it; the socket buffer holds it meanwhile.
class TransportObserver : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0); }
  void TearDown() override {
    close(pair[0]);
    close(pair[1]);
  }
  // A failed ASSERT here leaves only this helper, not the calling test, which goes on with the
  // failure recorded.
  void PeerWrites(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(pair[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // gtest runs TearDown even when SetUp fails, and close(-1) then merely returns an error.
  int pair[2] = {-1, -1};
  RecordingObserver observer;
};

TEST_F(TransportObserver, SeesEachSentAndReceivedMessageAlsoTheDroppedOnes) {
  // Nobody reads this message at the other end; it is small enough to stay in the socket buffer.
  ASSERT_TRUE(SendControlMessage(kCmdSetWord55, kWord, sizeof kWord, pair[0], 1000ms, &observer));
  // A reply for another code is taken off the socket and dropped; the
  // observer still sees it, then the right one.
  PeerWrites(ControlMessage(kCmdGetTime, kWord, sizeof kWord, 0));
  // Both replies are queued before the first receive. That call must take just one message and
  // return false, leaving this one for the second call.
  PeerWrites(ControlMessage(kCmdSetWord55, kWord, sizeof kWord, 0));
  uint8_t destination[4];
  // Goes in as the destination's size and is set again before each call, so no call depends on
  // what an earlier one left in it.
  size_t length = sizeof destination;
  EXPECT_FALSE(ReceiveControlMessage(1000ms, kCmdSetWord55, length, destination, pair[0], 1000ms,
                                     nullptr, &observer));
  length = sizeof destination;
  EXPECT_TRUE(ReceiveControlMessage(1000ms, kCmdSetWord55, length, destination, pair[0], 1000ms,
                                    nullptr, &observer));
  // A body over 4096 bytes stays unread; the header is still traced.
  PeerWrites(ControlMessage(kCmdGetBlock4E, nullptr, 0, 0));
  // Claims 5000 body bytes of which none are written, so the receive has to decide from the header
  // alone.
  MessageHeader oversized = Header(kCmdGetBlock4E, 5000);
  std::vector<uint8_t> headerOnly(sizeof oversized);
  std::memcpy(headerOnly.data(), &oversized, sizeof oversized);
  PeerWrites(headerOnly);
  length = sizeof destination;
  // An empty body is a valid reply: this one succeeds, and the oversized header behind it fails.
  EXPECT_TRUE(ReceiveControlMessage(1000ms, kCmdGetBlock4E, length, destination, pair[0], 1000ms,
                                    nullptr, &observer));
  length = sizeof destination;
  EXPECT_FALSE(ReceiveControlMessage(1000ms, kCmdGetBlock4E, length, destination, pair[0], 1000ms,
                                     nullptr, &observer));

  // One sent and four received lines, in the order the calls met them. The two failed receives
  // leave a line as well.
  const std::string t = "2024-05-01T09:30:12.345678Z ";
  EXPECT_EQ(observer.lines,
            (std::vector<std::string>{
                t + "sent 0xff000055 SetWord55 length 4 status 0 body 05000000",
                t + "received 0xff000047 GetTime length 4 status 0 body 05000000",
                t + "received 0xff000055 SetWord55 length 4 status 0 body 05000000",
                t + "received 0xff00004e GetBlock4E length 0 status 0 body",
                t + "received 0xff00004e GetBlock4E length 5000 status 0 body not read",
            }));
}

TEST_F(TransportObserver, WithoutAnObserverNothingChanges) {
  // The observer argument is left out here and in the receive below, so the fixture's own observer
  // must stay empty.
  ASSERT_TRUE(SendControlMessage(kCmdReboot, nullptr, 0, pair[0], 1000ms));
  PeerWrites(ControlMessage(kCmdReboot, kWord, sizeof kWord, 0));
  uint8_t destination[4];
  size_t length = sizeof destination;
  EXPECT_TRUE(ReceiveControlMessage(1000ms, kCmdReboot, length, destination, pair[0], 1000ms));
  EXPECT_EQ(length, 4u);
  EXPECT_TRUE(observer.lines.empty());
}

TEST(TraceWriter, WritesOneLinePerMessageWithTheClockGiven) {
  std::ostringstream out;
  // The clock is passed in, which makes the time stamps predictable. The writer adds the newline,
  // which FormatTraceLine leaves out.
  MessageTraceWriter writer(out, [] { return kWhen; });
  writer.OnMessage({MessageDirection::kSent, Header(kCmdReboot, 0), nullptr, 0, true});
  writer.OnMessage({MessageDirection::kReceived, Header(kCmdReboot, 4), kWord, 4, true});
  EXPECT_EQ(out.str(),
            "2024-05-01T09:30:12.345678Z sent 0xff000011 Reboot length 0 status 0 body\n"
            "2024-05-01T09:30:12.345678Z received 0xff000011 Reboot length 4 status 0 body "
            "05000000\n");
}

TEST(CommandNames, NameEveryCodeOnceAndShareTheDeviceInformationCode) {
  EXPECT_EQ(CommandNames().size(), 48u);  // the login's two and 46 distinct catalogue codes
  // Compares each pair once: j starts at i + 1, giving 48 * 47 / 2 = 1128 comparisons.
  for (size_t i = 0; i < CommandNames().size(); ++i) {
    for (size_t j = i + 1; j < CommandNames().size(); ++j) {
      EXPECT_NE(CommandNames()[i].first, CommandNames()[j].first) << CommandNames()[i].second;
    }
    EXPECT_EQ(CommandName(CommandNames()[i].first), CommandNames()[i].second);
  }
  EXPECT_EQ(CommandName(kCmdGetDeviceInfo), "GetDeviceInfo");
  // An unknown code gives an empty name, for which the trace line prints "?".
  EXPECT_EQ(CommandName(0x12345678), "");
}

}  // namespace
}  // namespace brenlow::testing
