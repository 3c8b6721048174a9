// The brenlow-cli binary on the pc side of a namespace lab (libpcap, real
// TCP) against the devsim executable on the devices side, as a production
// script runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/devsim/devsim_test_util.h"
#include "tests/support/namespace_lab.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/subprocess.h"
#include "tests/support/tshark.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LabSide;

// devsim's generated devices: two current-protocol cameras from 10.83.1.1
// and one legacy camera after them.
constexpr const char* kCamera1 = "02:83:00:00:00:01";
constexpr const char* kCamera2 = "02:83:00:00:00:02";
constexpr const char* kLegacy = "02:83:00:00:00:03";
// Handed to devsim with --gateway and then expected back in the reports, so both ends of the check
// use the same value.
constexpr const char* kGateway = "10.83.0.254";

// The status values these tests expect are 0 for success, 1 when a device is missing or refuses or
// the command declines the request, and 2 for arguments that cannot be used.
struct Result {
  int status;
  std::string output;  // stdout and stderr
};

// Fixture for tests that run the real binary once per command. What carries over between commands
// is the state in the simulated devices and in the scratch folder, so a later search can check
// what an earlier command changed.
class CliLabTest : public testing::LabTest {
 protected:
  // A devsim on the devices side; its devices' addresses in `localRange`
  // are made local there so their control servers are reachable.
  std::unique_ptr<testing::Subprocess> StartDevsim(const std::string& localRange,
                                                   const std::vector<std::string>& options) {
    // The local route makes the kernel accept every address in the range as its own, which lets
    // TCP connections to the simulated devices end here. The checks in this helper are EXPECTs
    // because a gtest ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(lab().Exec(LabSide::kDev, {"ip", "route", "add", "local", localRange, "dev", "lo"}),
              0);
    std::vector<std::string> argv{BRENLOW_DEVSIM, "--interface", lab().Interface(LabSide::kDev)};
    argv.insert(argv.end(), options.begin(), options.end());
    auto devsim = lab().Spawn(LabSide::kDev, argv);
    // Blocks until devsim prints its ready line, so that no test searches before the devices can
    // answer. If the line is missing, the failure is recorded but the process is still returned,
    // and TearDown can stop it.
    std::optional<std::string> line = devsim->ReadLine(20s);
    EXPECT_TRUE(line && line->starts_with("ready ")) << "devsim: " << line.value_or("(nothing)");
    return devsim;
  }

  void StartDevices() {
    devsim_ = StartDevsim("10.83.1.0/24", {"--count", "2", "--legacy-count", "1", "--first-ip",
                                           "10.83.1.1", "--gateway", kGateway});
  }

  // Stops the simulators before the base class takes its part down. Exit status 0 after SIGTERM is
  // itself checked, so a simulator that crashed during the test fails it here. A pointer is null
  // when the test never started that simulator.
  void TearDown() override {
    for (auto* devsim : {&devsim_, &second_}) {
      if (*devsim) {
        (*devsim)->Signal(SIGTERM);
        EXPECT_EQ((*devsim)->Wait(), 0);
      }
    }
    testing::LabTest::TearDown();
  }

  // brenlow-cli with its settings and counter backup in the scratch folder;
  // `input` is piped to its stdin.
  Result Cli(const std::vector<std::string>& arguments, const std::string& input = "") {
    // The first argument after the command string becomes $0, here the input, and the rest become
    // $@, here the binary and its arguments. Nothing is pasted into the shell text, so no quoting
    // is needed, and printf '%s' leaves percent signs and backslashes in the input alone. The
    // binary is last in the pipe, so its exit status is the one the shell returns. With empty
    // input it sees end of file at once.
    std::string command = "printf '%s' \"$0\" | exec \"$@\"";
    std::vector<std::string> argv{"sh", "-c", command, input, BRENLOW_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Result result;
    // Both folders lie in the scratch directory, so the runs of one test share their state while
    // the settings of the account running the tests stay out of it.
    result.status = testing::RunCommand(argv, &result.output,
                                        {"XDG_CONFIG_HOME=" + (scratch_.path() / "config").string(),
                                         "XDG_STATE_HOME=" + (scratch_.path() / "state").string()});
    return result;
  }

  // One search; every one of the `count` devices must answer it.
  json SearchAll(size_t count) {
    Result result = Cli({"search", "--adapter", "0", "--wait", "3", "--json"});
    EXPECT_EQ(result.status, 0) << result.output;
    // An empty array keeps the return type simple; callers that assert on the size stop there.
    if (result.status != 0) return json::array();
    // The output also contains stderr, so anything printed before the array is skipped.
    json devices = json::parse(result.output.substr(result.output.find('[')));
    EXPECT_EQ(devices.size(), count) << result.output;
    return devices;
  }

  // Compares the address as exact text and returns a copy of the first match. Each entry must have
  // a macAddress, because operator[] on a const json does not create a missing key.
  static std::optional<json> WithMac(const json& devices, const std::string& mac) {
    for (const json& d : devices) {
      if (d["macAddress"] == mac) return d;
    }
    return std::nullopt;
  }

  // Declared before the processes, so it is destroyed after them and the folder outlives anything
  // that might still use it.
  testing::ScratchDirectory scratch_;
  std::unique_ptr<testing::Subprocess> devsim_;
  // Stays null except in the test that needs devices with an injected fault.
  std::unique_ptr<testing::Subprocess> second_;
};

// A search with --pcap on real frames: the file holds the probes and every
// reply, and tshark with the project's dissector decodes them.
TEST_F(CliLabTest, SearchCaptureFileHoldsProbesAndRepliesThatTsharkDecodes) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevices();
  const auto path = scratch_.path() / "lab-search.pcap";
  Result result = Cli({"search", "--adapter", "0", "--wait", "3", "--pcap", path.string()});
  ASSERT_EQ(result.status, 0) << result.output;
  testing::PcapContents contents = testing::ReadPcapFile(path);
  ASSERT_TRUE(contents.valid) << contents.problem;
  // Two probes from the PC, a search reply from each current camera and
  // one legacy reply.
  ASSERT_EQ(contents.records.size(), 5u);
  // The full probe has to be the first record, 162 bytes in all. The short one, 80 bytes, is only
  // counted because its position can vary.
  EXPECT_EQ(contents.records[0].bytes.size(), 14u + 148u);
  // Its first 66 bytes, sent right after; a reply may come in between.
  EXPECT_EQ(std::count_if(contents.records.begin(), contents.records.end(),
                          [](const testing::PcapRecord& r) { return r.bytes.size() == 14u + 66u; }),
            1);

  // The skip comes after the checks on the file itself, so those still count on a machine without
  // tshark.
  if (!testing::FindTshark()) GTEST_SKIP() << "tshark is not installed; file checked without it";
  std::string err;
  auto frames = testing::DecodeFields(
      BRENLOW_DISSECTOR, path,
      {"brenlow.kind", "brenlow.entry.mac", "brenlow.net.ip", "brenlow.net.gateway",
       "brenlow.entry.type_label", "brenlow.legacy.mac_text", "brenlow.legacy.ip"},
      &err);
  ASSERT_EQ(frames.size(), 5u) << err;
  // A decode can yield all five frames and still print complaints, so the error text has to be
  // empty as well.
  EXPECT_EQ(err, "");
  // A set, because the devices may answer in any order. Probe frames match neither kind below and
  // add nothing to it.
  std::set<std::string> replies;
  for (auto& frame : frames) {
    if (frame["brenlow.kind"] == "search reply") {
      EXPECT_EQ(frame["brenlow.net.gateway"], kGateway);
      EXPECT_EQ(frame["brenlow.entry.type_label"], "IP摄像机");
      replies.insert(frame["brenlow.entry.mac"] + " " + frame["brenlow.net.ip"]);
    } else if (frame["brenlow.kind"] == "legacy reply") {
      replies.insert(frame["brenlow.legacy.mac_text"] + " " + frame["brenlow.legacy.ip"]);
    }
  }
  EXPECT_EQ(replies, (std::set<std::string>{std::string(kCamera1) + " 10.83.1.1",
                                            std::string(kCamera2) + " 10.83.1.2",
                                            std::string(kLegacy) + " 10.83.1.3"}));
}

TEST_F(CliLabTest, SearchInEveryProtocolAndFormat) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevices();
  json all = SearchAll(3);
  // SearchAll only records a wrong count and carries on; this assertion ends the test before the
  // entries are used.
  ASSERT_EQ(all.size(), 3u) << all.dump();
  for (const char* mac : {kCamera1, kCamera2}) {
    ASSERT_TRUE(WithMac(all, mac)) << mac;
    EXPECT_EQ((*WithMac(all, mac))["protocol"], "current");
  }
  ASSERT_TRUE(WithMac(all, kLegacy));
  EXPECT_EQ((*WithMac(all, kLegacy))["protocol"], "legacy");
  EXPECT_EQ((*WithMac(all, kLegacy))["deviceName"], "unknown");
  EXPECT_EQ((*WithMac(all, kLegacy))["gateway"], kGateway) << "read over TCP";

  // Picks the adapter by interface name, where the other searches in this test use the index 0, so
  // both ways of naming it are covered.
  Result csv =
      Cli({"search", "--adapter", lab().Interface(LabSide::kPc), "--protocol", "current", "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.output;
  EXPECT_TRUE(csv.output.starts_with("label,deviceName,ipAddress,")) << csv.output;
  // The comma after the address shows that it stands as a field of its own with more fields behind
  // it.
  EXPECT_NE(csv.output.find(std::string(kCamera1) + ","), std::string::npos) << csv.output;
  EXPECT_EQ(csv.output.find(kLegacy), std::string::npos) << csv.output;

  Result text = Cli({"search", "--adapter", "0", "--protocol", "legacy", "--wait", "1.5"});
  ASSERT_EQ(text.status, 0) << text.output;
  // The whole output is compared, so the text format must be one tab-separated line per device
  // with no header, and the current cameras must be absent.
  EXPECT_EQ(text.output, std::string("IP摄像机\t10.83.1.3\t255.255.0.0\t") + kGateway + "\t" +
                             kLegacy + "\tV5.1.0\n");
}

TEST_F(CliLabTest, SetNetAndChangeIpChangeTheAddressesSeenByTheNextSearch) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevices();
  ASSERT_EQ(SearchAll(3).size(), 3u);

  // Gives only the address and the DNS server. The gateway is left out on purpose, and the search
  // at the end checks that it kept its value.
  Result setNet = Cli(
      {"set-net", "--adapter", "0", "--mac", kCamera2, "--ip", "10.83.1.20", "--dns", "10.83.0.9"});
  EXPECT_EQ(setNet.status, 0) << setNet.output;
  EXPECT_EQ(setNet.output, "提交成功,\nverified\n");

  // The legacy camera already has this address, so the command must decline with status 1. The
  // real change follows it and starts from the same address.
  Result unchanged = Cli({"change-ip", "--adapter", "0", "--mac", kLegacy, "--ip", "10.83.1.3"});
  EXPECT_EQ(unchanged.status, 1) << unchanged.output;
  EXPECT_EQ(unchanged.output, "请修改后再提交!\n");
  Result changeIp = Cli({"change-ip", "--adapter", "0", "--mac", kLegacy, "--ip", "10.83.1.30"});
  EXPECT_EQ(changeIp.status, 0) << changeIp.output;
  EXPECT_EQ(changeIp.output, "提交成功!\nverified\n");

  // A new search asks the devices themselves, so the check does not rest on the commands' own
  // "verified" line.
  json after = SearchAll(3);
  ASSERT_TRUE(WithMac(after, kCamera2) && WithMac(after, kLegacy)) << after.dump();
  EXPECT_EQ((*WithMac(after, kCamera2))["ipAddress"], "10.83.1.20");
  EXPECT_EQ((*WithMac(after, kCamera2))["dnsServer"], "10.83.0.9");
  EXPECT_EQ((*WithMac(after, kCamera2))["gateway"], kGateway) << "left as shown";
  EXPECT_EQ((*WithMac(after, kLegacy))["ipAddress"], "10.83.1.30");
}

TEST_F(CliLabTest, ProvisioningOverTheControlConnection) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevices();
  // A second set of devices whose model write is refused.
  second_ = StartDevsim("10.83.2.0/24", {"--count", "1", "--first-ip", "10.83.2.1", "--first-mac",
                                         "02:83:00:00:02:01", "--fault", "0xff001045:status-word"});

  // Has to run before init: the model and serial number read here are the old values that init
  // prints before it overwrites them.
  Result info = Cli({"info", "--ip", "10.83.1.1", "--json"});
  ASSERT_EQ(info.status, 0) << info.output;
  json summary = json::parse(info.output);
  EXPECT_EQ(summary["deviceType"], 60001);
  EXPECT_GT(summary["indexCount"].get<int>(), 0);

  // The file does not exist yet, which is why init gets --create-counter. The first automatic
  // address ends in 00:00:00, and afterwards the file must hold ipc=1.
  const std::string counter = (scratch_.path() / "mac_set.ini").string();
  Result init = Cli({"init", "--ip", "10.83.1.1", "--model", "IPC-LAB", "--serial", "LAB-0001",
                     "--mac", "auto", "--time", "local", "--camera-type", "3", "--bad-pixels",
                     "--reboot", "--counter-file", counter, "--create-counter"});
  EXPECT_EQ(init.status, 0) << init.output;
  // The exact text also fixes the order of the steps: login, the two reads, the writes, and the
  // reboot last.
  EXPECT_EQ(init.output,
            "login: ok\nread model: " + summary["model"].get<std::string>() +
                "\nread serialNumber: " + summary["serialNumber"].get<std::string>() +
                "\nmodel: 设置成功\nserial: 设置成功\nmac-auto: 0A:5C:E1:00:00:00\nmac: 设置成功\n"
                "time: ok\ncamera-type: 设置成功\nbad-pixels: 校正完成!\n"
                "reboot: 提交成功,设备正在重新启动...请过10秒再更新!\n");
  EXPECT_NE(testing::ReadWholeFile(counter).find("ipc=1"), std::string::npos);

  // Goes to the second camera, because init has just told the first one to reboot. Each action
  // word must give one ok line, in the order of the arguments.
  Result lens = Cli({"lens", "--ip", "10.83.1.2", "start", "wide", "autofocus", "near", "submit",
                     "end", "test-start", "test-stop"});
  EXPECT_EQ(lens.status, 0) << lens.output;
  EXPECT_EQ(lens.output,
            "start: ok\nwide: ok\nautofocus: ok\nnear: ok\nsubmit: ok\nend: ok\n"
            "test-start: ok\ntest-stop: ok\n");

  // The password reaches the program through the pipe that Cli sets up from its second argument.
  Result refusedLogin = Cli({"info", "--ip", "10.83.1.2", "--password-stdin"}, "wrong\n");
  EXPECT_EQ(refusedLogin.status, 1);
  EXPECT_EQ(refusedLogin.output, "登录失败!\n");

  Result refusedStep = Cli({"init", "--ip", "10.83.2.1", "--model", "X", "--serial", "Y"});
  EXPECT_EQ(refusedStep.status, 1);
  // The refused model step must be the last thing printed, which shows that init stops there and
  // does not go on to the serial number.
  EXPECT_TRUE(refusedStep.output.ends_with("model: 设置型号失败!\n")) << refusedStep.output;
}

TEST_F(CliLabTest, ExitCodesOfAMissingDeviceAndOfBadInput) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevices();
  // The address is well formed but belongs to no simulated device, so this is a failed operation
  // with status 1, not a usage error.
  Result missing = Cli({"set-net", "--adapter", "0", "--mac", "02:83:00:00:09:99", "--ip",
                        "10.83.1.99", "--wait", "0.5"});
  EXPECT_EQ(missing.status, 1) << missing.output;
  // This address has only five groups instead of six, so it is rejected as bad input with status
  // 2.
  Result badMac =
      Cli({"change-ip", "--adapter", "0", "--mac", "02:83:00:00:03", "--ip", "10.83.1.99"});
  EXPECT_EQ(badMac.status, 2) << badMac.output;
  Result badAdapter = Cli({"search", "--adapter", "eth0"});
  EXPECT_EQ(badAdapter.status, 2) << badAdapter.output;
  EXPECT_NE(badAdapter.output.find("no such adapter"), std::string::npos) << badAdapter.output;
}

// The doctor on the lab's adapter: one JSON report and its exit status.
struct DoctorRun {
  int status;
  // Null when the output held no opening brace, and a discarded value when the text after it was
  // not valid JSON. Adapter turns both into a test failure.
  json report;
  std::string output;
};

class DoctorLabTest : public CliLabTest {
 protected:
  // TSAN_OPTIONS with its suppressions file copied to a folder everyone may
  // read; nothing when the variable names no suppressions file.
  std::optional<std::string> ReadableSanitizerOptions() {
    // For "halt_on_error=1:suppressions=/src/tsan.supp:history_size=2" the key is found at 16, the
    // path starts at 16 + 13 = 29 and the next colon is at 43, so 43 - 16 - 13 = 14 characters are
    // taken. When the path comes last there is no separator and the rest of the string is used.
    const char* value = std::getenv("TSAN_OPTIONS");
    if (value == nullptr) return std::nullopt;
    std::string options = value;
    const std::string key = "suppressions=";
    size_t at = options.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t end = options.find_first_of(" :", at);
    std::string file = options.substr(
        at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    if (!shared_) {
      char pattern[] = "/tmp/brenlow-tsan-XXXXXX";
      // mkdtemp fills in the X characters in place, hence the writable array. It creates the
      // folder with mode 0700, so the mode is widened below to let another account enter it.
      if (::mkdtemp(pattern) == nullptr) return std::nullopt;
      shared_ = pattern;
      ::chmod(shared_->c_str(), 0755);
    }
    const std::string copy = *shared_ + "/tsan.supp";
    std::error_code ec;
    // The folder is reused by later calls in the same test, so an earlier copy may be overwritten.
    // The copy takes over the source's permissions, which is why its mode is set explicitly
    // afterwards.
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::nullopt;
    ::chmod(copy.c_str(), 0644);
    // Replaces only the path, so the other sanitizer options reach the child unchanged.
    options.replace(at + key.size(), file.size(), copy);
    return "TSAN_OPTIONS=" + options;
  }

  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing, so the base TearDown still
    // runs and stops the simulators.
    if (shared_) {
      std::error_code ec;
      std::filesystem::remove_all(*shared_, ec);
    }
    CliLabTest::TearDown();
  }

  std::optional<std::string> shared_;  // the folder of the readable copy

  // Runs the binary directly, without the shell that Cli uses. The words of the prefix come first,
  // so a wrapper such as setpriv starts the binary itself.
  DoctorRun Doctor(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const char* word :
         {BRENLOW_CLI, "doctor", "--adapter", "all", "--json", "--wait", "1.5"}) {
      argv.push_back(word);
    }
    std::vector<std::string> environment{"XDG_CONFIG_HOME=" + (scratch_.path() / "config").string(),
                                         "XDG_STATE_HOME=" + (scratch_.path() / "state").string()};
    // Another account (a prefix that changes the user) may not be able to
    // read the sanitizer's suppressions file inside a private checkout: it
    // gets a readable copy of it.
    if (!prefix.empty()) {
      if (std::optional<std::string> options = ReadableSanitizerOptions()) {
        environment.push_back(*options);
      }
    }
    DoctorRun run;
    run.status = testing::RunCommand(argv, &run.output, environment);
    // Skips anything printed before the report, since stderr is mixed in. The last argument of
    // parse turns exceptions off, so broken output is reported with its text instead of aborting
    // the test.
    size_t start = run.output.find('{');
    run.report =
        start == std::string::npos ? json() : json::parse(run.output.substr(start), nullptr, false);
    return run;
  }

  // The lab's pc side lists exactly its veth end.
  const json& Adapter(const DoctorRun& run) {
    // Static, so the reference returned on failure stays valid. Callers test for null and return,
    // as the failure is already recorded.
    static const json kNone;
    if (!run.report.is_object() || run.report["adapters"].size() != 1) {
      ADD_FAILURE() << "one adapter expected: " << run.output;
      return kNone;
    }
    // Points into run.report, so the DoctorRun must outlive the reference; callers keep it in a
    // named variable for that reason.
    const json& adapter = run.report["adapters"][0];
    EXPECT_EQ(adapter["name"], lab().Interface(LabSide::kPc));
    EXPECT_EQ(adapter["ipv4"], json::array({"10.83.0.1/16"}));
    return adapter;
  }
};

TEST_F(DoctorLabTest, DevicesInTheAdaptersSubnetAnswer) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevices();
  DoctorRun run = Doctor();
  EXPECT_EQ(run.status, 0) << run.output;
  const json& adapter = Adapter(run);
  if (adapter.is_null()) return;
  EXPECT_EQ(run.report["captureRight"], "capability");
  // The speed is what Linux reports for a veth interface, not a property of real hardware.
  EXPECT_EQ(
      adapter["link"],
      (json{{"operState", "up"}, {"adminUp", true}, {"carrier", true}, {"speedMbps", 10000}}));
  EXPECT_TRUE(adapter["captureOpened"]);
  EXPECT_TRUE(adapter["searched"]);
  // The doctor's own probes are not counted here, whereas the capture file of a search on the same
  // devices holds five records, two of them probes.
  EXPECT_EQ(adapter["framesReceived"], 3) << "two search replies and one legacy reply";
  EXPECT_EQ(adapter["currentReplies"], 2);
  EXPECT_EQ(adapter["legacyReplies"], 1);
  EXPECT_EQ(adapter["devicesAnswered"], 3);
  EXPECT_EQ(adapter["devicesOutsideSubnets"], 0);
  EXPECT_EQ(adapter["captureDrops"], 0);
  EXPECT_EQ(adapter["verdict"], "3 devices answered");
  EXPECT_EQ(run.report["devicesAnswered"], 3);
  EXPECT_EQ(run.report["verdict"], "3 devices answered");

  // The same report in plain words.
  Result text = Cli({"doctor", "--adapter", "0", "--wait", "1.5"});
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("  replies: 2 current, 1 legacy\n"), std::string::npos) << text.output;
  EXPECT_TRUE(text.output.ends_with("overall: 3 devices answered\n")) << text.output;
}

TEST_F(DoctorLabTest, DevicesInAnotherSubnetAreCountedOutside) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  devsim_ = StartDevsim("10.84.1.0/24",
                        {"--count", "2", "--legacy-count", "1", "--first-ip", "10.84.1.1"});
  DoctorRun run = Doctor();
  EXPECT_EQ(run.status, 0) << run.output;
  const json& adapter = Adapter(run);
  if (adapter.is_null()) return;
  EXPECT_EQ(adapter["devicesAnswered"], 3);
  EXPECT_EQ(adapter["devicesOutsideSubnets"], 3);
  EXPECT_EQ(run.report["verdict"],
            "3 devices answered, 3 outside this adapter's subnets: set-net can still reach them");
}

TEST_F(DoctorLabTest, NoDevices) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  // No simulator is started, so the capture opens and works but nothing answers, and that alone
  // must give status 1.
  DoctorRun run = Doctor();
  EXPECT_EQ(run.status, 1) << run.output;
  const json& adapter = Adapter(run);
  if (adapter.is_null()) return;
  EXPECT_TRUE(adapter["captureOpened"]);
  EXPECT_EQ(adapter["framesReceived"], 0);
  EXPECT_EQ(adapter["devicesAnswered"], 0);
  EXPECT_EQ(run.report["verdict"], "no device answered");
}

// The pc side switched off, then its peer switched off (no carrier).
TEST_F(DoctorLabTest, AdapterDownAndLinkDown) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevices();
  const std::string pc = lab().Interface(LabSide::kPc);
  ASSERT_EQ(lab().Exec(LabSide::kPc, {"ip", "link", "set", pc, "down"}), 0);
  // Linux keeps the IPv4 address of an interface that is switched down, so the address check in
  // Adapter holds here too.
  DoctorRun off = Doctor();
  EXPECT_EQ(off.status, 1) << off.output;
  const json& adapter = Adapter(off);
  if (adapter.is_null()) return;
  EXPECT_EQ(adapter["link"]["operState"], "down");
  EXPECT_EQ(adapter["link"]["adminUp"], false);
  EXPECT_EQ(adapter["devicesAnswered"], 0);
  EXPECT_EQ(off.report["verdict"],
            "the adapter is switched off: switch it on (ip link set " + pc + " up)");

  // The pc side has to come up again first; otherwise the report would still blame the
  // switched-off adapter. Taking the peer down then removes only the carrier, because a veth end
  // has a link only while both ends are up.
  ASSERT_EQ(lab().Exec(LabSide::kPc, {"ip", "link", "set", pc, "up"}), 0);
  ASSERT_EQ(
      lab().Exec(LabSide::kDev, {"ip", "link", "set", lab().Interface(LabSide::kDev), "down"}), 0);
  DoctorRun unplugged = Doctor();
  EXPECT_EQ(unplugged.status, 1) << unplugged.output;
  const json& again = Adapter(unplugged);
  if (again.is_null()) return;
  EXPECT_EQ(again["link"]["adminUp"], true);
  EXPECT_EQ(again["link"]["carrier"], false);
  EXPECT_EQ(unplugged.report["verdict"], "no link: plug in the cable");
}

// An unprivileged user with no capabilities: the capture cannot open, the
// report names the setcap command for this very executable.
TEST_F(DoctorLabTest, ProcessWithoutTheCaptureRight) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevices();
  // The prefix is not empty, so Doctor also looks for sanitizer options that this user can read.
  DoctorRun run =
      Doctor({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"});
  EXPECT_EQ(run.status, 1) << run.output;
  const json& adapter = Adapter(run);
  if (adapter.is_null()) return;
  // The path is resolved through any symbolic links, so the report has to name the real file and
  // not the path the binary was started by.
  const std::string setcap =
      "setcap cap_net_raw,cap_net_admin+eip " + std::filesystem::canonical(BRENLOW_CLI).string();
  EXPECT_EQ(run.report["captureRight"], "missing");
  EXPECT_EQ(run.report["setcapCommand"], setcap);
  EXPECT_FALSE(adapter["captureOpened"]);
  EXPECT_FALSE(adapter["searched"]);
  EXPECT_EQ(run.report["verdict"], "no capture right: run " + setcap);
}

}  // namespace
}  // namespace brenlow
