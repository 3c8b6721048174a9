// --pcap and --trace of brenlow-cli against the in-process simulator: the
// capture file holds the run's probes, requests and replies; the trace holds
// every control message with the password masked.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/tshark.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using devsim::Protocol;
using testing::CliTest;
using testing::PcapContents;
using testing::PcapRecord;
using testing::ReadPcapFile;

// Must stay equal to the address that the fixture's SetUp gives the PC port, since From() picks
// out the program's own frames by it.
const MacAddress kPcMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const MacAddress kCamera = {0x02, 0x83, 0, 0, 0, 0x21};
const MacAddress kRecorder = {0x02, 0x83, 0, 0, 0, 0x22};
const MacAddress kLegacy = {0x02, 0x83, 0, 0, 0, 0x2A};

std::vector<DeviceConfig> Devices() {
  const std::string p = CliTest::Prefix();
  return {devsim::MakeDevice(Protocol::kCurrent, "cam", kCamera, p + "21", "255.0.0.0", p + "254",
                             60001),
          devsim::MakeDevice(Protocol::kCurrent, "nvr", kRecorder, p + "22", "255.0.0.0", p + "254",
                             50001),
          devsim::MakeDevice(Protocol::kLegacy, "old", kLegacy, p + "23", "255.0.0.0", p + "252",
                             60500)};
}

// An Ethernet frame starts with the destination address in bytes 0 to 5, followed by the source in
// bytes 6 to 11. Frames shorter than the 14-byte header count as no match, so the comparison stays
// inside the frame.
bool From(const PcapRecord& r, const MacAddress& mac) {
  return r.bytes.size() >= 14 && std::memcmp(r.bytes.data() + 6, mac.data(), 6) == 0;
}
bool To(const PcapRecord& r, const uint8_t* mac) {
  return r.bytes.size() >= 14 && std::memcmp(r.bytes.data(), mac, 6) == 0;
}
// True for a current-protocol frame with this command: the magic text follows the 14-byte Ethernet
// header, and the command code stands 12 bytes after the magic begins, at byte 26. The size is
// tested before either is read, so a short frame gives false.
bool Current(const PcapRecord& r, uint32_t command) {
  if (r.bytes.size() < kDiscoveryBodyOffset || std::memcmp(r.bytes.data() + 14, "VELMOR", 6) != 0) {
    return false;
  }
  uint32_t code;
  // Copied because byte 26 is not aligned for a uint32_t; the value is taken in the host's byte
  // order.
  std::memcpy(&code, r.bytes.data() + 26, 4);
  return code == command;
}

size_t Count(const PcapContents& c, const std::function<bool(const PcapRecord&)>& match) {
  return static_cast<size_t>(std::count_if(c.records.begin(), c.records.end(), match));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(CliTest, SearchPcapHoldsEachProbeOnceAndEveryReply) {
  StartDevices(Devices());
  const auto path = scratch_.path() / "search.pcap";
  ASSERT_EQ(Cli({"search", "--adapter", kAdapter, "--wait", "1", "--pcap", path.string()}), 0)
      << Err();

  PcapContents c = ReadPcapFile(path);
  ASSERT_TRUE(c.valid) << c.problem;
  // Link type 1 is Ethernet in the pcap format, and the byte offsets in From, To and Current
  // depend on it.
  EXPECT_EQ(c.linkType, 1u);
  auto fromPc = [](const PcapRecord& r) { return From(r, kPcMac); };
  // The combined search: the 148-byte probe, then its first 66 bytes, both
  // broadcast from the PC, each recorded once although both came back.
  ASSERT_EQ(Count(c, fromPc), 2u);
  EXPECT_EQ(c.records[0].bytes.size(), 14 + kSearchProbeSize);
  EXPECT_TRUE(Current(c.records[0], kCommandSearchProbe) && To(c.records[0], kBroadcastMac));
  // Its first 66 bytes follow; a device may answer the first probe before
  // the second is sent, so a reply may come between them.
  const auto legacyProbe =
      std::find_if(c.records.begin(), c.records.end(), [](const PcapRecord& r) {
        // Both probes come from the PC and begin alike, so the length tells them apart: 14 + 66 =
        // 80 bytes here against 14 + 148 = 162.
        return From(r, kPcMac) && r.bytes.size() == 14 + kLegacyProbeSize;
      });
  ASSERT_NE(legacyProbe, c.records.end());
  EXPECT_TRUE(
      std::equal(legacyProbe->bytes.begin(), legacyProbe->bytes.end(), c.records[0].bytes.begin()));
  // One search reply from each current device to the PC, one legacy reply.
  for (const MacAddress& device : {kCamera, kRecorder}) {
    EXPECT_EQ(Count(c,
                    [&](const PcapRecord& r) {
                      return From(r, device) && To(r, kPcMac.data()) &&
                             Current(r, kCommandSearchReply) &&
                             r.bytes.size() == kDiscoveryBodyOffset + sizeof(DeviceEntry);
                    }),
              1u);
  }
  EXPECT_EQ(Count(c,
                  [](const PcapRecord& r) {
                    return From(r, kLegacy) && r.bytes.size() == kLegacyReplyFrameSize;
                  }),
            1u);
  // Two probes, two current replies and one legacy reply make five; a probe recorded again on its
  // way back, or a stray frame, would raise the total.
  EXPECT_EQ(c.records.size(), 5u);
  // Record times are seconds since 1970; a file stamped with zeros or with the time since boot
  // would fall far below this bound.
  for (const PcapRecord& r : c.records) EXPECT_GT(r.seconds, 1700000000u);

  // The same file through tshark and the dissector, where tshark is there.
  if (!testing::FindTshark()) GTEST_SKIP() << "tshark is not installed; file checked without it";
  std::string err;
  auto frames =
      testing::DecodeFields(BRENLOW_DISSECTOR, path,
                            {"brenlow.kind", "brenlow.entry.mac", "brenlow.legacy.mac_text"}, &err);
  ASSERT_EQ(frames.size(), 5u) << err;
  std::vector<std::string> kinds, macs;
  for (auto& frame : frames) {
    kinds.push_back(frame["brenlow.kind"]);
    // A frame has at most one of the two address fields, so joining them gives the device's
    // address for a reply and an empty text for a probe.
    macs.push_back(frame["brenlow.entry.mac"] + frame["brenlow.legacy.mac_text"]);
  }
  EXPECT_EQ(kinds[0], "search probe");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "legacy probe"), 1);
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs, (std::vector<std::string>{"", "", "02:83:00:00:00:21", "02:83:00:00:00:22",
                                            "02:83:00:00:00:2a"}));
}

TEST_F(CliTest, SetNetAndChangeIpPcapHoldTheRequestSent) {
  StartDevices(Devices());
  const auto setNet = scratch_.path() / "set-net.pcap";
  ASSERT_EQ(Cli({"set-net", "--adapter", kAdapter, "--mac", "02:83:00:00:00:21", "--ip",
                 "10.83.7.31", "--wait", "2", "--pcap", setNet.string()}),
            0)
      << Err();
  PcapContents c = ReadPcapFile(setNet);
  ASSERT_TRUE(c.valid) << c.problem;
  // The capture also holds the frames of the search that finds the device, so the request is
  // picked out by its command. Stopping here on a wrong count also ensures that the find_if below
  // has a record to return.
  ASSERT_EQ(Count(c, [](const PcapRecord& r) { return Current(r, kCommandSetNetwork); }), 1u);
  const PcapRecord& request =
      *std::find_if(c.records.begin(), c.records.end(),
                    [](const PcapRecord& r) { return Current(r, kCommandSetNetwork); });
  EXPECT_TRUE(To(request, kCamera.data()) && From(request, kPcMac));
  EXPECT_EQ(request.bytes.size(), 14 + 188u);
  // The address is text inside the frame, from byte 36. The string constructor reads up to the
  // first zero byte, so a missing terminator would fail the comparison too.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.bytes.data()) + 34 + 2),
            "10.83.7.31");

  const auto changeIp = scratch_.path() / "change-ip.pcap";
  ASSERT_EQ(Cli({"change-ip", "--adapter", kAdapter, "--mac", "02:83:00:00:00:2a", "--ip",
                 "10.83.7.32", "--wait", "2", "--pcap", changeIp.string()}),
            0)
      << Err();
  // Assigning to c replaces the records that the reference named request points into, so it must
  // not be used after this line.
  c = ReadPcapFile(changeIp);
  ASSERT_TRUE(c.valid) << c.problem;
  auto isChangeIp = [](const PcapRecord& r) { return r.bytes.size() == 1024; };
  ASSERT_EQ(Count(c, isChangeIp), 1u);
  const PcapRecord& frame = *std::find_if(c.records.begin(), c.records.end(), isChangeIp);
  // Unlike set-net, this request is broadcast, and the body names the target by its address as
  // text. The 17 characters from byte 32 and their closing zero end at byte 49, before the IP text
  // at byte 64.
  EXPECT_TRUE(To(frame, kBroadcastMac) && From(frame, kPcMac));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.bytes.data()) + 32),
            "02:83:00:00:00:2a");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.bytes.data()) + 64), "10.83.7.32");
}

TEST_F(CliTest, InfoTraceHasEveryMessageInOrderAndNeverThePassword) {
  StartDevices(Devices());
  const auto path = scratch_.path() / "info.trace";
  ASSERT_EQ(Cli({"info", "--ip", Prefix() + "21", "--trace", path.string()}), 0) << Err();
  std::vector<std::string> lines = Lines(testing::ReadWholeFile(path));
  // One pattern per message in the order they pass: two sent and three received, as the login is
  // answered by a short reply and then a summary. A pattern without .* at its end also forbids
  // further body bytes, as after the GetDeviceInfo request.
  const std::vector<std::string> expected = {
      R"(sent 0xff000001 Login length 200 status 0 body 00000000 61646d69 6e000000 .*)",
      R"(received 0xff000001 Login length 4 status 0 body 00000000)",
      R"(received 0xff000046 LoginSummary length 140 status 0 body .*)",
      R"(sent 0xff00004f GetDeviceInfo length 0 status 0 body)",
      R"(received 0xff00004f GetDeviceInfo length \d+ status 0 body .*)",
  };
  ASSERT_EQ(lines.size(), expected.size()) << testing::ReadWholeFile(path);
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(time + expected[i]))) << lines[i];
  }
  // The stored password "80461" appears nowhere, in hex or as text.
  EXPECT_NE(
      lines[0].find(" ******** ******** ******** ******** ******** ******** ******** ********"),
      std::string::npos);
  const std::string all = testing::ReadWholeFile(path);
  // The trace sets a space after each group of four body bytes, so the whole password in hex would
  // be split; the search is for its first four characters.
  EXPECT_EQ(all.find("38303436"), std::string::npos);
  EXPECT_EQ(all.find("80461"), std::string::npos);
}

TEST_F(CliTest, LensAndInitTraceTheirCommands) {
  StartDevices(Devices());
  const auto lens = scratch_.path() / "lens.trace";
  ASSERT_EQ(
      Cli({"lens", "--ip", Prefix() + "21", "--trace", lens.string(), "start", "tele", "end"}), 0)
      << Err();
  const std::string lensText = testing::ReadWholeFile(lens);
  // The search text ends after the first four of the 68 body bytes, so the test fixes the part
  // that differs between the two commands and leaves the rest open.
  EXPECT_NE(lensText.find("sent 0xff001065 ControlLens length 68 status 0 body 01000000"),
            std::string::npos)
      << lensText;
  EXPECT_NE(lensText.find("sent 0xff001065 ControlLens length 68 status 0 body 02010300"),
            std::string::npos);
  EXPECT_NE(lensText.find("received 0xff001065 ControlLens length 4 status 0 body 00000000"),
            std::string::npos);

  const auto init = scratch_.path() / "init.trace";
  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "21", "--trace", init.string(), "--serial", "SN77"}), 0)
      << Err();
  const std::string initText = testing::ReadWholeFile(init);
  // "SN77" is 534e3737.
  EXPECT_NE(
      initText.find("sent 0xff001000 SetSerialNumber length 64 status 0 body 534e3737 00000000"),
      std::string::npos)
      << initText;
}

TEST_F(CliTest, CaptureFileThatCannotBeCreatedIsBadInputAndSendsNothing) {
  StartDevices(Devices());
  const std::string missing = (scratch_.path() / "no-such-dir" / "x").string();
  const std::vector<std::vector<std::string>> cases{
      {"search", "--adapter", kAdapter, "--pcap", missing},
      {"set-net", "--adapter", kAdapter, "--mac", "02:83:00:00:00:21", "--pcap", missing},
      {"change-ip", "--adapter", kAdapter, "--mac", "02:83:00:00:00:2a", "--pcap", ""},
      {"info", "--ip", Prefix() + "21", "--trace", missing},
      {"lens", "--ip", Prefix() + "21", "--trace", "", "start"},
  };
  for (const auto& arguments : cases) {
    EXPECT_EQ(Cli(arguments), cli::kExitUsage) << arguments[0] << " " << Err();
    EXPECT_NE(Err().find("cannot create"), std::string::npos) << Err();
  }
  // The devices are started so that this total can show a frame or request: the files have to be
  // opened before anything is sent.
  EXPECT_EQ(DeviceTraffic(), 0u);
}

}  // namespace
}  // namespace brenlow
