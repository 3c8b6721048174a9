// provision on real frames: brenlow-cli on the pc side of the lab, devsim
// on the devices side. A run is killed (SIGKILL) while units are on the
// wire; the re-run completes the cart with no MAC address handed out twice
// and no unit provisioned twice.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

constexpr int kUnits = 16;

class ProvisionLabTest : public testing::LabTest {
 protected:
  void TearDown() override {
    if (devsim_) {
      devsim_->Signal(SIGTERM);
      EXPECT_EQ(devsim_->Wait(), 0);
    }
    testing::LabTest::TearDown();
  }

  void StartDevsim() {
    ASSERT_EQ(
        lab().Exec(LabSide::kDev, {"ip", "route", "add", "local", "10.83.1.0/24", "dev", "lo"}), 0);
    devsim_ = lab().Spawn(
        LabSide::kDev, {BRENLOW_DEVSIM, "--interface", lab().Interface(LabSide::kDev), "--count",
                        std::to_string(kUnits), "--first-ip", "10.83.1.1", "--reboot-ms", "1500"});
    std::optional<std::string> line = devsim_->ReadLine(20s);
    ASSERT_TRUE(line && line->starts_with("ready ")) << "devsim: " << line.value_or("(nothing)");
  }

  std::vector<std::string> Environment() const {
    return {"XDG_CONFIG_HOME=" + (scratch_.path() / "config").string(),
            "XDG_STATE_HOME=" + (scratch_.path() / "state").string()};
  }

  std::vector<std::string> Command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{BRENLOW_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"--ledger", "sqlite:" + (scratch_.path() / "ledger.sqlite").string()});
    return argv;
  }

  std::vector<std::string> Provision() {
    return Command({"provision",
                    "--adapter",
                    lab().Interface(LabSide::kPc),
                    "--all",
                    "--jobs",
                    "4",
                    "--reboot",
                    "--mac",
                    "auto",
                    "--serial-from",
                    "mac",
                    "--come-back",
                    "20",
                    "--wait",
                    "2",
                    "--ndjson",
                    "--counter-file",
                    counterFile_,
                    "--station",
                    "lab"});
  }

  testing::ScratchDirectory scratch_;
  std::string counterFile_ = (scratch_.path() / "mac_set.ini").string();
  std::unique_ptr<testing::Subprocess> devsim_;
};

TEST_F(ProvisionLabTest, KilledRunIsCompletedByTheRerunWithNoMacOrUnitTwice) {
  BRENLOW_RUN_IN_PC_NAMESPACE();
  StartDevsim();
  std::ofstream(counterFile_) << "[number]\nipc=0\n";

  {
    testing::Subprocess first(Provision(), Environment());
    ASSERT_TRUE(first.Started());
    // Killed after three units ended, with others somewhere on the wire.
    size_t ended = 0;
    while (ended < 3) {
      std::optional<std::string> line = first.ReadLine(60s);
      ASSERT_TRUE(line) << "the first run printed no unit";
      if (line->starts_with("{\"mac\"")) ++ended;
    }
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  // The rerun's cart is what its search finds: the units the kill left
  // rebooting are waited for first, so that none is missed on a slow
  // machine.
  std::string back;
  ASSERT_EQ(testing::RunCommand({BRENLOW_CLI, "search", "--adapter", lab().Interface(LabSide::kPc),
                                 "--expect", std::to_string(kUnits), "--wait", "30"},
                                &back, Environment()),
            0)
      << back;

  std::string output;
  ASSERT_EQ(testing::RunCommand(Provision(), &output, Environment()), 0) << output;
  EXPECT_NE(output.find("\"failed\":0"), std::string::npos) << output;

  // Every unit has exactly one done provision, with the serial number of
  // its first MAC address, and every address was handed out once.
  std::string recordsText;
  ASSERT_EQ(testing::RunCommand(Command({"records", "--json"}), &recordsText, Environment()), 0);
  json records = json::parse(recordsText.substr(recordsText.find('[')));
  std::multiset<std::string> doneSerials;
  std::multiset<std::string> doneMacs;
  std::multiset<std::string> allocated;
  for (const json& record : records) {
    for (const json& step : record["steps"]) {
      if (step["name"] == "mac-allocate" && step["result"] == "ok") allocated.insert(step["value"]);
    }
    // A run cut short by the kill has no end: its result is null.
    if (!record["result"].is_string() || record["result"] != "ok") continue;
    doneSerials.insert(record["serial"]);
    doneMacs.insert(record["macAfter"]);
  }
  std::multiset<std::string> expected;
  for (int i = 1; i <= kUnits; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "SN0283000000%02X", i);
    expected.insert(serial);
  }
  EXPECT_EQ(doneSerials, expected);
  EXPECT_EQ(std::set<std::string>(doneMacs.begin(), doneMacs.end()).size(),
            static_cast<size_t>(kUnits));
  EXPECT_EQ(std::set<std::string>(allocated.begin(), allocated.end()).size(), allocated.size());

  // A third run finds everything done.
  output.clear();
  ASSERT_EQ(testing::RunCommand(Provision(), &output, Environment()), 0) << output;
  EXPECT_NE(output.find("\"skipped\":" + std::to_string(kUnits)), std::string::npos) << output;
}

}  // namespace
}  // namespace brenlow
