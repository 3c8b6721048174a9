// The line's commands in-process: searches over several adapters with
// expectations, conflicts and streaming, verified address changes, and
// batch address plans, against the simulator on a virtual segment. The
// procedures on their own are tested in tests/line.
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "line/address_plan.h"
#include "line/line_search.h"
#include "platform/text/fixed_text.h"
#include "tests/cli/cli_fixture.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using devsim::Protocol;
using nlohmann::json;

// A PC with two adapters on the segment: pc0 (127.0.0.1/8, the fixture's)
// and pc1 (10.99.0.1/16); and a third one, pc2, that is down.
class LineCliTest : public testing::CliTest {
 protected:
  // The base SetUp comes first because it creates pcPort_ and the library that is replaced here.
  // The order of the ports in the new library is the adapters' numbering from 0, so "--adapter 1"
  // means pc1.
  void SetUp() override {
    CliTest::SetUp();
    VirtualPortConfig second;
    second.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    second.caption = "pc1";
    second.detail = "10.99.0.1";
    second.subnets = {{0x0a630001, 0xffff0000}};
    secondPort_ = segment_.AddPort(second);
    // Copied from pc1, then given its own MAC address and caption, and no subnet.
    VirtualPortConfig third = second;
    third.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
    third.caption = "pc2";
    third.subnets = {};
    downPort_ = segment_.AddPort(third);
    segment_.SetPortAvailable(downPort_, false);
    library_ = std::make_unique<VirtualPacketLibrary>(
        segment_, std::vector<VirtualPortId>{pcPort_, secondPort_, downPort_});
  }

  // A current-protocol device whose MAC address ends in `last`: Camera(7, ip) is
  // 02:83:00:00:00:07. Mask and gateway are the same for all of them, and the "not verified" lines
  // below spell them out, so a change here must be made there too.
  static DeviceConfig Camera(uint8_t last, const std::string& ip) {
    return devsim::MakeDevice(Protocol::kCurrent, "cam", {0x02, 0x83, 0, 0, 0, last}, ip,
                              "255.255.0.0", "10.99.0.254", 60001);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = (scratch_.path() / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // Set-network requests (188-byte payloads) the devices received.
  size_t SetNetworkFrames() const {
    // Adds up the matching frames over all devices, so a frame that several devices received
    // counts once for each. The tests therefore compare the sum only with zero or with an earlier
    // sum.
    size_t count = 0;
    for (size_t i = 0; i < simulator_->Count(); ++i) {
      for (const devsim::ReceivedFrame& frame : simulator_->Device(i).Frames()) {
        // The size is tested first, so byte 26 is read only in frames of 202 bytes: 14 of Ethernet
        // header and 188 of payload. Byte 26 is byte 12 of the payload.
        count += frame.bytes.size() == 14 + 188 && frame.bytes[26] == 2;
      }
    }
    return count;
  }

  VirtualPortId secondPort_ = 0;
  VirtualPortId downPort_ = 0;
};

TEST_F(LineCliTest, AllSearchesEveryAdapterThatIsUpAndNamesTheOthers) {
  StartDevices({Camera(1, "10.99.1.1"), Camera(2, "10.99.1.2")});
  // An adapter that is down does not fail a search over all of them: the status stays 0 and the
  // note goes to stderr, which leaves stdout pure JSON.
  ASSERT_EQ(Cli({"search", "--adapter", "all", "--wait", "0.5", "--json"}), 0) << Err();
  EXPECT_NE(Err().find("adapter pc2 skipped: down"), std::string::npos) << Err();
  json devices = json::parse(Out());
  ASSERT_EQ(devices.size(), 2u);
  for (const json& device : devices) {
    // One segment behind both adapters: every device answers on both.
    EXPECT_TRUE(device["adapter"] == "pc0" || device["adapter"] == "pc1") << device;
    EXPECT_EQ(device["conflicts"], json::parse(R"(["multiple-adapters"])")) << device;
  }
  // The text stops at "pc" because either adapter may be named first.
  EXPECT_NE(Err().find("conflict multiple-adapters: 02:83:00:00:00:01 answers on pc"),
            std::string::npos)
      << Err();

  // One adapter named twice is one capture; a device then answers once.
  ASSERT_EQ(Cli({"search", "--adapter", "pc1", "--adapter", "1", "--wait", "0.3", "--json"}), 0)
      << Err();
  for (const json& device : json::parse(Out())) {
    EXPECT_EQ(device["adapter"], "pc1");
    EXPECT_EQ(device["conflicts"], json::array());
  }
  // The down adapter named on its own cannot be opened.
  EXPECT_EQ(Cli({"search", "--adapter", "pc2", "--wait", "0.3"}), 1);
  EXPECT_EQ(Out(), "打开网络设备失败\n");
}

// The segment's library, but an adapter's capture reports frames it dropped
// (its buffer full, or its interface's).
class DroppingLibrary : public VirtualPacketLibrary {
 public:
  DroppingLibrary(VirtualSegment& segment, std::vector<VirtualPortId> ports, std::string caption,
                  CaptureStats extra)
      : VirtualPacketLibrary(segment, std::move(ports)),
        caption_(std::move(caption)),
        extra_(extra) {}
  bool Statistics(const AdapterInfo& adapter, CaptureStats& stats) override {
    // When the base class has no statistics the failure is passed on, and nothing is added to
    // stats.
    if (!VirtualPacketLibrary::Statistics(adapter, stats)) return false;
    // Only the adapter with this caption gets the extra drops; the others report their real
    // counters, which lets the test check that pc0 is not blamed.
    if (ReadText(adapter.caption) == caption_) {
      stats.dropped += extra_.dropped;
      stats.interfaceDropped += extra_.interfaceDropped;
    }
    return true;
  }

 private:
  std::string caption_;
  CaptureStats extra_;
};

// A search whose capture dropped frames still lists what it received, and
// says on which adapter devices may be missing.
TEST_F(LineCliTest, FramesACaptureDroppedAreNamedWithTheirAdapter) {
  StartDevices({Camera(1, "10.99.1.1"), Camera(2, "10.99.1.2")});
  // The note gives one number for both kinds of drop. In the last case 2 frames lost in the buffer
  // and 3 at the interface make the same 5 as in the case before it.
  struct Case {
    const char* name;
    CaptureStats extra;
    const char* note;  // none: no note at all
  } cases[] = {
      {"nothing dropped", {}, nullptr},
      {"the buffer full", {0, 5, 0}, "the capture on pc1 dropped 5 frames"},
      {"the interface", {0, 2, 3}, "the capture on pc1 dropped 5 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's library for this case but keeps its ports in the same order, so pc2
    // is still down and skipped.
    library_ = std::make_unique<DroppingLibrary>(
        segment_, std::vector<VirtualPortId>{pcPort_, secondPort_, downPort_}, "pc1", c.extra);
    ASSERT_EQ(Cli({"search", "--adapter", "all", "--wait", "0.3", "--json"}), 0) << Err();
    // Drops change neither the exit status nor the list: both devices are there in every case.
    EXPECT_EQ(json::parse(Out()).size(), 2u);
    if (c.note == nullptr) {
      EXPECT_EQ(Err().find("dropped"), std::string::npos) << Err();
      continue;
    }
    EXPECT_NE(Err().find(std::string("brenlow-cli: search: ") + c.note +
                         "; devices that answered may be missing\n"),
              std::string::npos)
        << Err();
    EXPECT_EQ(Err().find("capture on pc0"), std::string::npos) << Err();
  }
}

TEST_F(LineCliTest, ExpectationsReturnWhenCompleteAndNameWhatIsMissing) {
  StartDevices({Camera(1, "10.99.1.1"), Camera(2, "10.99.1.2"), Camera(3, "10.99.1.3")});
  // The file mixes what the reader must accept: a comment line, an empty line, a trailing comment,
  // and MAC addresses written with colons or with hyphens.
  std::string macs =
      WriteFile("macs.txt", "# cart 7\n02:83:00:00:00:01\n\n02-83-00-00-00-03  # left\n");
  // Complete: the search ends long before its wait.
  ASSERT_EQ(Cli({"search", "--adapter", "pc1", "--expect-macs", macs, "--wait", "60", "--ndjson"}),
            0)
      << Err();
  std::vector<std::string> lines = OutLines();
  ASSERT_FALSE(lines.empty());
  // With --ndjson the summary is the last line, after the devices.
  json summary = json::parse(lines.back())["summary"];
  // The limit is half the 60 s wait, which leaves room for a slow machine yet still fails if the
  // search runs to its end.
  EXPECT_LT(summary["elapsedMs"].get<int>(), 30000)
      << "returned as soon as the expected devices were listed";
  ASSERT_EQ(Cli({"search", "--adapter", "pc1", "--expect", "3", "--wait", "60", "--ndjson"}), 0)
      << Err();
  EXPECT_EQ(json::parse(OutLines().back())["summary"]["devices"], 3);

  // A MAC that never answers: probed in rounds until the wait ends.
  std::string missing = WriteFile("missing.txt", "02:83:00:00:00:01\n02:83:00:00:00:09\n");
  EXPECT_EQ(
      Cli({"search", "--adapter", "pc1", "--expect-macs", missing, "--wait", "1.2", "--ndjson"}),
      1);
  EXPECT_NE(Err().find("missing 02:83:00:00:00:09"), std::string::npos) << Err();
  summary = json::parse(OutLines().back())["summary"];
  EXPECT_EQ(summary["missing"], json::parse(R"(["02:83:00:00:00:09"])"));
  EXPECT_GE(summary["rounds"].get<int>(), 2) << "probed again";
  // Rounds at least 250 ms apart within 1.2 s can start at 0, 250, 500, 750 and 1000 ms, hence 5
  // at most.
  EXPECT_LE(summary["rounds"].get<int>(), 5) << "never more often than every 250 ms";
  // A count that is not reached fails like a missing MAC address, with status 1. Three of four
  // devices answer, so the note can say only how many are short, not which.
  EXPECT_EQ(Cli({"search", "--adapter", "pc1", "--expect", "4", "--wait", "0.6"}), 1);
  EXPECT_NE(Err().find("1 device(s) short of the 4 expected"), std::string::npos) << Err();

  // A malformed file is bad input.
  std::string bad = WriteFile("bad.txt", "02:83:00:00:00:01\nnot-a-mac\n");
  // Status 2 sets a file that cannot be read as MAC addresses apart from a search that came up
  // short, and the message names the second line, where the bad entry is.
  EXPECT_EQ(Cli({"search", "--adapter", "pc1", "--expect-macs", bad}), 2);
  EXPECT_NE(Err().find("bad.txt:2: not a MAC address"), std::string::npos) << Err();
}

TEST_F(LineCliTest, ConflictsAreMarkedSummarisedAndCanFailTheRun) {
  // Two devices on one address, one on pc1's own address.
  StartDevices({Camera(1, "10.99.1.5"), Camera(2, "10.99.1.5"), Camera(3, "10.99.0.1")});
  ASSERT_EQ(Cli({"search", "--adapter", "pc1", "--wait", "0.5", "--ndjson"}), 0) << Err();
  std::vector<std::string> lines = OutLines();
  // One line for each of the three devices and one for the summary.
  ASSERT_EQ(lines.size(), 4u) << Out();
  std::map<std::string, json> byMac;
  // Stops before the last line, which is the summary and has no MAC address. The devices are
  // looked up by MAC address because their order is not assumed.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    json device = json::parse(lines[i]);
    byMac[device["macAddress"]] = device;
  }
  EXPECT_EQ(byMac["02:83:00:00:00:03"]["conflicts"], json::parse(R"(["pc-address"])"));
  json summary = json::parse(lines.back())["summary"];
  EXPECT_EQ(summary["conflicts"], 3);
  EXPECT_EQ(summary["devices"], 3);
  // The MAC address is cut before its last digit, since either of the two devices may be named
  // first.
  EXPECT_NE(Err().find("conflict duplicate-ip: 10.99.1.5 is used by 02:83:00:00:00:0"),
            std::string::npos)
      << Err();
  EXPECT_NE(Err().find("conflict pc-address: 02:83:00:00:00:03 uses 10.99.0.1"), std::string::npos)
      << Err();

  ASSERT_EQ(Cli({"search", "--adapter", "pc1", "--wait", "0.5", "--json"}), 0);
  for (const json& device : json::parse(Out())) {
    if (device["macAddress"] != "02:83:00:00:00:03") {
      EXPECT_EQ(device["conflicts"], json::parse(R"(["duplicate-ip"])")) << device;
    }
  }
  // The same search ended with status 0 above: conflicts alone fail a run only with this option,
  // and with a status of their own, 3.
  EXPECT_EQ(Cli({"search", "--adapter", "pc1", "--wait", "0.5", "--fail-on-conflict"}), 3);
  size_t marked = 0;
  // In the plain listing a device with a conflict has a column that starts with "!". Each
  // comparison adds 0 or 1, so the sum is the number of marked lines.
  for (const std::string& line : OutLines()) marked += line.find("\t!") != std::string::npos;
  EXPECT_EQ(marked, 3u) << Out();
}

// One device behaviour and the outcome both commands must show for it. `extra` is appended to each
// command line. `lastLine` is empty when nothing is verified, and for a failed check it holds only
// the beginning, because the reported settings differ between the two devices.
struct VerifyCase {
  const char* name;
  std::chrono::milliseconds applyDelay;
  bool ignore;
  std::vector<std::string> extra;
  int status;
  std::string lastLine;
};

class LineVerifyTest : public LineCliTest, public ::testing::WithParamInterface<VerifyCase> {
 protected:
  // The last line: the submit's message alone without verification, else
  // the outcome, with what the device reported when not verified.
  static std::string Expected(const VerifyCase& c, const std::string& submitted,
                              const std::string& reported) {
    if (c.lastLine.empty()) return submitted;
    return c.lastLine == "verified" ? c.lastLine : c.lastLine + reported;
  }
};

// Runs each case against a current device through set-net and a legacy one through change-ip. Both
// commands print the submit message first and the outcome last, and must end with the same status.
TEST_P(LineVerifyTest, SetNetAndChangeIpSearchForTheNewSettings) {
  const VerifyCase& c = GetParam();
  DeviceConfig current = Camera(1, "10.99.1.1");
  DeviceConfig legacy = devsim::MakeDevice(Protocol::kLegacy, "old", {0x02, 0x83, 0, 0, 0, 0x0A},
                                           "10.99.1.3", "255.255.0.0", "10.99.0.254", 60500);
  legacy.listen = false;
  // Goes through pointers so that the two configurations themselves are changed, which must happen
  // before StartDevices receives them.
  for (DeviceConfig* device : {&current, &legacy}) {
    device->applyDelay = c.applyDelay;
    device->ignoreAddressChange = c.ignore;
  }
  StartDevices({current, legacy});

  // The 2 s of --verify-wait must stay above the longest delay among the cases, 700 ms, or
  // AppliesLate would fail. The Ignores case uses the wait up.
  std::vector<std::string> setNet{"set-net",   "--adapter",         "all",
                                  "--mac",     "02:83:00:00:00:01", "--ip",
                                  "10.99.2.1", "--verify-wait",     "2"};
  setNet.insert(setNet.end(), c.extra.begin(), c.extra.end());
  EXPECT_EQ(Cli(setNet), c.status) << Err();
  std::vector<std::string> lines = OutLines();
  ASSERT_FALSE(lines.empty());
  // With --no-verify the submit message is the only outcome, so the first and last lines have the
  // same text.
  EXPECT_EQ(lines.front(), "提交成功,");
  EXPECT_EQ(lines.back(),
            Expected(c, "提交成功,", "10.99.1.1 mask 255.255.0.0 gateway 10.99.0.254 dns 0.0.0.0"));

  std::vector<std::string> changeIp{"change-ip", "--adapter",         "pc1",
                                    "--mac",     "02:83:00:00:00:0a", "--ip",
                                    "10.99.2.3", "--verify-wait",     "2"};
  changeIp.insert(changeIp.end(), c.extra.begin(), c.extra.end());
  EXPECT_EQ(Cli(changeIp), c.status) << Err();
  lines = OutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "提交成功!");
  // The legacy device's gateway and DNS are reported empty, which is why "gateway" is followed by
  // two spaces and the line ends in one.
  EXPECT_EQ(lines.back(), Expected(c, "提交成功!", "10.99.1.3 mask 255.255.0.0 gateway  dns "));
}

// Ignores and NotChecked use the same device behaviour and differ only in --no-verify: without the
// check the command cannot tell that the address stayed, and ends with 0. The names become part of
// the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Devices, LineVerifyTest,
    ::testing::Values(
        VerifyCase{"AppliesAtOnce", std::chrono::milliseconds(0), false, {}, 0, "verified"},
        VerifyCase{"AppliesLate", std::chrono::milliseconds(700), false, {}, 0, "verified"},
        VerifyCase{"Ignores", std::chrono::milliseconds(0), true, {}, 1, "not verified: ip "},
        VerifyCase{"NotChecked", std::chrono::milliseconds(0), true, {"--no-verify"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineCliTest, AssignPlansSendsAndVerifiesEachDevice) {
  // 10.99.3.2 is taken by a found device, 10.99.3.4 by a legacy device the
  // current-protocol search does not list but which answers ARP.
  DeviceConfig legacy = devsim::MakeDevice(Protocol::kLegacy, "old", {0x02, 0x83, 0, 0, 0, 0x0A},
                                           "10.99.3.4", "255.255.0.0", "10.99.0.254", 60500);
  legacy.listen = false;
  DeviceConfig late = Camera(3, "10.99.1.3");
  late.applyDelay = std::chrono::milliseconds(500);
  // Device(i) below follows this list, not the MAC order of the plan: Device(0) is
  // 02:83:00:00:00:02 and Device(1) is 02:83:00:00:00:01.
  StartDevices({Camera(2, "10.99.3.2"), Camera(1, "10.99.1.1"), late, legacy});

  // Dry run: the plan in MAC order, nothing sent.
  ASSERT_EQ(Cli({"assign", "--adapter", "pc1", "--from", "10.99.3.1", "--all", "--dry-run",
                 "--wait", "0.5"}),
            0)
      << Err();
  EXPECT_EQ(Out(),
            "plan\t02:83:00:00:00:01\t10.99.1.1\t10.99.3.1\n"
            "plan\t02:83:00:00:00:02\t10.99.3.2\t10.99.3.3\n"
            "plan\t02:83:00:00:00:03\t10.99.1.3\t10.99.3.4\n");
  EXPECT_EQ(SetNetworkFrames(), 0u);

  ASSERT_EQ(Cli({"assign", "--adapter", "pc1", "--from", "10.99.3.1", "--all", "--skip-in-use",
                 "--json", "--wait", "0.5", "--verify-wait", "3"}),
            0)
      << Err();
  EXPECT_NE(Err().find("10.99.3.4 answers an ARP probe on pc1: skipped"), std::string::npos)
      << Err();
  json result = json::parse(Out());
  std::map<std::string, std::string> planned;
  for (const json& item : result["plan"]) planned[item["macAddress"]] = item["newAddress"];
  EXPECT_EQ(planned, (std::map<std::string, std::string>{{"02:83:00:00:00:01", "10.99.3.1"},
                                                         {"02:83:00:00:00:02", "10.99.3.3"},
                                                         {"02:83:00:00:00:03", "10.99.3.5"}}));
  ASSERT_EQ(result["results"].size(), 3u);
  for (const json& item : result["results"]) EXPECT_EQ(item["result"], "verified") << item;
  // Read from the simulator's own state, so the addresses are checked apart from what the command
  // reports.
  EXPECT_EQ(Device(0).State().IpAddress(), "10.99.3.3");
  EXPECT_EQ(Device(1).State().IpAddress(), "10.99.3.1");
  EXPECT_EQ(Device(2).State().IpAddress(), "10.99.3.5");
  EXPECT_EQ(Device(3).State().IpAddress(), "10.99.3.4")
      << "the legacy device was not part of --all";
}

TEST_F(LineCliTest, AssignRefusesARangeThatRunsOutAndReportsUnverifiedDevices) {
  DeviceConfig stubborn = Camera(2, "10.99.1.2");
  stubborn.ignoreAddressChange = true;
  StartDevices({Camera(1, "10.99.1.1"), stubborn});
  // Two devices from the last host address of 10.99.0.0/16: the second would
  // be the broadcast address.
  EXPECT_EQ(
      Cli({"assign", "--adapter", "pc1", "--from", "10.99.255.254", "--all", "--wait", "0.5"}), 2);
  EXPECT_NE(Err().find("runs out of the subnet 10.99.0.0/255.255.0.0"), std::string::npos) << Err();
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(SetNetworkFrames(), 0u);

  // From a file, in its order; one MAC not found, one device ignoring it.
  std::string macs =
      WriteFile("cart.txt", "02:83:00:00:00:02\n02:83:00:00:00:07\n02:83:00:00:00:01\n");
  EXPECT_EQ(Cli({"assign", "--adapter", "all", "--from", "10.99.4.1", "--macs", macs, "--gateway",
                 "10.99.0.1", "--wait", "0.5", "--verify-wait", "1"}),
            1);
  std::vector<std::string> lines = OutLines();
  // Three plan lines and two results: the MAC address that was not found is listed in the plan but
  // gets no result line.
  ASSERT_EQ(lines.size(), 5u) << Out();
  // The plan's lines first, then the results, each kind named in its first column.
  EXPECT_EQ(lines[0], "plan\t02:83:00:00:00:02\t10.99.1.2\t10.99.4.1");
  EXPECT_EQ(lines[1], "plan\t02:83:00:00:00:07\t-\t-\tnot found");
  EXPECT_EQ(lines[2], "plan\t02:83:00:00:00:01\t10.99.1.1\t10.99.4.2");
  // Compared as a set, because the order of the results is not fixed as that of the plan is.
  std::set<std::string> results(lines.begin() + 3, lines.end());
  EXPECT_EQ(results, (std::set<std::string>{"result\t02:83:00:00:00:01\t10.99.4.2\tverified",
                                            "result\t02:83:00:00:00:02\t10.99.4.1\tnot verified: "
                                            "ip 10.99.1.2 mask 255.255.0.0 gateway "
                                            "10.99.0.254 dns 0.0.0.0"}));
  // Device(0) is 02:83:00:00:00:01, which took the gateway given on the command line along with
  // its address. The stubborn one above still reports 10.99.0.254.
  EXPECT_EQ(ReadText(Device(0).State().entry.netParams.gateway), "10.99.0.1");

  // Bad requests: nothing sent.
  const size_t sent = SetNetworkFrames();
  std::string twice = WriteFile("twice.txt", "02:83:00:00:00:01\n02:83:00:00:00:01\n");
  // In turn: a file that names one MAC address twice, a start address with three parts, a request
  // with neither --all nor --macs, and a mask whose one bits are not contiguous.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"assign", "--adapter", "pc1", "--from", "10.99.5.1", "--macs",
                                 twice, "--wait", "0.3"},
        std::vector<std::string>{"assign", "--adapter", "pc1", "--from", "10.99.5", "--all"},
        std::vector<std::string>{"assign", "--adapter", "pc1", "--from", "10.99.5.1"},
        std::vector<std::string>{"assign", "--adapter", "pc1", "--from", "10.99.5.1", "--all",
                                 "--mask", "255.0.255.0", "--wait", "0.3"}}) {
    EXPECT_EQ(Cli(arguments), 2) << arguments[5];
    EXPECT_FALSE(Err().empty());
  }
  EXPECT_EQ(SetNetworkFrames(), sent);
}

}  // namespace
}  // namespace brenlow
