// The line's commands on real frames: brenlow-cli on the pc side of a lab
// with three veth pairs (three adapters, three segments), one devsim per
// segment on the devices side. `--adapter all` and the ARP probes run only
// here, where the only adapters are the lab's.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/namespace_lab.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/subprocess.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LabSide;

// The exit statuses the tests below tell apart: 0 when all that was asked for was found or
// verified, 1 when a device is missing or not verified, 2 when the request is refused.
struct Result {
  int status;
  std::string output;  // stdout and stderr
};

class LineLabTest : public testing::LabTest {
 protected:
  int Pairs() const override { return 3; }

  // A devsim on pair `pair`'s devices end.
  void StartDevsim(int pair, const std::vector<std::string>& options) {
    std::vector<std::string> argv{BRENLOW_DEVSIM, "--interface",
                                  lab().Interface(LabSide::kDev, pair)};
    argv.insert(argv.end(), options.begin(), options.end());
    auto devsim = lab().Spawn(LabSide::kDev, argv);
    // Blocks until the simulator reports itself ready, at most 20 s, so that no command searches a
    // segment where nothing answers yet. On failure the helper returns before the push_back, and
    // TearDown has no such process to wait for.
    std::optional<std::string> line = devsim->ReadLine(20s);
    ASSERT_TRUE(line && line->starts_with("ready ")) << "devsim: " << line.value_or("(nothing)");
    devsims_.push_back(std::move(devsim));
  }

  // Stops the simulators before the base class takes the lab down, since they run on its
  // interfaces. Exit status 0 after SIGTERM means each one shut down in order; a crash during the
  // test shows up here.
  void TearDown() override {
    for (auto& devsim : devsims_) {
      devsim->Signal(SIGTERM);
      EXPECT_EQ(devsim->Wait(), 0);
    }
    devsims_.clear();
    testing::LabTest::TearDown();
  }

  Result Cli(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{BRENLOW_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Result result;
    // Both settings folders lie in the scratch directory: the runs of one test share them, and the
    // user's own are left alone.
    result.status = testing::RunCommand(argv, &result.output,
                                        {"XDG_CONFIG_HOME=" + (scratch_.path() / "config").string(),
                                         "XDG_STATE_HOME=" + (scratch_.path() / "state").string()});
    return result;
  }

  // Cuts the JSON out of output in which stderr notes are mixed: from the first opening bracket to
  // the last closing one of its kind. With '[', "adapter x skipped: down\n[{}]\n" gives "[{}]". A
  // note holding such a bracket would break the cut, and output without one makes substr throw.
  static json JsonOf(const std::string& output, char open) {
    return json::parse(output.substr(
        output.find(open), output.rfind(open == '[' ? ']' : '}') - output.find(open) + 1));
  }

  testing::ScratchDirectory scratch_;
  std::vector<std::unique_ptr<testing::Subprocess>> devsims_;
};

TEST_F(LineLabTest, EveryAdapterIsSearchedAndEachDeviceAddressedOnItsOwn) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  // Two cameras behind the first adapter, two behind the second; the third
  // adapter is down.
  StartDevsim(1, {"--count", "2", "--first-ip", "10.83.1.1"});
  // Two processes share the second segment because --ignore-address-change holds for a whole
  // process. Each is given its --first-mac, as the default numbering starts at 02:83:00:00:00:01,
  // already used on the first segment.
  StartDevsim(2, {"--count", "1", "--first-ip", "10.84.1.1", "--first-mac", "02:84:00:00:00:01"});
  StartDevsim(2, {"--count", "1", "--first-ip", "10.84.1.2", "--first-mac", "02:84:00:00:00:02",
                  "--ignore-address-change"});
  ASSERT_EQ(testing::RunCommand({"ip", "link", "set", lab().Interface(LabSide::kPc, 3), "down"}),
            0);
  const std::string first = lab().Interface(LabSide::kPc, 1);
  const std::string second = lab().Interface(LabSide::kPc, 2);

  Result search = Cli({"search", "--adapter", "all", "--expect", "4", "--wait", "10", "--json"});
  ASSERT_EQ(search.status, 0) << search.output;
  EXPECT_NE(search.output.find("adapter " + lab().Interface(LabSide::kPc, 3) + " skipped: down"),
            std::string::npos)
      << search.output;
  // Comparing the whole map by MAC address catches a missing device, an extra one and one listed
  // under the wrong adapter, whatever order they answered in.
  std::map<std::string, std::string> adapterOf;
  for (const json& device : JsonOf(search.output, '[')) {
    adapterOf[device["macAddress"]] = device["adapter"];
    EXPECT_EQ(device["conflicts"], json::array()) << device;
  }
  EXPECT_EQ(adapterOf, (std::map<std::string, std::string>{{"02:83:00:00:00:01", first},
                                                           {"02:83:00:00:00:02", first},
                                                           {"02:84:00:00:00:01", second},
                                                           {"02:84:00:00:00:02", second}}));

  // An expected MAC that never answers.
  std::string macs = (scratch_.path() / "macs.txt").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(macs) << "02:83:00:00:00:01\n02:84:00:00:00:09\n";
  Result incomplete = Cli({"search", "--adapter", "all", "--expect-macs", macs, "--wait", "1.5"});
  EXPECT_EQ(incomplete.status, 1) << incomplete.output;
  EXPECT_NE(incomplete.output.find("missing 02:84:00:00:00:09"), std::string::npos)
      << incomplete.output;

  // set-net goes out on the device's own adapter and is verified there.
  Result setNet =
      Cli({"set-net", "--adapter", "all", "--mac", "02:84:00:00:00:01", "--ip", "10.84.2.1"});
  EXPECT_EQ(setNet.status, 0) << setNet.output;
  EXPECT_NE(setNet.output.find("提交成功,\nverified\n"), std::string::npos) << setNet.output;
  Result ignored = Cli({"set-net", "--adapter", "all", "--mac", "02:84:00:00:00:02", "--ip",
                        "10.84.2.2", "--verify-wait", "1.5"});
  EXPECT_EQ(ignored.status, 1) << ignored.output;
  EXPECT_NE(ignored.output.find("not verified: ip 10.84.1.2 mask 255.255.0.0"), std::string::npos)
      << ignored.output;
}

TEST_F(LineLabTest, AssignSkipsAddressesThatAnswerArpAndVerifiesEachDevice) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  // The delay makes each device answer with its old address for 400 ms after the request, so
  // verification passes only if it keeps searching.
  StartDevsim(1, {"--count", "3", "--first-ip", "10.83.1.1", "--apply-delay-ms", "400"});
  // A host on 10.83.3.2 that is no camera: only ARP finds it.
  ASSERT_TRUE(lab().AddAddress(LabSide::kDev, "10.83.3.2/16"));

  Result dry = Cli(
      {"assign", "--adapter", "all", "--from", "10.83.3.1", "--all", "--dry-run", "--skip-in-use"});
  ASSERT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("10.83.3.2 answers an ARP probe"), std::string::npos) << dry.output;
  EXPECT_NE(dry.output.find("plan\t02:83:00:00:00:01\t10.83.1.1\t10.83.3.1\n"
                            "plan\t02:83:00:00:00:02\t10.83.1.2\t10.83.3.3\n"
                            "plan\t02:83:00:00:00:03\t10.83.1.3\t10.83.3.4\n"),
            std::string::npos)
      << dry.output;
  // The dry run changed nothing.
  Result before = Cli({"search", "--adapter", "all", "--expect", "3", "--json"});
  ASSERT_EQ(before.status, 0) << before.output;
  for (const json& device : JsonOf(before.output, '[')) {
    EXPECT_TRUE(device["ipAddress"].get<std::string>().starts_with("10.83.1.")) << device;
  }

  Result assign = Cli(
      {"assign", "--adapter", "all", "--from", "10.83.3.1", "--all", "--skip-in-use", "--json"});
  ASSERT_EQ(assign.status, 0) << assign.output;
  json results = JsonOf(assign.output, '{')["results"];
  ASSERT_EQ(results.size(), 3u) << assign.output;
  for (const json& r : results) EXPECT_EQ(r["result"], "verified") << r;

  // A range that runs out: refused, nothing sent.
  Result out = Cli({"assign", "--adapter", "all", "--from", "10.83.255.253", "--all"});
  EXPECT_EQ(out.status, 2) << out.output;
  Result after = Cli({"search", "--adapter", "all", "--expect", "3", "--json"});
  // The addresses of the earlier assign are still in place, so not even the two devices that would
  // have fitted were changed.
  for (const json& device : JsonOf(after.output, '[')) {
    EXPECT_TRUE(device["ipAddress"].get<std::string>().starts_with("10.83.3.")) << device;
  }
}

}  // namespace
}  // namespace brenlow
