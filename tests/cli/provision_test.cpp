// provision in-process: plans (every kind of malformed line refused before
// anything is sent), a cart provisioned in parallel on a virtual segment and
// re-run, each fault a unit can show, an address plan, and the dry run.
#include "line/provision.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "control/records.h"
#include "platform/text/fixed_text.h"
#include "tests/cli/cli_fixture.h"

namespace brenlow {
namespace {

using devsim::ComeBack;
using devsim::DeviceConfig;
using devsim::FaultRule;
using devsim::Protocol;
using devsim::ReplyFault;
using nlohmann::json;
using namespace std::chrono_literals;

// --- plans -------------------------------------------------------------------

struct BadPlan {
  const char* name;
  const char* text;
  size_t line;
  // Looked for as a substring of the parser's reason, so a row may give just the part that
  // matters, as ShortMac does by leaving out the address.
  const char* reason;
};

class MalformedPlanTest : public ::testing::TestWithParam<BadPlan> {};

TEST_P(MalformedPlanTest, IsRefusedWithItsLineAndReason) {
  const BadPlan& bad = GetParam();
  ProvisionPlan plan;
  PlanError error;
  EXPECT_FALSE(ParseProvisionPlan(bad.text, plan, error));
  EXPECT_EQ(error.line, bad.line);
  EXPECT_NE(error.reason.find(bad.reason), std::string::npos) << error.reason;
  EXPECT_TRUE(plan.rows.empty());
}

// One character over each limit: 32 against 31 for the serial number, 64 against 63 for the model.
// The rows below keep c_str() pointers into the two plan texts built from these, so those texts
// must be objects that outlive the tests, not temporaries.
const std::string kLongSerial(32, '7');
const std::string kLongModel(64, 'M');
const std::string kSerialTooLong = "mac,serial\n02:83:00:00:00:01," + kLongSerial + "\n";
const std::string kModelTooLong = "mac,model\n02:83:00:00:00:01," + kLongModel + "\n";

INSTANTIATE_TEST_SUITE_P(
    Plans, MalformedPlanTest,
    ::testing::Values(
        BadPlan{"Empty", "", 1, "no header line"},
        BadPlan{"UnknownColumn", "mac,colour\n02:83:00:00:00:01,red\n", 1,
                "unknown column: colour"},
        BadPlan{"ColumnTwice", "mac,serial,mac\n", 1, "column given twice: mac"},
        BadPlan{"NoMacColumn", "serial,model\nSN1,M\n", 1, "no mac column"},
        BadPlan{"HeaderOnly", "mac,serial\n\n", 1, "no unit"},
        BadPlan{"FieldMissing", "mac,serial\n02:83:00:00:00:01,SN1\n02:83:00:00:00:02\n", 3,
                "1 fields, the header has 2"},
        BadPlan{"FieldExtra", "mac\n02:83:00:00:00:01,SN1\n", 2, "2 fields, the header has 1"},
        BadPlan{"BadMac", "mac\n02:83:00:00:00:0g\n", 2, "not a MAC address: 02:83:00:00:00:0g"},
        BadPlan{"ShortMac", "mac\n02:83:00:00:00\n", 2, "not a MAC address"},
        BadPlan{"BadAddress", "mac,ip\n02:83:00:00:00:01,10.1.1.300\n", 2,
                "not a usable IPv4 address: 10.1.1.300"},
        BadPlan{"ZeroAddress", "mac,ip\n02:83:00:00:00:01,0.0.0.0\n", 2, "not a usable IPv4"},
        BadPlan{"DuplicateMac", "mac\n02:83:00:00:00:01\n02-83-00-00-00-01\n", 3, "also on line 2"},
        BadPlan{"DuplicateSerial", "mac,serial\n02:83:00:00:00:01,SN1\n02:83:00:00:00:02,SN1\n", 3,
                "serial number SN1 also on line 2"},
        BadPlan{"DuplicateAddress",
                "mac,ip\n02:83:00:00:00:01,10.83.5.1\n\n02:83:00:00:00:02,10.83.5.1\n", 4,
                "address 10.83.5.1 also on line 2"},
        BadPlan{"UnknownCameraType", "mac,cameraType\n02:83:00:00:00:01,15\n", 2,
                "no such camera type: 15"},
        BadPlan{"SerialTooLong", kSerialTooLong.c_str(), 2, "serial number longer than 31"},
        BadPlan{"ModelTooLong", kModelTooLong.c_str(), 2, "model longer than 63"},
        BadPlan{"OpenQuote", "mac,serial\n02:83:00:00:00:01,\"SN1\n", 2, "quote is not closed"}),
    [](const ::testing::TestParamInfo<BadPlan>& info) { return info.param.name; });

TEST(ProvisionPlanTest, ReadsEveryColumnWithBomCrlfQuotesAndEmptyFields) {
  // The \xBF escape ends before "ip" because i is not a hex digit. A first column starting with a
  // letter from a to f, such as cameraType, would be read into the escape and would need a split
  // literal.
  const std::string text =
      "\xEF\xBB\xBFip,cameraType,mac,serial,model\r\n"
      "10.83.9.1,半球,02:83:00:00:00:0A,\"SN,1\",IPC-A\r\n"
      "\r\n"
      ",3,02-83-00-00-00-0b,,\r\n";
  ProvisionPlan plan;
  PlanError error;
  ASSERT_TRUE(ParseProvisionPlan(text, plan, error)) << error.line << ": " << error.reason;
  // Set for the plan as a whole, although the second unit leaves its serial field empty.
  EXPECT_TRUE(plan.hasSerial);
  ASSERT_EQ(plan.rows.size(), 2u);
  const ProvisionPlanRow& first = plan.rows[0];
  EXPECT_EQ(first.line, 2u);
  EXPECT_EQ(FormatMac(first.mac), "02:83:00:00:00:0a");
  EXPECT_EQ(first.serial.value_or(""), "SN,1");
  EXPECT_EQ(first.model.value_or(""), "IPC-A");
  // A type may be given by name: 半球 reads as 9. The fallback of -1 makes a missing value fail the
  // comparison.
  EXPECT_EQ(first.cameraType.value_or(-1), 9);
  EXPECT_EQ(FormatIpv4(first.ip.value_or(0)), "10.83.9.1");
  const ProvisionPlanRow& second = plan.rows[1];
  EXPECT_EQ(second.line, 4u);
  EXPECT_EQ(FormatMac(second.mac), "02:83:00:00:00:0b");
  // An empty field becomes an absent value, not an empty string or a zero address.
  EXPECT_FALSE(second.serial || second.model || second.ip);
  EXPECT_EQ(second.cameraType.value_or(-1), 3);
}

TEST(ProvisionPlanTest, SerialFromMacIsSnAndTheUpperCaseDigits) {
  // Bytes below 0x10 keep their leading zero: 0x0a gives 0A and 0x00 gives 00. A serial number
  // made this way has 2 + 12 = 14 characters, well under the limit of 31.
  const uint8_t mac[6] = {0x0a, 0x5c, 0xe1, 0x00, 0x1f, 0xab};
  EXPECT_EQ(SerialFromMac(mac), "SN0A5CE1001FAB");
}

// --- runs on a virtual segment --------------------------------------------------

class ProvisionCliTest : public testing::CliTest {
 protected:
  // The last byte sets both addresses: Camera(2) has MAC 02:83:00:00:00:02 and IP Prefix() + "12".
  // The tests build expected MACs from a "0" and a decimal digit, which matches the hexadecimal
  // form for values up to 9.
  static DeviceConfig Camera(uint8_t last, ComeBack comeBack = ComeBack::kAsGiven,
                             std::vector<FaultRule> faults = {}) {
    DeviceConfig config =
        devsim::MakeDevice(Protocol::kCurrent, "cam", {0x02, 0x83, 0, 0, 0, last},
                           Prefix() + std::to_string(10 + last), "255.0.0.0", "127.0.0.254", 60001);
    config.rebootTime = 300ms;
    config.comeBack = comeBack;
    config.faults = std::move(faults);
    return config;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = (scratch_.path() / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a command.
    std::ofstream(path) << text;
    return path;
  }

  // The NDJSON lines of the last run: units by their MAC before, and the summary.
  std::map<std::string, json> Units(json* summary = nullptr) const {
    // Keyed by MAC because units that run in parallel may finish in any order. Two lines with the
    // same MAC would collapse into one entry, so the size of the map counts distinct units, not
    // lines.
    std::map<std::string, json> units;
    for (const std::string& line : OutLines()) {
      json object = json::parse(line);
      if (object.contains("summary")) {
        if (summary) *summary = object["summary"];
        continue;
      }
      units[object["mac"]] = object;
    }
    return units;
  }

  // This is a CLI run of its own and replaces the output of the run before, so read Units() or
  // OutLines() before calling it.
  json Records() {
    EXPECT_EQ(Cli({"records", "--json"}), 0) << Err();
    return json::parse(Out());
  }

  // --ndjson is what lets Units() parse the output; the tests of the text output build their own
  // argument list.
  std::vector<std::string> Base() const {
    return {"provision", "--adapter", kAdapter, "--wait", "0.5", "--come-back", "3", "--ndjson"};
  }
  std::vector<std::string> With(std::vector<std::string> more) const {
    std::vector<std::string> arguments = Base();
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }
};

// Three runs over the same six devices: the first provisions them, the second repeats the same
// arguments and must skip them, the third forces them. The later checks depend on the device state
// and the records the earlier runs left, so the order matters.
TEST_F(ProvisionCliTest, CartInParallelComesBackAsToldAndARerunSkipsIt) {
  std::vector<DeviceConfig> cameras;
  for (uint8_t i = 1; i <= 6; ++i) cameras.push_back(Camera(i));
  StartDevices(std::move(cameras));
  // Six units on four jobs, so units run side by side and some must wait for a free job.
  const std::vector<std::string> arguments =
      With({"--all", "--jobs", "4", "--reboot", "--mac", "auto", "--serial-from", "mac", "--model",
            "IPC-X", "--time", "utc", "--camera-type", "1"});
  ASSERT_EQ(Cli(arguments), 0) << Out() << Err();
  json summary;
  std::map<std::string, json> units = Units(&summary);
  EXPECT_EQ(summary["units"], 6);
  EXPECT_EQ(summary["done"], 6);
  EXPECT_EQ(summary["failed"], 0);
  ASSERT_EQ(units.size(), 6u);
  std::set<std::string> handedOut;
  for (size_t i = 0; i < 6; ++i) {
    devsim::SimulatedDevice& device = Device(i);
    const std::string before = "02:83:00:00:00:0" + std::to_string(i + 1);
    const json& unit = units[before];
    EXPECT_EQ(unit["result"], "done") << unit;
    devsim::DeviceState state = device.State();
    // The device answers with what it was given, and the output says so.
    EXPECT_EQ(FormatMac(state.entry.macAddress), unit["macAfter"]);
    EXPECT_EQ(FormatMac(device.Mac().data()), unit["macAfter"]);
    // The serial number comes from the MAC the unit had before, not from the one --mac auto gives
    // it: device 0 gets SN028300000001.
    EXPECT_EQ(state.serialNumber, "SN02830000000" + std::to_string(i + 1));
    EXPECT_EQ(unit["serial"], state.serialNumber);
    EXPECT_EQ(state.model, "IPC-X");
    EXPECT_EQ(state.reboots, 1u);
    EXPECT_EQ(state.SensorMarker(), "ov2710");
    EXPECT_TRUE(std::string(unit["macAfter"]).starts_with("0a:5c:e1:00:00:0")) << unit;
    handedOut.insert(unit["macAfter"]);
  }
  // The set drops duplicates, so six entries mean that no two jobs handed out the same address.
  EXPECT_EQ(handedOut.size(), 6u);

  // One production run per unit, with its come-back check.
  json records = Records();
  ASSERT_EQ(records.size(), 6u);
  for (const json& record : records) {
    EXPECT_EQ(record["frontEnd"], "provision");
    EXPECT_EQ(record["result"], "ok") << record;
    std::vector<std::string> names;
    for (const json& step : record["steps"]) names.push_back(step["name"]);
    EXPECT_EQ(names.back(), "come-back");
  }

  // Again: every unit is done before; nothing is sent to any of them.
  for (size_t i = 0; i < 6; ++i) Device(i).ClearLog();
  // A run that skips its units counts as a success and exits with 0.
  ASSERT_EQ(Cli(arguments), 0) << Out() << Err();
  units = Units(&summary);
  EXPECT_EQ(summary["skipped"], 6);
  for (const auto& [mac, unit] : units) EXPECT_EQ(unit["result"], "skipped") << unit;
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(Device(i).Requests().empty());
  // A skipped unit adds no record, so the count stays at the six of the first run.
  EXPECT_EQ(Records().size(), 6u);

  // --force provisions them again, each with a new address.
  ASSERT_EQ(Cli(With({"--all", "--reboot", "--mac", "auto", "--force"})), 0) << Out() << Err();
  // The devices now answer with the addresses of the first run, so those are the keys here. Each
  // macAfter must lie outside that set: an address once handed out is not given again.
  units = Units(&summary);
  EXPECT_EQ(summary["done"], 6);
  for (const auto& [mac, unit] : units) EXPECT_EQ(handedOut.count(unit["macAfter"]), 0u) << unit;
}

struct FaultCase {
  const char* name;
  ComeBack comeBack;
  std::vector<FaultRule> faults;
  const char* step;     // empty: done
  const char* message;  // part of the failure message
};

TEST_F(ProvisionCliTest, EachFaultFailsItsUnitAtItsStepAndTheOthersAreDone) {
  // The position of a row fixes its device: row i is camera i + 1. The message expected in the
  // fourth row ends in 04 for that reason, so a row inserted above it changes that text as well.
  const std::vector<FaultCase> cases{
      {"good", ComeBack::kAsGiven, {}, "", ""},
      {"refuses the MAC",
       ComeBack::kAsGiven,
       {FaultRule{kCmdSetMac, ReplyFault::kStatusWord, 0, {}}},
       "mac",
       "初始化mac失败"},
      {"never comes back", ComeBack::kNever, {}, "come-back", "no answer with 0a:5c:e1:"},
      {"comes back with its old MAC",
       ComeBack::kOldMac,
       {},
       "come-back",
       "came back with its old MAC 02:83:00:00:00:04"},
      // Longer than the reply wait (2 s here): the step fails by time-out.
      {"slow model step",
       ComeBack::kAsGiven,
       {FaultRule{kCmdSetModel, ReplyFault::kDelay, 0, 2500ms}},
       "model",
       "设置型号失败!"},
      // A slow step within the reply wait only delays its unit.
      {"slow clock step",
       ComeBack::kAsGiven,
       {FaultRule{kCmdSetTime, ReplyFault::kDelay, 0, 300ms}},
       "",
       ""},
      {"good too", ComeBack::kAsGiven, {}, "", ""},
  };
  std::vector<DeviceConfig> cameras;
  for (size_t i = 0; i < cases.size(); ++i) {
    cameras.push_back(Camera(static_cast<uint8_t>(i + 1), cases[i].comeBack, cases[i].faults));
  }
  StartDevices(std::move(cameras));
  // Eight jobs for seven units, so no unit has to wait behind a slow one. A failed unit makes the
  // exit code 1 even though others are done.
  EXPECT_EQ(Cli(With({"--all", "--jobs", "8", "--reboot", "--mac", "auto", "--serial-from", "mac",
                      "--model", "IPC-Y", "--time", "local"})),
            1)
      << Out() << Err();
  json summary;
  std::map<std::string, json> units = Units(&summary);
  size_t failed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& unit = units["02:83:00:00:00:0" + std::to_string(i + 1)];
    if (std::string(cases[i].step).empty()) {
      EXPECT_EQ(unit["result"], "done") << unit;
      continue;
    }
    ++failed;
    EXPECT_EQ(unit["result"], "failed") << unit;
    EXPECT_EQ(unit["step"], cases[i].step) << unit;
    EXPECT_NE(std::string(unit["message"]).find(cases[i].message), std::string::npos) << unit;
  }
  // Both numbers follow from the table: four rows name a step and three do not, which gives 4
  // failed and 3 done. A new row needs no change here.
  EXPECT_EQ(summary["failed"], failed);
  EXPECT_EQ(summary["done"], cases.size() - failed);
  // The records agree with the summary.
  size_t ok = 0;
  for (const json& record : Records()) ok += record["result"] == "ok" ? 1 : 0;
  EXPECT_EQ(ok, cases.size() - failed);
}

TEST_F(ProvisionCliTest, PlanGivesAddressesSerialsAndTypesInTextOutput) {
  // Camera 3 runs but is not in the plan, and the plan names a unit 09 that does not run. The
  // summary still says 3 units because it counts plan rows, not devices found.
  StartDevices({Camera(1), Camera(2), Camera(3)});
  const std::string newIp = Prefix() + "101";
  const std::string plan =
      WriteFile("plan.csv", "mac,serial,ip,cameraType\n02:83:00:00:00:01,A-001," + newIp +
                                ",5\n02:83:00:00:00:02,A-002,,\n02:83:00:00:00:09,A-009,,\n");
  std::vector<std::string> arguments{"provision",   "--adapter", kAdapter,  "--plan",
                                     plan,          "--wait",    "0.5",     "--reboot",
                                     "--come-back", "5",         "--model", "M1"};
  EXPECT_EQ(Cli(arguments), 1) << Out() << Err();
  std::vector<std::string> lines = OutLines();
  ASSERT_EQ(lines.size(), 4u) << Out();
  // Compared as a set because the order of the unit lines is not part of the test. The last line
  // is the summary and is left out; the size check above makes end() - 1 valid.
  std::set<std::string> unitLines(lines.begin(), lines.end() - 1);
  // The columns are MAC before, serial number, MAC after, IP address and result. Without --mac the
  // two MACs are equal.
  EXPECT_EQ(unitLines.count("02:83:00:00:00:01\tA-001\t02:83:00:00:00:01\t" + newIp + "\tdone"), 1u)
      << Out();
  // Its address field in the plan is empty, so the unit keeps the address from Camera(2), 10 + 2 =
  // 12.
  EXPECT_EQ(
      unitLines.count("02:83:00:00:00:02\tA-002\t02:83:00:00:00:02\t" + Prefix() + "12\tdone"), 1u)
      << Out();
  // A unit that was not found has no MAC after and no address, so two columns stay empty.
  EXPECT_EQ(unitLines.count("02:83:00:00:00:09\tA-009\t\t\tfailed: search: not found"), 1u)
      << Out();
  EXPECT_TRUE(lines.back().starts_with("summary: units 3, done 2, failed 1, skipped 0")) << Out();
  EXPECT_EQ(Device(0).State().IpAddress(), newIp);
  EXPECT_EQ(Device(0).State().serialNumber, "A-001");
  EXPECT_EQ(Device(1).State().serialNumber, "A-002");
  EXPECT_EQ(Device(0).State().SensorMarker(), "ov2710");  // 后焦
  EXPECT_EQ(Device(1).State().SensorMarker(), "");        // no camera type asked for
  // Without --mac auto no address is handed out.
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "mac_set.ini"));

  json records = Records();
  // The unit that was not found leaves no record, hence two and not three.
  ASSERT_EQ(records.size(), 2u);
  for (const json& record : records) {
    std::vector<std::string> names;
    for (const json& step : record["steps"]) names.push_back(step["name"]);
    // The unit that was given an address changed it first.
    const bool moved = record["macBefore"] == "02:83:00:00:00:01";
    // Compares two truth values, so it checks both ways: the moved unit must start with the
    // address step and the other must not.
    EXPECT_EQ(names.front() == "address", moved) << record;
    EXPECT_EQ(names.back(), "come-back") << record;
    EXPECT_EQ(record["result"], "ok") << record;
  }

  // The re-run of the same plan skips the two done by their serial numbers.
  EXPECT_EQ(Cli(arguments), 1);
  lines = OutLines();
  EXPECT_TRUE(lines.back().starts_with("summary: units 3, done 0, failed 1, skipped 2")) << Out();
}

TEST_F(ProvisionCliTest, MalformedPlanAndBadFlagsSendNothing) {
  StartDevices({Camera(1), Camera(2)});
  const std::string plan =
      WriteFile("plan.csv", "mac,serial\n02:83:00:00:00:01,S1\n02:83:00:00:00:01,S2\n");
  // Exit code 2 means the input was refused before the run, unlike 1 for a run in which a unit
  // failed.
  EXPECT_EQ(Cli({"provision", "--adapter", kAdapter, "--plan", plan, "--reboot"}), 2);
  EXPECT_NE(Err().find(plan + ":3: MAC 02:83:00:00:00:01 also on line 2"), std::string::npos)
      << Err();
  EXPECT_EQ(Cli({"provision", "--adapter", kAdapter, "--all", "--jobs", "0"}), 2);
  EXPECT_EQ(Cli({"provision", "--adapter", kAdapter, "--all", "--camera-type", "99"}), 2);
  // --all brings no plan to take serial numbers from.
  EXPECT_EQ(Cli({"provision", "--adapter", kAdapter, "--all", "--serial-from", "plan"}), 2);
  // Neither --all nor --plan says which units to provision.
  EXPECT_EQ(Cli({"provision", "--adapter", kAdapter}), 2);
  // Read after the last of the five refused calls, so it covers them together.
  EXPECT_EQ(DeviceTraffic(), 0u);
}

TEST_F(ProvisionCliTest, DryRunPrintsEachUnitAndSendsNoCommand) {
  StartDevices({Camera(1), Camera(2)});
  const std::string plan =
      WriteFile("plan.csv", "mac,ip\n02:83:00:00:00:02," + Prefix() + "99\n02:83:00:00:00:07,\n");
  // A dry run exits with 0 even though unit 07 is not found.
  ASSERT_EQ(Cli({"provision", "--adapter", kAdapter, "--plan", plan, "--wait", "0.3", "--reboot",
                 "--mac", "auto", "--serial-from", "mac", "--dry-run"}),
            0)
      << Err();
  std::vector<std::string> lines = OutLines();
  // One line per plan row and no summary line. The rows are then checked by index, in plan order.
  ASSERT_EQ(lines.size(), 2u) << Out();
  EXPECT_EQ(lines[0],
            "02:83:00:00:00:02\tSN028300000002\tfound\taddress,login,serial,mac,reboot,come-back");
  // This row gives no IP address, so its steps start with login instead of address.
  EXPECT_EQ(lines[1],
            "02:83:00:00:00:07\tSN028300000007\tnot found\tlogin,serial,mac,reboot,come-back");
  // The found and not found results come from the search; the command log of each device must
  // still be empty.
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(Device(i).Requests().empty());
  EXPECT_EQ(Device(1).State().IpAddress(), Prefix() + "12");
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "mac_set.ini"));
}

}  // namespace
}  // namespace brenlow
