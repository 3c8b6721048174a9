// The Wireshark dissector (tools/wireshark/brenlow.lua) against frames and
// messages built by the system's own builders, through tshark. Skipped, with
// the reason, where tshark is not installed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control/command_names.h"
#include "control/records.h"
#include "discovery/discovery.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/net_set.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/pcap_file.h"
#include "tests/diag/diag_frames.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/tshark.h"

namespace brenlow::testing {
namespace {

// The path of the Lua script is compiled in through a macro, so the tests do not depend on the
// directory they are started from.
const std::filesystem::path kDissector = BRENLOW_DISSECTOR;
const std::vector<uint8_t> kPcMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kDeviceMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
// A text that occurs nowhere else in the frames, so finding it in the decoded output can only mean
// that the password was shown.
constexpr const char* kPassword = "pw-Secret9";

// Puts the payload directly behind the Ethernet header and adds no padding, so the lengths the
// dissector sees are those of the builders.
std::vector<uint8_t> Frame(const EthernetHeader& header, const void* payload, size_t length) {
  std::vector<uint8_t> frame(sizeof header + length);
  std::memcpy(frame.data(), &header, sizeof header);
  std::memcpy(frame.data() + sizeof header, payload, length);
  return frame;
}

// Every frame of the capture, in order; the index is the frame number - 1.
std::vector<std::vector<uint8_t>> BuildFrames() {
  // The order in which frames are added is a contract: kExpected refers to them by number, so a
  // frame inserted in the middle shifts every later expectation. There are 15 in all: three
  // probes, four discovery and legacy frames, and eight control messages.
  std::vector<std::vector<uint8_t>> frames;

  // The probes, as Discovery sends them: the combined search (148 bytes,
  // then its first 66) after 41 earlier requests, then a legacy-only probe.
  RecordingPacketLibrary library({RecordingPacketLibrary::MakeAdapter(kPcMac, "eth0")});
  AdapterTable adapters{};
  library.ListAdapters(adapters);
  RecordingMessenger messenger;
  Discovery discovery(library, adapters, messenger, [](const DeviceEntry&, const ReplyDetails&) {});
  discovery.OpenCapture(0);
  // Numbering starts at 0, so 41 calls use up 0 to 40 and the combined search carries 41. That is
  // the value expected in frames 1 and 2.
  for (int i = 0; i < 41; ++i) discovery.NextSequence();
  // This one call yields two frames, the second being the start of the first, which is why both
  // show the same sequence number.
  discovery.SendCombinedSearch();
  discovery.SendLegacyProbe();
  // The recording library keeps the frames in the order they were sent, so they can be appended as
  // they are.
  for (const SentFrame& sent : library.sent) frames.push_back(sent.bytes);  // frames 1 to 3

  // Frame 4: a search reply with two entries to the PC.
  const DeviceEntry entries[2] = {FrontDoorEntry(), BackDoorEntry()};
  std::vector<uint8_t> body(sizeof(DiscoveryHeader) + sizeof entries);
  // The reply carries the sequence number 41, the same as the search it answers.
  DiscoveryHeader header = MakeDiscoveryHeader(sizeof entries, kCommandSearchReply, 41);
  std::memcpy(body.data(), &header, sizeof header);
  std::memcpy(body.data() + sizeof header, entries, sizeof entries);
  frames.push_back(Frame(MakeEthernetHeader(kPcMac.data(), kDeviceMac), body.data(), body.size()));

  // Frame 5: the set-network request for the first entry with new addresses.
  DeviceEntry edited = entries[0];
  // The order is address, mask, gateway, DNS server. All four differ, so swapped fields would be
  // noticed.
  WriteNetSetAddresses(edited.netParams,
                       {{10, 1, 2, 3}, {255, 255, 0, 0}, {10, 1, 0, 1}, {10, 1, 0, 53}});
  // 42 continues the numbering after the search.
  auto setNetwork = BuildSetNetworkPayload(edited.netParams, 42);
  frames.push_back(
      Frame(MakeEthernetHeader(kDeviceMac, kPcMac.data()), setNetwork.data(), setNetwork.size()));

  // Frame 6: a legacy reply, 280 bytes with the summary at offset 28.
  std::vector<uint8_t> legacy(kLegacyReplyFrameSize, 0);
  EthernetHeader legacyHeader = MakeEthernetHeader(kPcMac.data(), kDeviceMac);
  std::memcpy(legacy.data(), &legacyHeader, sizeof legacyHeader);
  LegacyDeviceInfo info = LegacyInfoWithDistinctFields();
  std::memcpy(legacy.data() + kLegacyInfoOffset, &info, sizeof info);
  frames.push_back(legacy);

  // Frame 7: the change-IP frame.
  auto changeIp = BuildChangeIpPayload("00:aa:bb:cc:dd:ee", "172.16.5.10", "255.255.255.0");
  frames.push_back(
      Frame(MakeEthernetHeader(kBroadcastMac, kPcMac.data()), changeIp.data(), changeIp.size()));

  // Frames 8 to 14: a login and a few commands on the control connection.
  ControlStream tcp;
  LoginRequest login{};
  WriteText(login.userName, "admin");
  // The password really is in the captured bytes; the tests check that the dissector does not show
  // it.
  WriteText(login.password, kPassword);
  // All control messages come from one stream object, so their sequence numbers continue and
  // tshark sees one conversation rather than repeated segments.
  frames.push_back(tcp.Request(kCmdLogin, &login, sizeof login));
  // A zero status word in the body is what the login reply carries here; frame 15 has the opposite
  // case.
  int32_t accepted = 0;
  frames.push_back(tcp.Reply(kCmdLogin, &accepted, sizeof accepted));
  LoginSummary summary{};
  summary.indexCount = 3;
  summary.deviceType = 60002;
  frames.push_back(tcp.Reply(kCmdLoginSummary, &summary, sizeof summary));
  // A request without a body is a bare header, so the dissector must cope with a body length of 0.
  frames.push_back(tcp.Request(kCmdGetDeviceInfo, nullptr, 0));
  std::vector<uint8_t> deviceInfo(kDeviceInfoSize, 0);
  // The two texts are copied without a terminator; the zeroed buffer ends them.
  std::memcpy(deviceInfo.data(), "IPC-HX2", 7);
  std::memcpy(deviceInfo.data() + kDeviceInfoSerialOffset, "SN0042", 6);
  frames.push_back(tcp.Reply(kCmdGetDeviceInfo, deviceInfo.data(), deviceInfo.size()));
  // The fields run year, month, day of week, day, hour, minute, second, milliseconds. The weekday
  // comes before the day, so 3 is the weekday and 17 the day. All eight values differ, which
  // exposes a wrong offset.
  ClockBlock clock{2024, 5, 3, 17, 9, 41, 27, 512};
  frames.push_back(tcp.Request(kCmdSetTime, &clock, sizeof clock));
  LensCommand lens{2, 1, 3, {}};
  frames.push_back(tcp.Request(kCmdControlLens, &lens, sizeof lens));
  // The body says 4 and the header status says 9. With two different numbers the test can tell
  // whether the dissector reads each from its own place. The body is also expected as the bytes
  // 04000000, which is 4 in little-endian order.
  int32_t refused = 4;
  frames.push_back(tcp.Reply(kCmdControlLens, &refused, sizeof refused, 9));
  return frames;
}

class DissectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip happens in SetUp, so the test bodies do not run and no capture is written.
    if (!FindTshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    capture = scratch.path() / "frames.pcap";
    // The writer is local and is destroyed when SetUp returns, before a test body passes the file
    // to tshark.
    PcapFileWriter writer;
    ASSERT_TRUE(writer.Open(capture)) << writer.Error();
    // Each write is asserted because one lost frame would shift the numbers of those behind it.
    for (const auto& frame : BuildFrames())
      ASSERT_TRUE(writer.WriteFrame(frame.data(), frame.size()));
  }

  ScratchDirectory scratch;
  std::filesystem::path capture;
};

// One expected field of one frame. Where a frame holds several device entries, the value lists
// them in order, joined by a vertical bar. An empty value means that the frame must show nothing
// for the field, such as the magic of frame 3.
struct Expectation {
  int frame;  // 1-based, as tshark numbers them
  const char* field;
  const char* value;
};

// Every field the dissector decodes, with the value the builders put there.
const Expectation kExpected[] = {
    {1, "brenlow.kind", "search probe"},
    {1, "brenlow.magic", "VELMOR"},
    {1, "brenlow.version", "1"},
    {1, "brenlow.body_length", "128"},
    {1, "brenlow.command", "0"},
    {1, "brenlow.sequence", "41"},
    {1, "brenlow.probe.text", "all"},
    {2, "brenlow.kind", "legacy probe"},
    {2, "brenlow.sequence", "41"},
    {3, "brenlow.kind", "legacy probe"},
    {3, "brenlow.magic", ""},
    {4, "brenlow.kind", "search reply"},
    {4, "brenlow.command", "1"},
    {4, "brenlow.entry_count", "2"},
    {4, "brenlow.entry.device_name", "前门摄像机|后门录像机"},
    {4, "brenlow.entry.mac", "00:1a:2b:3c:4d:5e|00:1a:2b:3c:4d:5f"},
    {4, "brenlow.entry.reserved", "abcd|0000"},
    {4, "brenlow.net.reserved1", "1122|0000"},
    {4, "brenlow.net.ip", "192.168.1.64|10.0.0.2"},
    {4, "brenlow.net.mask", "255.255.255.0|255.0.0.0"},
    {4, "brenlow.net.dns", "8.8.4.4|10.0.0.53"},
    {4, "brenlow.net.gateway", "192.168.1.1|10.0.0.254"},
    {4, "brenlow.net.reserved3", "444444444444|000000000000"},
    {4, "brenlow.entry.device_type", "60001|100005"},
    {4, "brenlow.entry.type_label", "IP摄像机|NVR"},
    {4, "brenlow.entry.aux_value1", "7001|8001"},
    {4, "brenlow.entry.aux_value2", "7002|8002"},
    {4, "brenlow.entry.version_text", "V2.1.0 build 240501|N3.0"},
    {4, "brenlow.entry.aux_name", "aux-front|设备名称满三十二字节无结尾零字符"},
    {4, "brenlow.entry.aux_text", "门口|rear"},
    {5, "brenlow.kind", "set-network request"},
    {5, "brenlow.command", "2"},
    {5, "brenlow.body_length", "168"},
    {5, "brenlow.sequence", "42"},
    {5, "brenlow.net.ip", "10.1.2.3"},
    {5, "brenlow.net.mask", "255.255.0.0"},
    {5, "brenlow.net.gateway", "10.1.0.1"},
    {5, "brenlow.net.dns", "10.1.0.53"},
    {5, "brenlow.net.reserved1", "1122"},
    {5, "eth.dst", "00:1a:2b:3c:4d:5e"},
    {6, "brenlow.kind", "legacy reply"},
    {6, "brenlow.legacy.version_text", "L1.2.3"},
    {6, "brenlow.legacy.aux_text", "旧设备"},
    {6, "brenlow.legacy.mac_text", "00:aa:bb:cc:dd:ee"},
    {6, "brenlow.legacy.ip", "172.16.5.9"},
    {6, "brenlow.legacy.mask", "255.255.0.0"},
    {6, "brenlow.legacy.device_type", "41007"},
    {6, "brenlow.legacy.type_label", "3512"},
    {6, "brenlow.legacy.control_port", "6000"},
    {6, "brenlow.legacy.aux_value1", "9001"},
    {6, "brenlow.legacy.aux_value2", "9002"},
    {7, "brenlow.kind", "change-IP request"},
    {7, "brenlow.change_ip.command", "1"},
    {7, "brenlow.change_ip.mac_text", "00:aa:bb:cc:dd:ee"},
    {7, "brenlow.change_ip.ip", "172.16.5.10"},
    {7, "brenlow.change_ip.mask", "255.255.255.0"},
    {7, "eth.dst", "ff:ff:ff:ff:ff:ff"},
    {8, "brenlow_ctrl.direction", "request"},
    {8, "brenlow_ctrl.name", "Login"},
    {8, "brenlow_ctrl.marker", "1"},
    {8, "brenlow_ctrl.body_length", "200"},
    {8, "brenlow_ctrl.login.user", "admin"},
    {8, "brenlow_ctrl.login.password", "********"},
    {8, "brenlow_ctrl.body", ""},           // no bytes value that would carry the password
    {15, "brenlow_ctrl.body", "04000000"},  // other bodies keep theirs
    {9, "brenlow_ctrl.direction", "reply"},
    {9, "brenlow_ctrl.name", "Login"},
    {9, "brenlow_ctrl.status_word", "0"},
    {10, "brenlow_ctrl.name", "LoginSummary"},
    {10, "brenlow_ctrl.summary.index_count", "3"},
    {10, "brenlow_ctrl.summary.device_type", "60002"},
    {11, "brenlow_ctrl.name", "GetDeviceInfo"},
    {11, "brenlow_ctrl.body_length", "0"},
    {12, "brenlow_ctrl.model", "IPC-HX2"},
    {12, "brenlow_ctrl.serial_number", "SN0042"},
    {13, "brenlow_ctrl.name", "SetTime"},
    {13, "brenlow_ctrl.clock.year", "2024"},
    {13, "brenlow_ctrl.clock.month", "5"},
    {13, "brenlow_ctrl.clock.day_of_week", "3"},
    {13, "brenlow_ctrl.clock.day", "17"},
    {13, "brenlow_ctrl.clock.hour", "9"},
    {13, "brenlow_ctrl.clock.minute", "41"},
    {13, "brenlow_ctrl.clock.second", "27"},
    {13, "brenlow_ctrl.clock.milliseconds", "512"},
    {14, "brenlow_ctrl.name", "ControlLens"},
    {14, "brenlow_ctrl.lens.meaning", "move to the tele end"},
    {15, "brenlow_ctrl.direction", "reply"},
    {15, "brenlow_ctrl.status", "9"},
    {15, "brenlow_ctrl.status_word", "4"},
};

TEST_F(DissectorTest, DecodesEveryFieldOfEveryFrameAndMessage) {
  std::vector<std::string> fields;
  for (const Expectation& e : kExpected) {
    // Many expectations share a field, so each name is added only once, in order of first use. One
    // decode of the capture then serves the whole table.
    if (std::find(fields.begin(), fields.end(), e.field) == fields.end()) fields.push_back(e.field);
  }
  std::string err;
  auto frames = DecodeFields(kDissector, capture, fields, &err);
  // Errors raised inside the script are expected to show up in this text, so it must be empty even
  // if the values are right.
  EXPECT_EQ(err, "");
  // Asserted before the loop, because the loop indexes frames up to number 15.
  ASSERT_EQ(frames.size(), 15u) << err;
  for (const Expectation& e : kExpected) {
    // Frame numbers start at 1 and the vector at 0. The message names the frame and the field, as
    // one loop checks the whole table.
    EXPECT_EQ(frames[e.frame - 1][e.field], e.value) << "frame " << e.frame << " " << e.field;
  }
}

TEST_F(DissectorTest, VerboseDecodeMasksThePasswordAndNamesTheFrames) {
  // The -V option makes tshark print the full tree of each frame, so this test sees the text a
  // user reads rather than single field values.
  TsharkRun run = RunTshark(kDissector, capture, {"-V"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Searches the whole output, not just the login frame, so the password must not appear in any
  // other line either.
  EXPECT_EQ(run.out.find(kPassword), std::string::npos);
  EXPECT_NE(run.out.find("Password (masked): ********"), std::string::npos);
  // The summary line joins values from several fields, with the GBK name converted to readable
  // text.
  EXPECT_NE(run.out.find("Device entry 0: 前门摄像机, 00:1a:2b:3c:4d:5e, 192.168.1.64, IP摄像机"),
            std::string::npos);
  EXPECT_NE(run.out.find("Legacy device summary: 00:aa:bb:cc:dd:ee, 172.16.5.9/255.255.0.0, 3512"),
            std::string::npos);
  // The login body is 200 bytes long, as the field test expects for frame 8.
  EXPECT_NE(run.out.find("Brenlow control request: Login (0xff000001), 200 body bytes"),
            std::string::npos);
}

// The dissector names every code as the system does, so its table cannot
// drift from the catalogue.
TEST_F(DissectorTest, NamesEveryCommandCodeAsTheCatalogue) {
  // One stream serves all requests, so the sequence numbers keep rising. A new stream for each
  // code would start at the same number again and look like retransmission.
  ControlStream tcp;
  PcapFileWriter writer;
  // A file of its own, so the frames that SetUp wrote do not shift the indexes used below.
  const std::filesystem::path all = scratch.path() / "codes.pcap";
  ASSERT_TRUE(writer.Open(all));
  for (const auto& [code, name] : CommandNames()) {
    // The code in the header is all that matters here, so the requests have no body. Frame i
    // belongs to catalogue entry i.
    auto frame = tcp.Request(code, nullptr, 0);
    ASSERT_TRUE(writer.WriteFrame(frame.data(), frame.size()));
  }
  // This code is outside the catalogue. It checks that the dissector falls back to showing the
  // number instead of a name.
  auto unknown = tcp.Request(0xff00ffff, nullptr, 0);
  ASSERT_TRUE(writer.WriteFrame(unknown.data(), unknown.size()));
  // The file has to be complete before tshark reads it.
  writer.Close();

  std::string err;
  auto frames = DecodeFields(kDissector, all, {"brenlow_ctrl.command", "brenlow_ctrl.name"}, &err);
  // One frame for each catalogue entry and one for the unknown code; the size is asserted because
  // the loop and back() rely on it.
  ASSERT_EQ(frames.size(), CommandNames().size() + 1) << err;
  for (size_t i = 0; i < CommandNames().size(); ++i) {
    // Compared by position, so an entry added to the catalogue but not to the dissector's table
    // fails here with its index.
    EXPECT_EQ(frames[i]["brenlow_ctrl.name"], CommandNames()[i].second) << i;
  }
  EXPECT_EQ(frames.back()["brenlow_ctrl.name"], "unknown 0xff00ffff");
}

}  // namespace
}  // namespace brenlow::testing
