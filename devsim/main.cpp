// devsim: plays simulated devices on a real Ethernet interface through the
// libpcap backend, with their control servers on TCP, until SIGINT or
// SIGTERM. Meant for the namespace lab (scripts/lab) and for bench
// interfaces that carry nothing else; it answers every search it sees.
//
// Output (stdout, one line each): "ready devices=N legacy=M listening=K
// interface=IF" once it answers; with --report, after each captured frame
// that made devices send, "sent frames=F total=T last_sent_ns=NS" (NS: the
// steady clock, CLOCK_MONOTONIC, when the last of them went out).
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devsim/json_config.h"
#include "devsim/simulator.h"
#include "platform/text/fixed_text.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "platform/version/version.h"

namespace {

using namespace brenlow;
using namespace brenlow::devsim;

// True when this process runs in a named network namespace (one made by
// `ip netns add`, as the lab's are). Anything else, including a namespace
// that cannot be identified, counts as the host's network.
bool InNamedNetworkNamespace() {
  struct stat own {};
  if (stat("/proc/self/ns/net", &own) != 0) return false;
  DIR* directory = opendir("/run/netns");
  if (directory == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    struct stat named {};
    std::string path = std::string("/run/netns/") + entry->d_name;
    if (stat(path.c_str(), &named) == 0 && named.st_ino == own.st_ino &&
        named.st_dev == own.st_dev) {
      found = true;
      break;
    }
  }
  closedir(directory);
  return found;
}

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

uint64_t SteadyNanoseconds(std::chrono::steady_clock::time_point when) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
}

// Everything the command line says.
struct Options {
  std::string interface;
  std::string configPath;
  GeneratorOptions generate;
  std::string firstMac = "02:83:00:00:00:01";
  uint16_t controlPort = static_cast<uint16_t>(kControlPort);
  int rebootMs = 1000;
  std::string comeBack = "as-given";
  bool refuseMac = false;
  int replyDelayMs = 0;
  int replyCount = 1;
  size_t entriesPerFrame = 3;
  bool noListen = false;
  std::vector<FaultRule> faults;
  int applyDelayMs = 0;
  bool ignoreAddressChange = false;
  bool report = false;
  bool recordFrames = false;
  bool allowHost = false;
};

// Reads the command line into `options`. An exit code when the program
// should stop here (help shown, or a usage error reported).
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  CLI::App app{
      "devsim: simulated IP cameras, NVRs, boards and decoders on an Ethernet interface.\n"
      "Answers current-protocol searches (ethertype 0x8333, command 0) and set-network\n"
      "requests, legacy probes and legacy change-IP frames, and serves the control\n"
      "protocol on TCP (port 5198) of each device's own IP address (bound with\n"
      "IP_FREEBIND; make the addresses reachable, e.g. `ip route add local\n"
      "10.83.1.0/24 dev lo` on the device side). Run it only inside the namespace lab\n"
      "(scripts/lab exec ID dev devsim ...) or on a bench interface that carries\n"
      "nothing else. Needs CAP_NET_RAW. Stops on SIGINT or SIGTERM."};
  app.set_version_flag("--version", "devsim " + std::string(BrenlowVersion()),
                       "print the version (the project's, and the commit built) and exit");
  GeneratorOptions& generate = options.generate;
  std::vector<std::string> faultTexts;

  app.add_option("--interface", options.interface, "Ethernet interface to play the devices on")
      ->required();
  app.add_option("--config", options.configPath,
                 "JSON file with devices (see devsim/json_config.h)");
  app.add_option("--count", generate.count, "number of generated current-protocol devices");
  app.add_option("--legacy-count", generate.legacyCount,
                 "number of generated legacy devices (after the current ones)");
  app.add_option("--first-ip", generate.firstIp, "IP address of the first generated device")
      ->capture_default_str();
  app.add_option("--netmask", generate.subnetMask, "subnet mask of generated devices")
      ->capture_default_str();
  app.add_option("--gateway", generate.gateway, "gateway of generated devices")
      ->capture_default_str();
  app.add_option("--dns", generate.dnsServer, "DNS server of generated devices")
      ->capture_default_str();
  app.add_option("--first-mac", options.firstMac, "MAC address of the first generated device")
      ->capture_default_str();
  app.add_option("--device-type", generate.deviceType,
                 "type code of generated current-protocol devices")
      ->capture_default_str();
  app.add_option("--legacy-device-type", generate.legacyDeviceType,
                 "type code of generated legacy devices")
      ->capture_default_str();
  app.add_option("--user", generate.credentials.userName, "login user name of generated devices")
      ->capture_default_str();
  app.add_option("--password", generate.credentials.password, "login password of generated devices")
      ->capture_default_str();
  app.add_option("--control-port", options.controlPort, "control port of generated devices")
      ->capture_default_str();
  app.add_option("--reboot-ms", options.rebootMs,
                 "how long a generated device keeps its control port closed after a reboot")
      ->capture_default_str();
  app.add_option("--come-back", options.comeBack,
                 "what a generated device is after a reboot: as-given (the MAC, model and serial "
                 "it was given), never (stays silent), old-mac (its MAC from before)")
      ->check(CLI::IsMember({"as-given", "never", "old-mac"}))
      ->capture_default_str();
  app.add_flag("--refuse-mac", options.refuseMac,
               "generated devices refuse the MAC write (status word 1); a slow step is --fault "
               "CODE:delay:0:MS");
  app.add_option("--reply-delay-ms", options.replyDelayMs,
                 "wait before a generated device answers a probe")
      ->capture_default_str();
  app.add_option("--reply-count", options.replyCount,
                 "how often a generated device sends each reply")
      ->capture_default_str();
  app.add_option("--entries-per-frame", options.entriesPerFrame,
                 "DeviceEntry records per search-reply frame")
      ->capture_default_str();
  app.add_flag("--no-listen", options.noListen, "generated devices open no control port");
  app.add_option("--apply-delay-ms", options.applyDelayMs,
                 "generated devices take a new address this long after the frame")
      ->capture_default_str();
  app.add_flag("--ignore-address-change", options.ignoreAddressChange,
               "generated devices accept a new address and keep the old one");
  app.add_option(
      "--fault", faultTexts,
      "fault rule for generated devices, COMMAND:FAULT[:VALUE[:DELAY_MS]]; COMMAND is 'any' or a "
      "code "
      "(0xff000047); FAULT one of silent, wrong-code, header-status, status-word, oversize-body, "
      "split-header, stall, delay, close. Repeatable");
  app.add_flag("--report", options.report, "print a line after each frame that made devices send");
  app.add_flag("--record-frames", options.recordFrames,
               "keep received frames in memory (for debugging)");
  app.add_flag("--allow-host-namespace", options.allowHost,
               "run outside a named network namespace (a dedicated bench interface only)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }

  if (!ScanMacText(options.firstMac, generate.firstMac.data())) {
    std::fprintf(stderr, "devsim: --first-mac: not a MAC address: %s\n", options.firstMac.c_str());
    return 2;
  }
  for (const std::string& text : faultTexts) {
    FaultRule rule;
    std::string error;
    if (!ParseFaultRule(text, rule, error)) {
      std::fprintf(stderr, "devsim: --fault: %s\n", error.c_str());
      return 2;
    }
    options.faults.push_back(rule);
  }
  if (options.refuseMac) {
    options.faults.push_back(FaultRule{kCmdSetMac, ReplyFault::kStatusWord, 0, {}});
  }
  return std::nullopt;
}

// The devices to play: the generated ones with the command line's settings,
// then those of the configuration file. An exit code when that fails.
std::optional<int> BuildDevices(const Options& options, std::vector<DeviceConfig>& devices) {
  const GeneratorOptions& generate = options.generate;
  devices = GenerateDevices(generate);
  if (devices.size() != generate.count + generate.legacyCount) {
    std::fprintf(stderr, "devsim: --first-ip: not an IPv4 address: %s\n", generate.firstIp.c_str());
    return 2;
  }
  for (DeviceConfig& device : devices) {
    device.controlPort = options.controlPort;
    device.rebootTime = std::chrono::milliseconds(options.rebootMs);
    device.replyDelay = std::chrono::milliseconds(options.replyDelayMs);
    device.replyCount = options.replyCount;
    device.entriesPerFrame = options.entriesPerFrame;
    device.listen = !options.noListen;
    device.applyDelay = std::chrono::milliseconds(options.applyDelayMs);
    device.ignoreAddressChange = options.ignoreAddressChange;
    device.faults = options.faults;
    ParseComeBackName(options.comeBack, device.comeBack);
  }
  if (!options.configPath.empty()) {
    std::ifstream file(options.configPath);
    std::stringstream text;
    text << file.rdbuf();
    std::vector<DeviceConfig> configured;
    std::string error;
    if (!file || !ParseJsonConfig(text.str(), configured, error)) {
      std::fprintf(stderr, "devsim: %s: %s\n", options.configPath.c_str(),
                   file ? error.c_str() : "cannot read");
      return 2;
    }
    for (DeviceConfig& device : configured) devices.push_back(std::move(device));
  }
  return std::nullopt;
}

// Plays `devices` on the interface until SIGINT or SIGTERM; the exit code.
int Run(const Options& options, std::vector<DeviceConfig> devices) {
  const std::string& interface = options.interface;
  size_t legacy = 0;
  for (const DeviceConfig& device : devices) legacy += device.protocol == Protocol::kLegacy ? 1 : 0;

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();

  PcapPacketLibrary library;
  AdapterTable table{};
  library.ListAdapters(table);
  AdapterInfo* adapter = nullptr;
  for (int i = 0; i < AdapterCount(table); ++i) {
    if (ReadText(table.adapters[i].caption) == interface) adapter = &table.adapters[i];
  }
  if (adapter == nullptr) {
    std::fprintf(stderr, "devsim: no Ethernet interface named %s\n", interface.c_str());
    return 1;
  }
  if (library.OpenAdapter(*adapter) != 0) {
    std::fprintf(stderr, "devsim: cannot open %s (needs CAP_NET_RAW)\n", interface.c_str());
    return 1;
  }
  // The discovery filter: the packet socket behind the capture does
  // not see this process's own sends, so no direction test is needed (and
  // one cannot be applied to frames libpcap filters in user space, which
  // would drop the first probe after the filter is set).
  // ARP too: the devices answer requests (and probes) for their addresses.
  if (library.SetCaptureFilter(*adapter, "ether proto 0x8333 or arp") != 0) {
    std::fprintf(stderr, "devsim: cannot set the capture filter on %s\n", interface.c_str());
    return 1;
  }

  SimulatorOptions simulatorOptions;
  simulatorOptions.scope = ListenScope::kAnyAddress;
  simulatorOptions.recordFrames = options.recordFrames;
  Simulator simulator(std::move(devices), simulatorOptions);
  size_t listening = 0;
  for (size_t i = 0; i < simulator.Count(); ++i)
    listening += simulator.Control().Listening(i) ? 1 : 0;

  // Delayed replies go out from the simulator's loop thread, the others from
  // the capture thread; `sending` lets shutdown stop both before the adapter
  // closes.
  std::mutex sendMutex;
  bool sending = true;
  simulator.SetFrameSender([&](size_t, const uint8_t* frame, size_t length) {
    std::lock_guard lock(sendMutex);
    if (sending) library.SendFrame(*adapter, frame, frame + 14, static_cast<int32_t>(length - 14));
  });
  const bool report = options.report;
  if (library.StartCapture(
          *adapter,
          [&simulator, report](int32_t, const uint8_t* frame, int32_t length) {
            uint64_t before = simulator.FramesSent();
            simulator.Deliver(frame, static_cast<size_t>(length));
            uint64_t after = simulator.FramesSent();
            if (report && after != before) {
              std::printf("sent frames=%llu total=%llu last_sent_ns=%llu\n",
                          static_cast<unsigned long long>(after - before),
                          static_cast<unsigned long long>(after),
                          static_cast<unsigned long long>(SteadyNanoseconds(simulator.LastSend())));
              std::fflush(stdout);
            }
          },
          17) != 0) {
    std::fprintf(stderr, "devsim: cannot start the capture on %s\n", interface.c_str());
    return 1;
  }
  std::printf("ready devices=%zu legacy=%zu listening=%zu interface=%s\n", simulator.Count(),
              legacy, listening, interface.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  {
    std::lock_guard lock(sendMutex);
    sending = false;
  }
  library.CloseAdapter(*adapter);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::optional<int> exit = ParseOptions(argc, argv, options)) return *exit;
  if (!options.allowHost && !InNamedNetworkNamespace()) {
    std::fprintf(
        stderr,
        "devsim: refusing to play devices outside a named network namespace; run it in the lab "
        "(scripts/lab exec ID dev ...) or pass --allow-host-namespace for a dedicated bench "
        "interface\n");
    return 2;
  }
  std::vector<DeviceConfig> devices;
  if (std::optional<int> exit = BuildDevices(options, devices)) return *exit;
  return Run(options, std::move(devices));
}
