// What brenlow-cli takes in and gives out at its edges: list files and
// addresses refused before anything is sent, device texts escaped for the
// terminal, output files that are no regular file or fill up, MAC texts of
// `records`, and a MAC that answers from two places.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/capture_files.h"
#include "cli/command_support.h"
#include "control/message_observer.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/pcap_file.h"
#include "tests/cli/cli_fixture.h"

namespace brenlow {
namespace {

using devsim::DeviceConfig;
using devsim::Protocol;
using nlohmann::json;
using CliTest = testing::CliTest;

constexpr const char* kMac1 = "02:83:00:00:00:01";

std::vector<DeviceConfig> TwoCameras() {
  const std::string p = CliTest::Prefix();
  DeviceConfig one = devsim::MakeDevice(Protocol::kCurrent, "one", {0x02, 0x83, 0, 0, 0, 0x01},
                                        p + "1", "255.0.0.0", p + "254", 60001);
  one.model = "IPC-B2210";
  one.serialNumber = "SN0001";
  DeviceConfig legacy = devsim::MakeDevice(Protocol::kLegacy, "old", {0x02, 0x83, 0, 0, 0, 0x0A},
                                           p + "3", "255.0.0.0", p + "252", 60500);
  return {one, legacy};
}

// True when `text` holds nothing a terminal would act on or show as a raw
// byte: printable ASCII and line ends only.
bool TerminalSafe(const std::string& text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c != '\n' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// --- list files -----------------------------------------------------------------

struct ListFileCase {
  const char* name;
  const char* reason;  // a part of the message on stderr
};

class ListFileTest : public CliTest, public ::testing::WithParamInterface<ListFileCase> {
 protected:
  // The path of the case's file, made in the scratch folder.
  std::string MakeCase(const std::string& name) {
    const std::filesystem::path path = scratch_.path() / ("list-" + name);
    if (name == "DevZero") return "/dev/zero";
    if (name == "Directory") {
      std::filesystem::create_directory(path);
    } else if (name == "FifoWithoutWriter") {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (name == "BinaryFile") {
      const char binary[] = "\x1b]0;owned\x07\x1b[2J\xff\xfe\x9b\x00zz";
      WriteFile(path, std::string(binary, sizeof binary - 1));
    } else if (name == "Oversize") {
      WriteFile(path, std::string((1 << 20) + 1, '#'));
    } else if (name == "BadLineWithEscape") {
      WriteFile(path, std::string(kMac1) + "\n02:83:00:00:00:0\x1b[31m\n");
    }
    return path.string();  // "Missing": never made
  }
};

TEST_P(ListFileTest, IsRefusedAtOnceWithItsReasonAndNothingIsSent) {
  StartDevices(TwoCameras());
  const ListFileCase& c = GetParam();
  const std::string path = MakeCase(c.name);
  const std::vector<std::vector<std::string>> runs{
      {"search", "--adapter", kAdapter, "--expect-macs", path},
      {"assign", "--adapter", kAdapter, "--from", "10.77.1.1", "--macs", path, "--dry-run"},
  };
  for (const auto& arguments : runs) {
    EXPECT_EQ(Cli(arguments), cli::kExitUsage) << arguments[0] << ": " << Err();
    EXPECT_NE(Err().find(c.reason), std::string::npos) << Err();
    EXPECT_TRUE(TerminalSafe(Err())) << Err();
    EXPECT_EQ(Out(), "");
  }
  EXPECT_EQ(DeviceTraffic(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ListFileTest,
    ::testing::Values(ListFileCase{"DevZero", "not a regular file (a device)"},
                      ListFileCase{"Directory", "not a regular file (a directory)"},
                      ListFileCase{"FifoWithoutWriter", "not a regular file (a FIFO)"},
                      ListFileCase{"BinaryFile", ":1: not a MAC address: \\x1b]0;owned\\x07"},
                      ListFileCase{"Oversize", "larger than 1048576 bytes"},
                      ListFileCase{"BadLineWithEscape", ":2: not a MAC address: "},
                      ListFileCase{"Missing", "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, ListFileWithAByteOrderMarkIsRead) {
  StartDevices(TwoCameras());
  const auto path = scratch_.path() / "bom.txt";
  WriteFile(path, "\xEF\xBB\xBF" + std::string(kMac1) + "\r\n# spare\r\n");
  ASSERT_EQ(Cli({"search", "--adapter", kAdapter, "--protocol", "current", "--expect-macs",
                 path.string(), "--wait", "2"}),
            0)
      << Err();
  EXPECT_NE(Out().find(kMac1), std::string::npos) << Out();
}

// --- addresses ------------------------------------------------------------------

TEST_F(CliTest, AddressesNoDeviceCanHaveAreRefusedBeforeAnythingIsSent) {
  StartDevices(TwoCameras());
  struct Case {
    std::vector<std::string> arguments;
    const char* reason;
  };
  const auto setNet = [](std::vector<std::string> extra) {
    std::vector<std::string> a{"set-net", "--adapter", kAdapter, "--mac", kMac1};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const auto changeIp = [](std::vector<std::string> extra) {
    std::vector<std::string> a{"change-ip", "--adapter", kAdapter, "--mac", "02:83:00:00:00:0a"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const auto assign = [](std::vector<std::string> extra) {
    std::vector<std::string> a{"assign", "--adapter", kAdapter, "--all"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::vector<Case> cases{
      {setNet({"--ip", "224.0.0.9"}), "a multicast address"},
      {setNet({"--ip", "239.255.255.250"}), "a multicast address"},
      {setNet({"--ip", "127.0.0.1"}), "a loopback address"},
      {setNet({"--ip", "0.0.0.0"}), "0.0.0.0"},
      {setNet({"--ip", "255.255.255.255"}), "the limited broadcast address"},
      {setNet({"--mask", "255.0.255.0"}), "not a subnet mask"},
      {setNet({"--mask", "0.0.0.0"}), "not a subnet mask"},
      {setNet({"--mask", "255.255.255.1"}), "not a subnet mask"},
      {setNet({"--gateway", "224.0.0.1"}), "a multicast address"},
      {setNet({"--dns", "255.255.255.255"}), "the limited broadcast address"},
      {changeIp({"--ip", "224.0.0.1"}), "a multicast address"},
      {changeIp({"--ip", "127.1.2.3"}), "a loopback address"},
      {changeIp({"--mask", "255.255.0.255"}), "not a subnet mask"},
      {assign({"--from", "224.0.0.1"}), "a multicast address"},
      {assign({"--from", "127.0.0.1"}), "a loopback address"},
      {assign({"--from", "0.0.0.0"}), "0.0.0.0"},
      {assign({"--from", "255.255.255.255"}), "the limited broadcast address"},
      {assign({"--from", "10.77.1.1", "--mask", "255.0.255.0"}), "not a subnet mask"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.arguments) line += a + " ";
    EXPECT_EQ(Cli(c.arguments), cli::kExitUsage) << line << Err();
    EXPECT_NE(Err().find(c.reason), std::string::npos) << line << Err();
    EXPECT_EQ(Out(), "") << line;
  }
  EXPECT_EQ(DeviceTraffic(), 0u);
}

// The subnet's own addresses depend on the mask the device will have,
// typed or its own: refused after the search, with no change sent.
TEST_F(CliTest, NetworkAndBroadcastAddressesOfTheSubnetAreRefused) {
  std::vector<DeviceConfig> devices = TwoCameras();
  WriteText(devices[0].entry.netParams.subnetMask, "255.255.0.0");
  StartDevices(devices);
  const std::vector<std::vector<std::string>> cases{
      {"--ip", "10.77.0.0"},
      {"--ip", "10.77.255.255"},
      {"--ip", "10.77.1.0", "--mask", "255.255.255.0"},
      {"--ip", "10.77.1.255", "--mask", "255.255.255.0"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> a{"set-net", "--adapter", kAdapter, "--mac", kMac1, "--wait", "2"};
    a.insert(a.end(), extra.begin(), extra.end());
    EXPECT_EQ(Cli(a), cli::kExitUsage) << extra[1] << Err();
    EXPECT_NE(Err().find(extra[1] == "10.77.0.0" || extra[1] == "10.77.1.0" ? "network address"
                                                                            : "broadcast address"),
              std::string::npos)
        << Err();
    EXPECT_NE(Err().find("no change was sent"), std::string::npos) << Err();
  }
  for (const devsim::ReceivedFrame& frame : Device(0).Frames())
    EXPECT_NE(frame.bytes.size(), 14 + 188u) << "a set-network request went out";
  // /31 and /32 have neither: every address is a host's.
  EXPECT_EQ(Cli({"set-net", "--adapter", kAdapter, "--mac", kMac1, "--wait", "2", "--ip",
                 "10.77.1.0", "--mask", "255.255.255.254", "--no-verify"}),
            0)
      << Err();
}

// --- terminal texts -------------------------------------------------------------

TEST(EscapeTextFieldTest, EscapesC1ControlsAndBytesThatAreNoUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},  // U+009B, the C1 CSI
      {"\x9b"
       "31m",
       "\\x9b31m"},  // a lone byte no UTF-8 sequence starts with
      // GBK "设备": the byte that starts no UTF-8 sequence escaped, the
      // rest happens to be a well-formed (harmless) UTF-8 character.
      {"\xc9\xe8\xb1\xb8", "\\xc9\xe8\xb1\xb8"},
      {"\xe4\xb8", "\\xe4\\xb8"},           // a cut sequence
      {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xc2\xa0\xe4\xb8\xad\xf0\x9f\x93\xb7", "\xc2\xa0\xe4\xb8\xad\xf0\x9f\x93\xb7"},
      {"mac: 0A\x1b[2J", "mac: 0A\\x1b[2J"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(cli::EscapeTextField(text), escaped) << text;
}

// A model that holds a line end cannot forge "mac: ..." in init or info,
// nor an escape sequence reach the terminal; JSON keeps the exact texts.
TEST_F(CliTest, DeviceTextsOfInfoAndInitAreEscaped) {
  std::vector<DeviceConfig> devices = TwoCameras();
  devices[0].model = "X\nmac: 0A:5C:E1:99:99:99";
  devices[0].serialNumber = "S\x1b[2J\r";
  StartDevices(devices);
  const std::string ip = Prefix() + "1";
  ASSERT_EQ(Cli({"info", "--ip", ip}), 0) << Err();
  EXPECT_EQ(Out(),
            "indexCount: 4\ndeviceType: 60001\nmodel: X\\nmac: 0A:5C:E1:99:99:99\n"
            "serialNumber: S\\x1b[2J\\r\n");
  ASSERT_EQ(Cli({"info", "--ip", ip, "--json"}), 0) << Err();
  EXPECT_EQ(json::parse(Out())["model"], "X\nmac: 0A:5C:E1:99:99:99");
  ASSERT_EQ(Cli({"init", "--ip", ip}), 0) << Err();
  EXPECT_EQ(Out(),
            "login: ok\nread model: X\\nmac: 0A:5C:E1:99:99:99\nread serialNumber: "
            "S\\x1b[2J\\r\n");
}

// --- records --mac ---------------------------------------------------------------

TEST_F(CliTest, RecordsMacTakesTheFormsOtherCommandsTakeAndRefusesTheRest) {
  StartDevices(TwoCameras());
  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "1", "--mac", "0A:5C:E1:00:00:07"}), 0) << Err();
  ASSERT_EQ(Cli({"records", "--json", "--mac", "0a:5c:e1:00:00:07"}), 0) << Err();
  const std::string canonical = Out();
  for (const char* form : {"0A:5C:E1:00:00:07", "0a-5c-e1-00-00-07", "0A-5C-E1-00-00-07"}) {
    EXPECT_EQ(Cli({"records", "--json", "--mac", form}), 0) << form << Err();
    EXPECT_EQ(Out(), canonical) << form;
  }
  for (const char* refused : {"", "zz:zz", "0a5ce1000007", "0a:5c:e1:00:00", "0a:5c:e1:00:00:07:08",
                              "0a:5c-e1:00:00:07", "0a:5c:e1:00:00:0g", " 0a:5c:e1:00:00:07"}) {
    EXPECT_EQ(Cli({"records", "--json", "--mac", refused}), cli::kExitUsage) << refused;
    EXPECT_NE(Err().find("--mac: not a MAC address"), std::string::npos) << Err();
    EXPECT_EQ(Out(), "") << refused;
  }
}

// With --adapter, init and lens record the MAC that answers the search at
// the device's address as the MAC before; without a device there, nothing
// is sent to the address.
TEST_F(CliTest, RunsRecordTheSearchedMacBefore) {
  StartDevices(TwoCameras());
  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "1", "--adapter", kAdapter}), 0) << Err();
  ASSERT_EQ(Cli({"records", "--json", "--mac", kMac1}), 0) << Err();
  json records = json::parse(Out());
  ASSERT_EQ(records.size(), 1u) << Out();
  EXPECT_EQ(records[0]["macBefore"], kMac1);

  const size_t requests = Device(0).Requests().size();
  EXPECT_EQ(Cli({"lens", "--ip", Prefix() + "77", "--adapter", kAdapter, "start"}),
            cli::kExitFailed);
  EXPECT_NE(Err().find("no device answered with the address " + Prefix() + "77"), std::string::npos)
      << Err();
  EXPECT_EQ(Device(0).Requests().size(), requests);
  EXPECT_EQ(Cli({"init", "--ip", Prefix() + "1", "--adapter", "eth9"}), cli::kExitUsage);
}

// Without --adapter, the adapters whose subnets hold the address are
// searched: the MAC found is the MAC before; a MAC that cannot be told is
// said on stderr and left empty; two MACs at the address stop the run.
TEST_F(CliTest, RunsWithoutAnAdapterSearchTheSubnetOfTheAddress) {
  std::vector<DeviceConfig> devices = TwoCameras();
  for (uint8_t last : {0x0B, 0x0C}) {
    devices.push_back(devsim::MakeDevice(Protocol::kCurrent, "twin", {0x02, 0x83, 0, 0, 0, last},
                                         Prefix() + "9", "255.0.0.0", Prefix() + "254", 60001));
  }
  StartDevices(devices);

  ASSERT_EQ(Cli({"init", "--ip", Prefix() + "1"}), 0) << Err();
  EXPECT_EQ(Err().find("is not known"), std::string::npos) << Err();
  ASSERT_EQ(Cli({"records", "--json", "--mac", kMac1}), 0) << Err();
  json records = json::parse(Out());
  ASSERT_EQ(records.size(), 1u) << Out();
  EXPECT_EQ(records[0]["macBefore"], kMac1);

  // Nothing answers at .77: the run goes on (and fails to log in), its MAC
  // before unknown, and says so.
  EXPECT_EQ(Cli({"lens", "--ip", Prefix() + "77", "start"}), cli::kExitFailed);
  EXPECT_NE(Err().find("the MAC at " + Prefix() +
                       "77 is not known (no device answered a search "
                       "with it within 2 s); the run is recorded without it"),
            std::string::npos)
      << Err();

  const size_t before = Device(2).Requests().size() + Device(3).Requests().size();
  EXPECT_EQ(Cli({"init", "--ip", Prefix() + "9"}), cli::kExitFailed);
  EXPECT_NE(Err().find("several devices answer with the address " + Prefix() + "9"),
            std::string::npos)
      << Err();
  EXPECT_EQ(Device(2).Requests().size() + Device(3).Requests().size(), before);
}

// --- output files ---------------------------------------------------------------

TEST_F(CliTest, OutputFilesMustBeRegularFilesAndNothingIsSentOtherwise) {
  StartDevices(TwoCameras());
  const auto fifo = scratch_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = scratch_.path() / "folder";
  std::filesystem::create_directory(folder);
  const std::string ip = Prefix() + "1";
  struct Case {
    std::string path;
    const char* reason;
  };
  const std::vector<Case> cases{{"/dev/full", "not a regular file (a device)"},
                                {"/dev/null", "not a regular file (a device)"},
                                {fifo.string(), "not a regular file (a FIFO)"},
                                {folder.string(), "Is a directory"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"search", "--adapter", kAdapter, "--pcap", c.path},
          std::vector<std::string>{"set-net", "--adapter", kAdapter, "--mac", kMac1, "--pcap",
                                   c.path},
          std::vector<std::string>{"info", "--ip", ip, "--trace", c.path},
          std::vector<std::string>{"lens", "--ip", ip, "--trace", c.path, "start"}}) {
      EXPECT_EQ(Cli(arguments), cli::kExitUsage) << arguments[0] << " " << c.path;
      EXPECT_NE(Err().find(c.reason), std::string::npos) << Err();
    }
  }
  EXPECT_EQ(DeviceTraffic(), 0u);
  // An existing regular file is emptied and written.
  const auto old = scratch_.path() / "old.trace";
  WriteFile(old, std::string(10000, 'x'));
  ASSERT_EQ(Cli({"info", "--ip", ip, "--trace", old.string()}), 0) << Err();
  std::ifstream in(old);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(" sent 0xff000001 Login"), std::string::npos) << first;
}

// A file that fills up (here: the file size limit of the process, which
// fails a write as a full disk does) ends after its last whole record or
// line, and the run says so and fails. Run in a child process so the limit
// binds nothing else.
// In a child process: fills a pcap file and a trace under a file size
// limit; 0 when both ended as they should, else the number of the check
// that failed.
int FillUpOutputFiles(const std::filesystem::path& pcap, const std::filesystem::path& trace,
                      cli::Environment env, std::ostringstream& err) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{300, 300};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  PcapFileWriter writer;
  if (!writer.Open(pcap)) return 10;
  const std::vector<uint8_t> frame(60, 0xab);
  int written = 0;
  while (writer.WriteFrame(frame.data(), frame.size())) ++written;
  // 24 + 3 x 76 = 252 bytes fit; the fourth record would end at 328.
  if (written != 3 || !writer.Failed()) return 11;
  if (std::filesystem::file_size(pcap) != 24 + 3 * 76u) return 12;
  if (writer.Error().find("File too large") == std::string::npos) return 13;
  {
    cli::MessageTraceFile file;
    if (!file.Open(env, trace.string())) return 14;
    const uint8_t body[64] = {};
    for (int i = 0; i < 20; ++i) {
      file.Observer()->OnMessage(
          ObservedMessage{MessageDirection::kSent, MessageHeader{}, body, sizeof body, true});
    }
  }
  const std::string text = testing::ReadWholeFile(trace);
  if (!env.outputFailed) return 15;
  if (err.str().find("--trace: ") == std::string::npos ||
      err.str().find("File too large") == std::string::npos) {
    return 16;
  }
  if (text.empty() || text.back() != '\n' || text.size() > 300) return 17;
  return 0;
}

// A file that fills up (here: the file size limit of the process, which
// fails a write as a full disk does) ends after its last whole record or
// line, and the run says so and fails. Run in a child process so the limit
// binds nothing else.
TEST_F(CliTest, OutputFileThatFillsUpIsReportedAndEndsOnAWholeRecord) {
  const auto pcap = scratch_.path() / "full.pcap";
  const auto trace = scratch_.path() / "full.trace";
  std::istringstream in;
  std::ostringstream out, err;
  cli::Environment env{*library_, *credentials_, in, out, err, {}};
  EXPECT_EXIT(::_exit(FillUpOutputFiles(pcap, trace, env, err)), ::testing::ExitedWithCode(0), "");
}

// --- one MAC, two devices ------------------------------------------------------

// Two units answering as one MAC, with their own addresses.
std::vector<DeviceConfig> TwinCameras(const std::string& secondIp) {
  DeviceConfig one = devsim::MakeDevice(Protocol::kCurrent, "one", {0x02, 0x83, 0, 0, 0, 0x01},
                                        "10.77.1.1", "255.255.0.0", "10.77.0.254", 60001);
  DeviceConfig two = one;
  WriteText(two.entry.netParams.ipAddress, secondIp);
  DeviceConfig other = devsim::MakeDevice(Protocol::kCurrent, "other", {0x02, 0x83, 0, 0, 0, 0x02},
                                          "10.77.1.2", "255.255.0.0", "10.77.0.254", 60001);
  return {one, two, other};
}

TEST_F(CliTest, AMacThatAnswersFromTwoPlacesIsADuplicateMacConflict) {
  StartDevices(TwinCameras("10.77.1.9"));
  const std::vector<std::string> search{"search",  "--adapter", kAdapter, "--protocol",
                                        "current", "--wait",    "1"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = search;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  ASSERT_EQ(Cli(with({"--json"})), 0) << Err();
  json devices = json::parse(Out());
  ASSERT_EQ(devices.size(), 2u) << Out();
  for (const json& d : devices) {
    const bool twin = d["macAddress"] == kMac1;
    EXPECT_EQ(d["conflicts"], twin ? json::array({"duplicate-mac"}) : json::array()) << d;
  }
  EXPECT_NE(Err().find("conflict duplicate-mac: 02:83:00:00:00:01 answers as ip 10.77.1."),
            std::string::npos)
      << Err();

  ASSERT_EQ(Cli(with({"--csv"})), 0) << Err();
  EXPECT_NE(Out().find(",02:83:00:00:00:01,"), std::string::npos) << Out();
  EXPECT_NE(Out().find(",duplicate-mac\n"), std::string::npos) << Out();

  ASSERT_EQ(Cli(with({"--ndjson"})), 0) << Err();
  EXPECT_EQ(json::parse(OutLines().back())["summary"]["conflicts"], 1) << Out();

  EXPECT_EQ(Cli(with({"--fail-on-conflict"})), cli::kExitConflict) << Err();
  EXPECT_NE(OutLines().size(), 0u);
}

// A stranger answering with the settings asked for, while the device
// itself ignores the change: never "verified".
TEST_F(CliTest, VerificationOfAMacThatAnswersWithTwoSettingsFails) {
  std::vector<DeviceConfig> devices = TwinCameras("10.77.2.1");
  devices[0].ignoreAddressChange = true;
  devices[1].ignoreAddressChange = true;
  StartDevices(devices);
  EXPECT_EQ(Cli({"set-net", "--adapter", kAdapter, "--mac", kMac1, "--ip", "10.77.2.1", "--wait",
                 "1", "--verify-wait", "3"}),
            cli::kExitFailed)
      << Err();
  ASSERT_EQ(OutLines().size(), 2u) << Out();
  EXPECT_EQ(OutLines()[0], "提交成功,");
  EXPECT_EQ(OutLines()[1].rfind("not verified: two devices answer as MAC 02:83:00:00:00:01 (", 0),
            0u)
      << Out();
}

TEST_F(CliTest, AssignRefusesToPlanAMacThatAnswersFromTwoPlaces) {
  StartDevices(TwinCameras("10.77.1.9"));
  const auto macs = scratch_.path() / "macs.txt";
  WriteFile(macs, std::string(kMac1) + "\n02:83:00:00:00:02\n");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"assign", "--adapter", kAdapter, "--from", "10.77.5.1", "--macs",
                                 macs.string(), "--wait", "1"},
        std::vector<std::string>{"assign", "--adapter", kAdapter, "--from", "10.77.5.1", "--all",
                                 "--wait", "1"}}) {
    EXPECT_EQ(Cli(arguments), cli::kExitFailed) << Err();
    EXPECT_NE(Err().find("two devices answer as MAC 02:83:00:00:00:01"), std::string::npos)
        << Err();
    EXPECT_EQ(Out(), "");
  }
  for (size_t i = 0; i < 3; ++i) {
    for (const devsim::ReceivedFrame& frame : Device(i).Frames())
      EXPECT_NE(frame.bytes.size(), 14 + 188u) << "a set-network request went out";
  }
}

}  // namespace
}  // namespace brenlow
