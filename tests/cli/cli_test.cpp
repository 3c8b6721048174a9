// brenlow-cli's commands against the in-process simulator: what each
// command prints, what reaches the devices, and the exit codes (info, init
// and lens in device_commands_test.cpp).
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_support.h"
#include "cli/usage_errors.h"
#include "control/records.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"
#include "tests/cli/cli_fixture.h"
#include "tests/cli/three_devices.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using devsim::Protocol;
using nlohmann::json;
using testing::ThreeDevices;

using CliTest = testing::CliTest;

// --- search --------------------------------------------------------------------

struct SearchCase {
  // Also becomes the suffix of the test's name below, so it may hold only letters, digits and
  // underscores.
  const char* protocol;
  // Must stand in ascending text order, because the test sorts the addresses it finds before
  // comparing; digits come before letters, so an ending of 02 goes before 0a.
  std::vector<std::string> macs;  // in the order listed
};

class CliSearchTest : public CliTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(CliSearchTest, JsonListsTheDevicesOfTheProtocol) {
  StartDevices(ThreeDevices());
  const SearchCase& c = GetParam();
  ASSERT_EQ(
      Cli({"search", "--adapter", kAdapter, "--protocol", c.protocol, "--wait", "1", "--json"}), 0)
      << Err();
  json devices = json::parse(Out());
  ASSERT_EQ(devices.size(), c.macs.size()) << Out();
  std::vector<std::string> macs;
  for (const json& d : devices) macs.push_back(d["macAddress"]);
  std::sort(macs.begin(), macs.end());  // legacy replies wait for their lookup: order may vary
  EXPECT_EQ(macs, c.macs);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, CliSearchTest,
    ::testing::Values(SearchCase{"both",
                                 {"02:83:00:00:00:01", "02:83:00:00:00:02", "02:83:00:00:00:0a"}},
                      SearchCase{"current", {"02:83:00:00:00:01", "02:83:00:00:00:02"}},
                      SearchCase{"legacy", {"02:83:00:00:00:0a"}}),
    [](const auto& info) { return std::string(info.param.protocol); });

TEST_F(CliTest, SearchJsonGivesEveryFieldAndTheProtocolOfTheReply) {
  StartDevices(ThreeDevices());
  ASSERT_EQ(Cli({"search", "--adapter", "0", "--wait", "1", "--json"}), 0) << Err();
  const std::string p = Prefix();
  json devices = json::parse(Out());
  ASSERT_EQ(devices.size(), 3u);
  std::map<std::string, json> byMac;
  for (const json& d : devices) byMac[d["macAddress"]] = d;

  json camera = byMac["02:83:00:00:00:01"];
  // Compares whole objects, so a missing, extra or changed key fails; the order of keys does not
  // matter here, which is why it is checked separately below.
  EXPECT_EQ(
      camera,
      json::parse(R"({"label":"IP摄像机","deviceName":"前门摄像机","ipAddress":")" + p +
                  R"(1","subnetMask":"255.0.0.0","gateway":")" + p + R"(254","dnsServer":")" + p +
                  R"(253","macAddress":"02:83:00:00:00:01","versionText":"V5,1",)"
                  R"("deviceType":60001,"protocol":"current","adapter":"pc0","conflicts":[]})"));
  // Keys in this order, as scripts read them.
  std::vector<std::string> keys;
  // nlohmann::json sorts the keys of an object, while ordered_json keeps them as they stand in the
  // text, so only the latter can show the order printed.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(Out());
  for (const auto& item : ordered[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "deviceName", "ipAddress", "subnetMask",
                                            "gateway", "dnsServer", "macAddress", "versionText",
                                            "deviceType", "protocol", "adapter", "conflicts"}));
  // A current-protocol device named "unknown" is still current.
  EXPECT_EQ(byMac["02:83:00:00:00:02"]["deviceName"], "unknown");
  // The name alone cannot decide the protocol: this device and the legacy one below both report
  // "unknown", yet they must be told apart.
  EXPECT_EQ(byMac["02:83:00:00:00:02"]["protocol"], "current");
  EXPECT_EQ(byMac["02:83:00:00:00:02"]["label"], "NVR");
  json legacy = byMac["02:83:00:00:00:0a"];
  EXPECT_EQ(legacy["protocol"], "legacy");
  EXPECT_EQ(legacy["deviceName"], "unknown");
  EXPECT_EQ(legacy["gateway"], p + "252") << "read over the legacy device's control connection";
}

// Legacy devices whose control port never answers (or is closed) are all
// listed: their lookups run side by side off the capture thread, the search
// waits for those already started, and stderr says why each gateway is empty.
TEST_F(CliTest, SearchListsLegacyDevicesWhoseLookupsFail) {
  const std::string p = Prefix();
  std::vector<DeviceConfig> devices;
  // These three leave every command unanswered, while the fourth has no open control port: two
  // different ways for a lookup to fail, and both must leave the device in the list.
  for (uint8_t i = 0; i < 3; ++i) {
    DeviceConfig silent =
        devsim::MakeDevice(Protocol::kLegacy, "old", {0x02, 0x83, 0, 0, 1, i},
                           p + std::to_string(20 + i), "255.0.0.0", p + "252", 60500);
    silent.faults.push_back({devsim::kAnyCommand, devsim::ReplyFault::kSilent});
    devices.push_back(silent);
  }
  DeviceConfig closed = devsim::MakeDevice(Protocol::kLegacy, "old", {0x02, 0x83, 0, 0, 1, 9},
                                           p + "29", "255.0.0.0", p + "252", 60500);
  closed.listen = false;
  devices.push_back(closed);
  StartDevices(devices);
  // The wait of 0.2 s covers the search itself; lookups started in that time are still waited for,
  // so all four reasons are on stderr when the command returns.
  ASSERT_EQ(
      Cli({"search", "--adapter", kAdapter, "--protocol", "legacy", "--wait", "0.2", "--json"}), 0)
      << Err();
  json found = json::parse(Out());
  ASSERT_EQ(found.size(), 4u) << Out();
  for (const json& device : found) EXPECT_EQ(device["gateway"], "");
  for (const char* mac :
       {"02:83:00:00:01:00", "02:83:00:00:01:01", "02:83:00:00:01:02", "02:83:00:00:01:09"}) {
    EXPECT_NE(Err().find(std::string("gateway of ") + mac), std::string::npos) << Err();
  }
  EXPECT_NE(Err().find("not read: no login on " + p + "29:5198"), std::string::npos) << Err();
}

TEST_F(CliTest, GatewayLookupsCanBeTurnedOffByFlagOrSetting) {
  StartDevices(ThreeDevices());
  ASSERT_EQ(Cli({"search", "--adapter", kAdapter, "--protocol", "legacy", "--wait", "0.5",
                 "--no-gateway-lookup", "--json"}),
            0)
      << Err();
  json found = json::parse(Out());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["gateway"], "");
  EXPECT_EQ(Err(), "");  // turned off on purpose: nothing to explain
  // Device(2) is the legacy device, and its list of requests would hold the login that a lookup
  // begins with.
  EXPECT_TRUE(Device(2).Requests().empty()) << "no login may leave the station";

  // Stored in the settings that the fixture keeps for the whole test, so the following runs obey
  // it without a flag.
  ASSERT_EQ(Cli({"config", "--gateway-lookup", "off", "--show"}), 0) << Err();
  EXPECT_NE(Out().find("gatewayLookup: off"), std::string::npos) << Out();
  ASSERT_EQ(
      Cli({"search", "--adapter", kAdapter, "--protocol", "legacy", "--wait", "0.5", "--json"}), 0);
  EXPECT_TRUE(Device(2).Requests().empty());

  ASSERT_EQ(Cli({"config", "--gateway-lookup", "on"}), 0) << Err();
  ASSERT_EQ(
      Cli({"search", "--adapter", kAdapter, "--protocol", "legacy", "--wait", "0.5", "--json"}), 0);
  // The counter-check: with the setting back on, the gateway appears and requests arrive, so the
  // empty lists above came from the switch and not from a device out of reach.
  EXPECT_EQ(json::parse(Out())[0]["gateway"], Prefix() + "252");
  EXPECT_FALSE(Device(2).Requests().empty());
}

TEST_F(CliTest, SearchTextAndCsvShowTheListColumns) {
  // One device, so that the output can be compared as a whole without depending on the order of
  // replies.
  StartDevices({ThreeDevices()[0]});
  const std::string p = Prefix();
  ASSERT_EQ(Cli({"search", "--adapter", kAdapter, "--protocol", "current", "--wait", "0.5"}), 0)
      << Err();
  // Six columns, parted by tabs; the comma in V5,1 needs no quotes here, while the CSV form below
  // puts them around it.
  EXPECT_EQ(Out(), "IP摄像机\t" + p + "1\t255.0.0.0\t" + p + "254\t02:83:00:00:00:01\tV5,1\n");

  ASSERT_EQ(
      Cli({"search", "--adapter", kAdapter, "--protocol", "current", "--wait", "0.5", "--csv"}), 0);
  // All twelve fields have a column, and the line ends in a comma because the last one, conflicts,
  // is empty.
  EXPECT_EQ(Out(),
            "label,deviceName,ipAddress,subnetMask,gateway,dnsServer,macAddress,versionText,"
            "deviceType,protocol,"
            "adapter,conflicts\n"
            "IP摄像机,前门摄像机," +
                p + "1,255.0.0.0," + p + "254," + p +
                "253,02:83:00:00:00:01,\"V5,1\",60001,current,pc0,\n");
}

TEST_F(CliTest, AdaptersShowTheComboText) {
  ASSERT_EQ(Cli({"adapters"}), 0);
  // The text is the caption and, in brackets, the detail that the fixture's SetUp gives the PC
  // port. No devices are started, so Device() and DeviceTraffic(), which use the simulator, cannot
  // be called in this test.
  EXPECT_EQ(Out(), "0\tpc0(127.0.0.1)\t02:00:00:00:00:01\n");
  ASSERT_EQ(Cli({"adapters", "--json"}), 0);
  // The raw string needs the delimiter j: its text contains a closing bracket followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(
      json::parse(Out()),
      json::parse(
          R"j([{"index":0,"name":"pc0","text":"pc0(127.0.0.1)","macAddress":"02:00:00:00:00:01"}])j"));
}

// --- set-net and change-ip ----------------------------------------------------

TEST_F(CliTest, SetNetSendsTheTypedFieldsAndKeepsTheOthers) {
  StartDevices(ThreeDevices());
  const std::string p = Prefix();
  // Only the address and the gateway are typed. The mask and DNS server have to keep the values
  // the device already had; if blanks were sent in their place, the last two checks would fail.
  ASSERT_EQ(Cli({"set-net", "--adapter", kAdapter, "--mac", "02:83:00:00:00:01", "--ip",
                 "10.83.0.200", "--gateway", p + "1"}),
            0)
      << Err();
  EXPECT_EQ(Out(), "提交成功,\nverified\n")
      << "the device was searched for until it reported the change";
  DeviceEntry entry = Device(0).State().entry;
  EXPECT_EQ(ReadText(entry.netParams.ipAddress), "10.83.0.200");
  EXPECT_EQ(ReadText(entry.netParams.gateway), p + "1");
  EXPECT_EQ(ReadText(entry.netParams.subnetMask), "255.0.0.0");
  EXPECT_EQ(ReadText(entry.netParams.dnsServer), p + "253");
}

TEST_F(CliTest, ChangeIpSendsANewAddressAndRefusesAnUnchangedOne) {
  StartDevices(ThreeDevices());
  const std::string p = Prefix();
  // Unchanged: the values the dialog shows, typed or left alone.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--mask", "255.0.0.0"}}) {
    // This spelling with dashes and a capital A must find the same device as 02:83:00:00:00:0a.
    std::vector<std::string> arguments{"change-ip", "--adapter", kAdapter, "--mac",
                                       "02-83-00-00-00-0A"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // Exit code 1, not 2: the command line is valid, and only a comparison with the device's
    // reported values shows that nothing would change.
    EXPECT_EQ(Cli(arguments), 1);
    EXPECT_EQ(Out(), "请修改后再提交!\n");
  }

  ASSERT_EQ(Cli({"change-ip", "--adapter", kAdapter, "--mac", "02:83:00:00:00:0a", "--mask",
                 "255.255.0.0"}),
            0)
      << Err();
  EXPECT_EQ(Out(), "提交成功!\nverified\n");
  // Counts the change-ip requests by their length of 1024 bytes, which keeps the search probes the
  // device also receives out of the number.
  auto changeIpFrames = [&] {
    size_t count = 0;
    for (const devsim::ReceivedFrame& frame : Device(2).Frames())
      count += frame.bytes.size() == 1024;
    return count;
  };
  ASSERT_TRUE(testing::WaitFor(
      [&] { return ReadText(Device(2).State().LegacyInfo().subnetMask) == "255.255.0.0"; }));
  EXPECT_EQ(changeIpFrames(), 1u) << "the refused runs sent nothing";
  EXPECT_EQ(Device(2).State().IpAddress(), p + "3");
}

// Device texts holding control characters cannot forge columns or rows of
// the tab-separated output; JSON carries them as they are.
TEST_F(CliTest, TextOutputEscapesControlCharactersOfDeviceTexts) {
  std::vector<DeviceConfig> devices = ThreeDevices();
  // The device's text is stored in GBK, so the UTF-8 literal is converted first; the commands have
  // to print it as UTF-8 again.
  WriteText(devices[0].entry.versionText, *Utf8ToGbk("V1\tIP摄像机\n10.0.0.1\r\x01\\"));
  WriteText(devices[0].entry.netParams.gateway, std::string("a\x1b[2Jb\x7f"));
  StartDevices(devices);
  ASSERT_EQ(Cli({"search", "--adapter", kAdapter, "--protocol", "current", "--wait", "1"}), 0)
      << Err();
  // Two current devices give two lines. An unescaped line feed in the version text would make a
  // third.
  ASSERT_EQ(OutLines().size(), 2u) << Out();
  std::string line =
      OutLines()[0].find("02:83:00:00:00:01") != std::string::npos ? OutLines()[0] : OutLines()[1];
  // Tab, line feed and carriage return become \t, \n and \r, other controls become \x and two hex
  // digits (0x1b gives \x1b), and a backslash is doubled, so that a device's own backslash cannot
  // be mistaken for an escape.
  EXPECT_EQ(line, "IP摄像机\t" + Prefix() +
                      "1\t255.0.0.0\ta\\x1b[2Jb\\x7f\t02:83:00:00:00:01\t"
                      "V1\\tIP摄像机\\n10.0.0.1\\r\\x01\\\\");
  ASSERT_EQ(
      Cli({"search", "--adapter", kAdapter, "--protocol", "current", "--wait", "1", "--json"}), 0);
  // Without this flag the loop would pass silently if the device were not in the list.
  bool found = false;
  for (const json& d : json::parse(Out())) {
    if (d["macAddress"] == "02:83:00:00:00:01") {
      found = true;
      EXPECT_EQ(d["versionText"], "V1\tIP摄像机\n10.0.0.1\r\x01\\");
    }
  }
  EXPECT_TRUE(found) << Out();
}

TEST(EscapeTextFieldTest, EscapesControlsAndKeepsTheRest) {
  // The text with a zero byte is given its length, since a string made from the literal alone
  // would stop at that byte and leave the case empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"V5.1.0 (build 7)", "V5.1.0 (build 7)"},
      {"前门摄像机", "前门摄像机"},
      {"a\tb", "a\\tb"},
      {"a\nb\r", "a\\nb\\r"},
      {std::string("\x00\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"C:\\dir", "C:\\\\dir"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(cli::EscapeTextField(text), escaped) << text;
}

// --password-stdin on a terminal: the echo is off while the line is read
// (what is typed never shows) and back on afterwards.
TEST(PasswordTerminalTest, ReadsWithoutEchoAndRestoresTheTerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string line;
  bool read = false;
  std::thread reader([&] { read = cli::ReadLineWithoutEcho(slave, line); });
  // Typing has to wait until the reader has turned the echo off; characters written earlier would
  // be echoed by the terminal and turn up in the text read back below.
  ASSERT_TRUE(testing::WaitFor([&] {
    termios now{};
    return ::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO);
  }));
  const std::string typed = "s3cret-pw\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // The reader thread writes its result and the line without a lock, so they may be looked at only
  // after the join.
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(line, "s3cret-pw");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  // What the terminal showed: the line end only.
  std::string shown;
  char buffer[256];
  for (;;) {
    // A plain read would block once the output is used up, because the slave side is still open;
    // after 200 ms with nothing to read the loop ends.
    pollfd entry{master, POLLIN, 0};
    if (::poll(&entry, 1, 200) <= 0) break;
    ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    shown.append(buffer, static_cast<size_t>(got));
  }
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_FALSE(cli::ReadLineWithoutEcho(-1, line));
  ::close(master);
  ::close(slave);
}

// --- exit codes -----------------------------------------------------------------

TEST_F(CliTest, DeviceNotFoundIsExitOne) {
  StartDevices(ThreeDevices());
  // No such MAC; and the legacy device does not answer the current-protocol search.
  for (const char* mac : {"02:83:00:00:00:99", "02:83:00:00:00:0a"}) {
    EXPECT_EQ(
        Cli({"set-net", "--adapter", kAdapter, "--mac", mac, "--ip", "10.0.0.9", "--wait", "0.3"}),
        1);
    EXPECT_NE(Err().find("answered within 0.3 s"), std::string::npos) << Err();
    EXPECT_EQ(Out(), "");
  }
  // No device has this address, so the login fails. This text goes to stdout, while the search
  // that found no device above left stdout empty and wrote to stderr.
  EXPECT_EQ(Cli({"info", "--ip", Prefix() + "99"}), 1);
  EXPECT_EQ(Out(), "登录失败!\n");
}

TEST_F(CliTest, BadInputIsExitTwoAndSendsNothing) {
  StartDevices(ThreeDevices());
  // The address of a running device: the commands could reach it, so a request sent in spite of
  // the bad argument would be counted at the end.
  const std::string ip = Prefix() + "1";
  // Texts of 64 characters for the model and of 32 for the user name and the serial number must
  // already be refused, so the longest that fit have at most 63 and 31.
  const std::string tooLong(64, 'M');
  const std::vector<std::vector<std::string>> cases{
      {"search", "--adapter", "eth9"},
      {"search", "--adapter", "pc0", "--protocol", "all"},
      {"search", "--adapter", "pc0", "--wait", "-1"},
      {"search", "--adapter", "pc0", "--json", "--csv"},
      {"set-net", "--adapter", "pc0", "--mac", "02:83:00:00:00", "--ip", "10.0.0.1"},
      {"set-net", "--adapter", "pc0", "--mac", "02:83:00:00:00:01", "--ip", "10.0.0.256"},
      {"set-net", "--adapter", "pc0", "--mac", "02:83:00:00:00:01", "--dns", "10.0.0"},
      {"change-ip", "--adapter", "pc0", "--mac", "02:83:00:00:00:0g", "--ip", "10.0.0.1"},
      {"info", "--ip", "localhost"},
      {"info", "--ip", ip, "--port", "70000"},
      {"info", "--ip", ip, "--user", std::string(32, 'u')},
      {"init", "--ip", ip, "--camera-type", "15"},
      {"init", "--ip", ip, "--camera-type", "球机+雨刷"},
      {"init", "--ip", ip, "--model", tooLong},
      {"init", "--ip", ip, "--serial", std::string(32, 'S')},
      {"init", "--ip", ip, "--mac", "0A:5C:E1:00:00"},
      {"init", "--ip", ip, "--time", "gps"},
      {"lens", "--ip", ip, "start", "zoom"},
      {"lens", "--ip", ip},
      {"config"},
      {"frobnicate"},
  };
  for (const auto& arguments : cases) {
    std::string line;
    for (const std::string& a : arguments) line += a + " ";
    EXPECT_EQ(Cli(arguments), 2) << line;
    EXPECT_FALSE(Err().empty()) << line;
    EXPECT_EQ(Out(), "") << line;
    // Every error of the command line says whose it is.
    std::istringstream lines(Err());
    for (std::string error; std::getline(lines, error);)
      EXPECT_TRUE(error.starts_with("brenlow-cli: ")) << line << ": " << error;
  }
  EXPECT_EQ(DeviceTraffic(), 0u);
}

// A mistyped command or option is named, with the closest valid one.
TEST_F(CliTest, UsageErrorsNameTheWordAndSuggestTheClosestOne) {
  StartDevices(ThreeDevices());
  struct Case {
    std::vector<std::string> arguments;
    const char* error;  // the whole first line of stderr
  };
  // The cases cover the top level, options with and without a value attached, and a subcommand. An
  // option is named without its value: --wiat=2 is reported as --wiat. Words with nothing close to
  // them get no suggestion.
  const Case cases[] = {
      {{"serach"},
       "brenlow-cli: unknown command serach (did you mean search?); see brenlow-cli --help"},
      {{"search", "--adpater", "0"},
       "brenlow-cli: search: unknown option --adpater (did you mean --adapter?); see brenlow-cli "
       "search --help"},
      {{"search", "--adapter", "0", "--wiat=2"},
       "brenlow-cli: search: unknown option --wiat (did you mean --wait?); see brenlow-cli search "
       "--help"},
      {{"set-net", "--adapter", "pc0", "--mac", "02:83:00:00:00:01", "--no-verfy"},
       "brenlow-cli: set-net: unknown option --no-verfy (did you mean --no-verify?); see "
       "brenlow-cli set-net --help"},
      {{"ledger", "statsu"},
       "brenlow-cli: ledger: unknown command statsu (did you mean status?); see brenlow-cli ledger "
       "--help"},
      {{"frobnicate"}, "brenlow-cli: unknown command frobnicate; see brenlow-cli --help"},
      {{"search", "--colour"},
       "brenlow-cli: search: unknown option --colour; see brenlow-cli search --help"},
      {{"search"}, "brenlow-cli: search: --adapter is required; see brenlow-cli search --help"},
      {{},
       "brenlow-cli: a command is required: adapters, search, set-net, change-ip, assign, info, "
       "init, lens, provision, records, ledger, dashboard, doctor, config; see brenlow-cli --help"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.arguments) line += a + " ";
    EXPECT_EQ(Cli(c.arguments), 2) << line;
    EXPECT_EQ(Err(), std::string(c.error) + "\n") << line;
    EXPECT_EQ(Out(), "") << line;
  }
  EXPECT_EQ(DeviceTraffic(), 0u);
}

TEST(ClosestNameTest, OnlyATypingErrorGetsASuggestion) {
  const std::vector<std::string> names{"search", "set-net", "assign", "init", "info", "lens"};
  // Swapped or dropped letters and a missing hyphen are typing errors; a word unlike all the
  // names, a single letter or an empty list gives an empty text.
  EXPECT_EQ(cli::ClosestName("serach", names), "search");
  EXPECT_EQ(cli::ClosestName("searc", names), "search");
  EXPECT_EQ(cli::ClosestName("inti", names), "init");
  EXPECT_EQ(cli::ClosestName("setnet", names), "set-net");
  EXPECT_EQ(cli::ClosestName("frobnicate", names), "");
  EXPECT_EQ(cli::ClosestName("x", names), "");
  EXPECT_EQ(cli::ClosestName("serach", {}), "");
}

// Help without artefacts of the parser, and one example per command.
TEST_F(CliTest, EveryCommandsHelpHasOneExampleAndNoArtefacts) {
  const std::vector<std::vector<std::string>> commands{{},
                                                       {"adapters"},
                                                       {"search"},
                                                       {"set-net"},
                                                       {"change-ip"},
                                                       {"assign"},
                                                       {"info"},
                                                       {"init"},
                                                       {"lens"},
                                                       {"provision"},
                                                       {"records"},
                                                       {"ledger"},
                                                       {"ledger", "status"},
                                                       {"ledger", "import-counter"},
                                                       {"dashboard"},
                                                       {"doctor"},
                                                       {"config"}};
  // Taken by copy because --help is appended to it; the name is put together before that, since
  // the example has to start with the command alone.
  for (std::vector<std::string> command : commands) {
    std::string name = "brenlow-cli";
    for (const std::string& word : command) name += " " + word;
    command.push_back("--help");
    // Help must work without the arguments a command requires: search exits with 2 when --adapter
    // is left out, but with 0 here.
    EXPECT_EQ(Cli(command), 0) << name;
    const std::string help = Out();
    EXPECT_EQ(Err(), "") << name;
    // The space at the end of the search text asks for something after the command name, so an
    // example that shows the bare command fails.
    const size_t example = help.find("Example:\n  " + name + " ");
    EXPECT_NE(example, std::string::npos) << help;
    EXPECT_EQ(help.find("Example:", example + 1), std::string::npos) << name << ": one example";
    for (const char* artefact : {"{false}", "{true}", "{}"})
      EXPECT_EQ(help.find(artefact), std::string::npos) << name << ": " << artefact << "\n" << help;
  }
}

// --- stored login ---------------------------------------------------------------

TEST_F(CliTest, ConfigStoresTheLoginThatLaterRunsUse) {
  std::vector<DeviceConfig> devices = ThreeDevices();
  // The device is given a login of its own, so that the info run below tests the stored one.
  devices[0].credentials = {"line", "p4ss"};
  StartDevices(devices);
  ASSERT_EQ(Cli({"config", "--user", "line", "--password-stdin", "--show"}, "p4ss\n"), 0) << Err();
  EXPECT_EQ(Out(), "userName: line\ngatewayLookup: on\n");
  // The password is kept in the secret store and is not printed by --show; the line end read from
  // stdin must not become part of it.
  EXPECT_EQ(secrets_.Values().at("control/password"), QByteArray("p4ss"));
  EXPECT_EQ(Cli({"info", "--ip", Prefix() + "1"}), 0) << Out() << Err();

  // A refused value changes nothing.
  EXPECT_EQ(Cli({"config", "--user", std::string(32, 'x')}), 2);
  // Shown again because a refusal must leave the earlier login in place: the value has to be
  // tested before it is stored.
  ASSERT_EQ(Cli({"config", "--show"}), 0);
  EXPECT_EQ(Out(), "userName: line\ngatewayLookup: on\n");
}

}  // namespace
}  // namespace brenlow
