// InitSession against a scripted loopback peer: opening, the model,
// serial-number, clock, bad-pixel and reboot procedures, the bytes they
// send and the messages they return.
#include "provisioning/init_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/provisioning/init_fixture.h"

namespace brenlow::testing {
namespace {

// 23:30:15.250 on Thursday 31 December 2026 at UTC+8.
const auto kNewYearsEve = UtcInstant(2026, 12, 31, 15, 30, 15, 250);
constexpr const char* kUtcPlus8 = "CST-8";

// A peer that accepts the login and then runs `script`; the session is
// destroyed before the results are read.
class PeerScript {
 public:
  explicit PeerScript(int32_t deviceType = 60001) {
    peer.Accept().Answer(LoginAccepted(SummaryOf(deviceType)));
  }
  // Requests after the login, once the script has ended.
  std::vector<PeerMessage> Finish() {
    EXPECT_TRUE(peer.Finish()) << "the peer's script did not complete";
    std::vector<PeerMessage> requests = peer.Requests();
    if (!requests.empty()) requests.erase(requests.begin());
    return requests;
  }
  std::unique_ptr<InitSession> Session(std::chrono::system_clock::time_point now = {}) {
    return std::make_unique<InitSession>(DeviceAt(peer.Address(), peer.Port()), PeerOptions(now));
  }

  ScriptedPeer peer;
};

TEST(InitClockTest, LocalAndUtcBlocksAtFixedInstants) {
  ScopedTimeZone zone(kUtcPlus8);
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    Bytes local;
    Bytes utc;
  } cases[] = {
      // Same day: hour 23 locally, 15 in UTC; UTC keeps month 12 and the full year.
      {"new year's eve", kNewYearsEve, ClockBytes(2026, 12, 4, 31, 23, 30, 15, 250),
       ClockBytes(2026, 12, 0, 31, 15, 30, 15, 0)},
      // Local time already in the next year, UTC still in the old one.
      {"across the year", UtcInstant(2026, 12, 31, 19, 0, 0, 999),
       ClockBytes(2027, 1, 5, 1, 3, 0, 0, 999), ClockBytes(2026, 12, 0, 31, 19, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockBlock local = LocalClockBlock(c.now);
    ClockBlock utc = UtcClockBlock(c.now);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&local), reinterpret_cast<uint8_t*>(&local) + 16),
              c.local);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&utc), reinterpret_cast<uint8_t*>(&utc) + 16),
              c.utc);
  }
}

TEST(InitOpeningTest, ReadsTheFormTheDeviceTypeCallsForAndTakesTheTextsWhateverTheResult) {
  enum Answer { kReply, kRefusedWithBody, kSilent };
  struct Case {
    const char* name;
    int32_t deviceType;
    Answer answer;
    Bytes body;
    std::string model;
    std::string serial;
  } cases[] = {
      {"short form", 89999, kReply, DeviceInfoBody(632, "ABC", "123"), "ABC", "123"},
      // Same request; the short form's capacity of 632 bytes refuses a long body.
      {"short form, long body", 89999, kReply, DeviceInfoBody(2168, "ABC", "123"), "", ""},
      {"long form", 90000, kReply, DeviceInfoBody(2168, "ABC", "123"), "ABC", "123"},
      {"long form, short body", 90000, kReply, DeviceInfoBody(632, "ABC", "123"), "ABC", "123"},
      {"refused, body copied", 60001, kRefusedWithBody, DeviceInfoBody(632, "ABC", "123"), "ABC",
       "123"},
      {"no reply", 60001, kSilent, {}, "", ""},
      {"GBK texts", 60001, kReply,
       DeviceInfoBody(632, "\xD0\xCD\xBA\xC5",
                      "\xBA\xC5"
                      "1"),
       "型号", "号1"},
      // A model filling its 32-byte field ends there, before the serial number.
      {"full model field", 60001, kReply, DeviceInfoBody(632, std::string(32, 'M'), "S"),
       std::string(32, 'M'), "S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script(c.deviceType);
    if (c.answer == kSilent) {
      script.peer.Read();
    } else {
      script.peer.Answer(
          ControlMessage(kCmdGetDeviceInfo, c.body, c.answer == kRefusedWithBody ? 5 : 0));
    }
    script.peer.AwaitClose().Start();
    {
      auto session = script.Session();
      InitSession::Opening opening = session->Open();
      EXPECT_EQ(opening.message, "");
      EXPECT_EQ(opening.model, c.model);
      EXPECT_EQ(opening.serialNumber, c.serial);
      EXPECT_EQ(session->DeviceMacText(), kDeviceMacText);
      EXPECT_TRUE(session->Connection().IsConnected());
    }
    std::vector<PeerMessage> requests = script.Finish();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.command, kCmdGetDeviceInfo);
    EXPECT_TRUE(requests[0].body.empty());
    // Closing the session sends nothing; the device only sees the close.
    EXPECT_EQ(script.peer.BytesBeforeClose(), 0u);
  }
}

TEST(InitOpeningTest, FailedLoginLeavesTheSessionNotConnected) {
  ScriptedPeer peer;
  peer.Accept().Answer(StatusWordReply(kCmdLogin, 1)).AwaitClose().Start();
  {
    InitSession session(DeviceAt(peer.Address(), peer.Port()), PeerOptions(kNewYearsEve));
    InitSession::Opening opening = session.Open();
    EXPECT_EQ(opening.message, "登录失败!");
    EXPECT_EQ(opening.model, "");
    EXPECT_EQ(opening.serialNumber, "");
    EXPECT_EQ(session.DeviceMacText(), kDeviceMacText);
    EXPECT_EQ(session.SubmitModel("IPC-X"), "设备没有登录，无法初始化!");
    EXPECT_EQ(session.SubmitSerialNumber("SN1"), "设备没有登录，无法初始化!");
    EXPECT_EQ(session.SetClockLocal(), "设置时间失败!");
    EXPECT_EQ(session.SetClockUtc(), "设置时间失败!");
    EXPECT_EQ(session.Reboot(), "重启失败!");
  }
  ASSERT_TRUE(peer.Finish());
  EXPECT_EQ(peer.Requests().size(), 1u);  // the login alone
  EXPECT_EQ(peer.BytesBeforeClose(), 0u);
}

// Each button against a device that accepts, refuses or never answers.
TEST(InitButtonTest, MessagePerButtonAndAnswer) {
  ScopedTimeZone zone(kUtcPlus8);
  struct Button {
    const char* name;
    std::function<std::string_view(InitSession&)> press;
    uint32_t code;
    Bytes body;
    std::string_view accepted, failed;
  };
  const Button buttons[] = {
      {"model", [](InitSession& s) { return s.SubmitModel("IPC-X"); }, kCmdSetModel,
       TextBody("IPC-X", 96), "设置成功", "设置型号失败!"},
      {"serial number", [](InitSession& s) { return s.SubmitSerialNumber("SN1"); },
       kCmdSetSerialNumber, TextBody("SN1", 64), "设置成功", "初始化id失败"},
      {"clock", [](InitSession& s) { return s.SetClockLocal(); }, kCmdSetTime,
       ClockBytes(2026, 12, 4, 31, 23, 30, 15, 250), "", "设置时间失败!"},
      {"UTC clock", [](InitSession& s) { return s.SetClockUtc(); }, kCmdSetTime,
       ClockBytes(2026, 12, 0, 31, 15, 30, 15, 0), "", "设置时间失败!"},
      {"bad pixels",
       [](InitSession& s) { return s.CorrectBadPixels(); },
       kCmdCorrectBadPixels,
       {},
       "校正完成!",
       "校正失败!"},
      {"reboot",
       [](InitSession& s) { return s.Reboot(); },
       kCmdReboot,
       {},
       "提交成功,设备正在重新启动...请过10秒再更新!",
       "重启失败!"},
  };
  enum Answer { kAccepted, kRefused, kSilent };
  for (Answer answer : {kAccepted, kRefused, kSilent}) {
    SCOPED_TRACE(answer);
    PeerScript script;
    script.peer.Answer(ControlMessage(kCmdGetDeviceInfo, DeviceInfoBody(632, "M", "S")));
    for (const Button& b : buttons) {
      if (answer == kSilent) {
        script.peer.Read();
      } else {
        script.peer.Answer(StatusWordReply(b.code, answer == kAccepted ? 0 : 1));
      }
    }
    script.peer.AwaitClose().Start();
    {
      auto session = script.Session(kNewYearsEve);
      ASSERT_EQ(session->Open().message, "");
      for (const Button& b : buttons) {
        EXPECT_EQ(b.press(*session), answer == kAccepted ? b.accepted : b.failed) << b.name;
      }
    }
    std::vector<PeerMessage> requests = script.Finish();
    ASSERT_EQ(requests.size(), std::size(buttons) + 1);
    for (size_t i = 0; i < std::size(buttons); ++i) {
      EXPECT_EQ(requests[i + 1].header.command, buttons[i].code) << buttons[i].name;
      EXPECT_EQ(requests[i + 1].body, buttons[i].body) << buttons[i].name;
    }
  }
}

// Texts are GBK on the wire and must fit their field with the NUL; a text
// that does not is refused with the button's failure message, unsent.
TEST(InitButtonTest, ModelAndSerialNumberAtTheirFieldLimits) {
  const std::string han(std::string("型"));  // two bytes in GBK
  std::string han31, han32;
  for (int i = 0; i < 31; ++i) han31 += han;
  han32 = han31 + han;
  struct Case {
    bool model;  // else serial number
    std::string text;
    bool sent;
    std::string wire;
  } cases[] = {
      {true, std::string(63, 'M'), true, std::string(63, 'M')},
      {true, std::string(64, 'M'), false, ""},
      {true, han31, true,
       [] {
         std::string s;
         for (int i = 0; i < 31; ++i) s += "\xD0\xCD";
         return s;
       }()},
      {true, han32, false, ""},  // 32 characters, 64 bytes
      {true, "", true, ""},
      {true, "\xF0\x9F\x98\x80", false, ""},  // no GBK form
      {false, std::string(31, '7'), true, std::string(31, '7')},
      {false, std::string(32, '7'), false, ""},
      {false, std::string("A\0B", 3), false, ""},  // a NUL would cut the text
  };
  PeerScript script;
  script.peer.Answer(ControlMessage(kCmdGetDeviceInfo, {}));
  for (const Case& c : cases) {
    if (c.sent)
      script.peer.Answer(StatusWordReply(c.model ? kCmdSetModel : kCmdSetSerialNumber, 0));
  }
  script.peer.AwaitClose().Start();
  {
    auto session = script.Session();
    session->Open();
    for (const Case& c : cases) {
      std::string_view message =
          c.model ? session->SubmitModel(c.text) : session->SubmitSerialNumber(c.text);
      std::string_view expected =
          c.sent ? "设置成功" : (c.model ? "设置型号失败!" : "初始化id失败");
      EXPECT_EQ(message, expected) << c.text.size() << " bytes";
    }
  }
  std::vector<PeerMessage> requests = script.Finish();
  size_t next = 1;
  for (const Case& c : cases) {
    if (!c.sent) continue;
    ASSERT_LT(next, requests.size());
    EXPECT_EQ(requests[next].header.command, c.model ? kCmdSetModel : kCmdSetSerialNumber);
    EXPECT_EQ(requests[next].body, TextBody(c.wire, c.model ? 96 : 64))
        << c.text.size() << " bytes";
    ++next;
  }
  EXPECT_EQ(next, requests.size());
}

// After an accepted reboot the device goes away; the next command fails with
// its own message, and the connection, which the device closed, is closed.
TEST(InitButtonTest, CommandAfterRebootFails) {
  PeerScript script;
  script.peer.Answer(ControlMessage(kCmdGetDeviceInfo, {}))
      .Answer(StatusWordReply(kCmdReboot, 0))
      .Close();
  script.peer.Start();
  auto session = script.Session();
  session->Open();
  EXPECT_EQ(session->Reboot(), "提交成功,设备正在重新启动...请过10秒再更新!");
  EXPECT_TRUE(script.peer.Finish());
  EXPECT_EQ(session->SetClockLocal(), "设置时间失败!");
  EXPECT_FALSE(session->Connection().IsConnected());
}

}  // namespace
}  // namespace brenlow::testing
