// brenlow-cli: the command-line front end for scripted production lines. It
// runs the same procedures as the main window and its dialogs (discovery,
// the set-network and change-IP submits, the initialisation session) and
// prints the dialogs' own messages, one per line, on stdout; errors of the
// command line itself go to stderr.
//
// Exit codes: 0 every step succeeded; 1 a device or an operation failed
// (not found within the wait, login refused, a step refused); 2 bad usage or
// bad input, reported before anything is sent.
//
// Every command is a function of its options and an Environment, so tests
// run them in-process with a virtual segment, their own settings and
// string streams; main.cpp only supplies the real packet library, the
// credential store and the standard streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "control/timeouts.h"
#include "platform/velmor_ex/packet_library.h"
#include "provisioning/init_session.h"
#include "provisioning/mac_allocator.h"

namespace brenlow {
class CredentialSettings;
class DoctorHost;
}  // namespace brenlow

namespace brenlow::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitConflict = 3;  // search --fail-on-conflict found a conflict

// What the commands work with. Everything referenced must outlive the run.
struct Environment {
  PacketLibrary& library;
  CredentialSettings& settings;  // the GUI's credential store
  std::istream& in;              // --password-stdin reads one line from here
                                 // (or from `inFd` when that is a terminal)
  std::ostream& out;             // messages and results
  std::ostream& err;             // errors of the command line
  // The counter files of "自动" (init --mac auto) unless --counter-file.
  MacCounterFiles macFiles;
  ControlTimeouts timeouts = ControlTimeouts::Production();
  // The file descriptor behind `in` when it is the process's stdin, else -1.
  // A password is read from a terminal there, without echo.
  int inFd = -1;
  NowFunction now = [] { return std::chrono::system_clock::now(); };
  // The production ledger as configured (BRENLOW_LEDGER, else the setting);
  // empty: the station's SQLite file. --ledger overrides it.
  std::string ledger = {};
  // The station's name as configured; empty: the host name. --station
  // overrides it.
  std::string station = {};
  // What doctor reads from the machine (links, addresses, capture right);
  // the running system's when null.
  DoctorHost* doctorHost = nullptr;
  // Set by a run whose --pcap or --trace file could not be written to the
  // end (a full disk): the run then exits 1 at best.
  bool outputFailed = false;
};

// --adapter, repeatable: names, indexes, or "all" (every adapter that is up).
using AdapterList = std::vector<std::string>;

// --ledger, --station and --adapter of the commands that record a run.
struct LedgerOptions {
  std::optional<std::string> location;
  std::optional<std::string> station;
  // Where to search for the device before the run: the MAC that answers
  // with its address is recorded as the run's MAC before. Empty: the
  // adapters whose subnets hold the address, and a MAC that does not answer
  // there stays empty (unknown, said on stderr).
  AdapterList adapters;
};

// --user and --password-stdin of every command that connects: the login of
// this run alone, instead of the stored one.
struct LoginOptions {
  std::optional<std::string> user;  // UTF-8
  bool passwordStdin = false;
};

enum class SearchProtocol { kBoth, kCurrent, kLegacy };
enum class OutputFormat { kText, kJson, kCsv, kNdjson };

inline constexpr double kDefaultWaitSeconds = 3.0;

struct AdaptersOptions {
  bool json = false;
};

inline constexpr double kDefaultVerifyWaitSeconds = 10.0;

struct SearchOptions {
  AdapterList adapters;
  SearchProtocol protocol = SearchProtocol::kBoth;
  double waitSeconds = kDefaultWaitSeconds;
  OutputFormat format = OutputFormat::kText;
  std::optional<size_t> expect;           // --expect N
  std::optional<std::string> expectMacs;  // --expect-macs FILE
  bool failOnConflict = false;
  LoginOptions login;
  std::optional<std::string> pcap;  // capture file of the run's frames
  // --no-gateway-lookup: no legacy gateway lookups in this run, whatever
  // the stored setting says.
  bool noGatewayLookup = false;
};

// Checking an address change afterwards: on unless --no-verify.
struct VerifyOptions {
  bool verify = true;
  double waitSeconds = kDefaultVerifyWaitSeconds;
};

struct SetNetOptions {
  AdapterList adapters;
  std::string mac;
  std::optional<std::string> ip, mask, gateway, dns;
  double waitSeconds = kDefaultWaitSeconds;
  VerifyOptions verify;
  LoginOptions login;
  std::optional<std::string> pcap;
};

struct ChangeIpOptions {
  AdapterList adapters;
  std::string mac;
  std::optional<std::string> ip, mask;
  double waitSeconds = kDefaultWaitSeconds;
  VerifyOptions verify;
  LoginOptions login;
  std::optional<std::string> pcap;
};

struct AssignOptions {
  AdapterList adapters;
  std::string from;
  std::optional<std::string> mask, gateway, dns;
  std::optional<std::string> macsFile;  // one MAC per line
  bool all = false;                     // every current-protocol device, in MAC order
  bool skipInUse = false;               // skip addresses that answer an ARP probe
  bool dryRun = false;
  bool json = false;
  double waitSeconds = kDefaultWaitSeconds;
  double verifyWaitSeconds = kDefaultVerifyWaitSeconds;
  LoginOptions login;
  std::optional<std::string> pcap;
};

struct DeviceAddressOptions {
  std::string ip;
  int port = 5198;
  LoginOptions login;
  std::optional<std::string> trace;  // text trace of the control messages
};

struct InfoOptions {
  DeviceAddressOptions device;
  bool json = false;
};

struct InitOptions {
  DeviceAddressOptions device;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> mac;         // "auto" or a MAC text
  std::optional<std::string> time;        // "local" or "utc"
  std::optional<std::string> cameraType;  // index or name
  bool badPixels = false;
  bool reboot = false;
  std::optional<std::string> counterFile;  // must exist unless createCounter
  bool createCounter = false;
  LedgerOptions ledger;
  bool json = false;  // the steps as one JSON array
};

struct LensOptions {
  DeviceAddressOptions device;
  std::vector<std::string> actions;
  LedgerOptions ledger;
};

struct RecordsOptions {
  std::optional<std::string> since, until, serial, mac, station;
  OutputFormat format = OutputFormat::kJson;
  bool localTime = false;  // times in the station's local time with its offset
  std::optional<std::string> ledger;
};

struct LedgerStatusOptions {
  bool json = false;
  std::optional<std::string> ledger;
  std::optional<std::string> counterFile;
};

struct ImportCounterOptions {
  std::string counterFile;
  std::optional<std::string> ledger;
};

struct DashboardOptions {
  std::optional<std::string> ledger;
  std::string listen = "127.0.0.1:8333";
  std::optional<std::string> counterFile;
};

struct DoctorOptions {
  std::string adapter = "all";  // name, index or "all"
  bool json = false;
  double waitSeconds = kDefaultWaitSeconds;
};

struct ConfigOptions {
  std::optional<std::string> user;
  bool passwordStdin = false;
  bool show = false;
  std::optional<std::string> gatewayLookup;  // "on" or "off"
};

int RunAdapters(const AdaptersOptions& options, Environment& env);
int RunSearch(const SearchOptions& options, Environment& env);
int RunSetNet(const SetNetOptions& options, Environment& env);
int RunChangeIp(const ChangeIpOptions& options, Environment& env);
int RunAssign(const AssignOptions& options, Environment& env);
int RunInfo(const InfoOptions& options, Environment& env);
int RunInit(const InitOptions& options, Environment& env);
int RunLens(const LensOptions& options, Environment& env);
int RunConfig(const ConfigOptions& options, Environment& env);
int RunRecords(const RecordsOptions& options, Environment& env);
int RunLedgerStatus(const LedgerStatusOptions& options, Environment& env);
int RunImportCounter(const ImportCounterOptions& options, Environment& env);
// Serves the line's dashboard until SIGINT or SIGTERM; exit 0 then.
int RunDashboard(const DashboardOptions& options, Environment& env);
// Exit 0 when at least one device answered, 1 otherwise.
int RunDoctor(const DoctorOptions& options, Environment& env);

// Parses the command line (without the program name) and runs the command.
int Run(const std::vector<std::string>& arguments, Environment& env);

}  // namespace brenlow::cli
