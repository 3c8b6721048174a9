// Provisioning a cart: many cameras on one segment, each taken end to end
// (address, login, model, serial number, MAC, clock, camera type,
// bad-pixel correction, reboot, and the check that it came back as what it
// was told to be), several at a time, each recorded as one production run.
//
// The steps of a unit are the initialisation session's own procedures
// (provisioning/init_session.h) in the order of the command-line tool's
// init, so each sends the same commands and gives the same messages; the
// address change is the set-network request of the network settings dialog,
// verified by a search. A re-run finds in the production records what an
// earlier run finished (or wrote before it was cut short) and neither
// provisions a unit twice nor hands it a second MAC address.
//
// Threading: ProvisionRun::Run runs on one thread and starts `jobs` worker
// threads for the units. The search's probes and sends go through the
// run's send lock; the search's reply observer belongs to the run while it
// runs. Allocations of MAC addresses (counter file or ledger) are made one
// at a time; every use of the ledger goes through one lock, since a Ledger
// serves one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/run_recorder.h"
#include "line/line_search.h"
#include "line/verify.h"
#include "provisioning/init_session.h"

namespace brenlow {

// The front end named in the production records of a provisioning run.
inline constexpr std::string_view kProvisionFrontEnd = "provision";

// Step names, as the output and the records give them.
namespace provision_step {
inline constexpr std::string_view kSearch = "search";
inline constexpr std::string_view kRecord = "record";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kSerial = "serial";
inline constexpr std::string_view kMac = "mac";
inline constexpr std::string_view kClock = "clock";
inline constexpr std::string_view kCameraType = "camera-type";
inline constexpr std::string_view kBadPixels = "bad-pixels";
inline constexpr std::string_view kReboot = "reboot";
inline constexpr std::string_view kComeBack = "come-back";
}  // namespace provision_step

// One line of a plan file.
struct ProvisionPlanRow {
  size_t line = 0;  // its line number in the file, from 1 (the header)
  uint8_t mac[6]{};
  std::optional<std::string> serial;  // UTF-8
  std::optional<std::string> model;   // UTF-8
  std::optional<int> cameraType;      // index into the camera type table
  std::optional<uint32_t> ip;         // new address, host byte order
};

struct ProvisionPlan {
  std::vector<ProvisionPlanRow> rows;
  bool hasSerial = false;  // the plan has a serial column
};

struct PlanError {
  size_t line = 0;
  std::string reason;
};

// Reads a plan: UTF-8 CSV (an optional BOM, CRLF or LF), a header line with
// the columns mac (required), serial, model, cameraType (index or name) and
// ip, in any order, then one unit a line; empty lines are skipped, an empty
// field means "as the flags say". Fields may be quoted as CSV quotes them.
// Refused, with the line and the reason: an unknown or repeated column, no
// mac column, a line with another number of fields, a bad MAC address, IP
// address or camera type, a serial number or model that does not fit its
// request, a MAC, serial number or address given twice, and a plan without
// a unit.
bool ParseProvisionPlan(std::string_view text, ProvisionPlan& plan, PlanError& error);

enum class SerialSource { kNone, kFromMac, kPlan };
enum class MacMode { kKeep, kAuto };
enum class ClockMode { kNone, kLocal, kUtc };

struct ProvisionSettings {
  std::optional<std::string> model;  // UTF-8
  SerialSource serial = SerialSource::kNone;
  std::optional<int> cameraType;
  MacMode mac = MacMode::kKeep;
  ClockMode clock = ClockMode::kNone;
  bool badPixels = false;
  bool reboot = false;
  // How long a rebooted unit has to answer as what it was told to be.
  std::chrono::milliseconds comeBack{60000};
  // How long a unit has to answer with its new address.
  std::chrono::milliseconds addressWait{10000};
  size_t jobs = 8;
  bool force = false;  // provision units the records show done
};

// "SN" and the twelve hex digits (upper case) of a MAC address.
std::string SerialFromMac(const uint8_t* mac);

// What earlier provisioning runs left, from the production records.
class ProvisionHistory {
 public:
  ProvisionHistory() = default;
  explicit ProvisionHistory(const std::vector<RunRecord>& records);

  bool DoneSerial(std::string_view serial) const;
  bool DoneMacAfter(std::string_view mac) const;
  // A run that wrote a MAC address and did not end done: the address and
  // the serial number it wrote (empty when none).
  struct Written {
    std::string macBefore;
    std::string macWritten;
    std::string serial;
  };
  // By the device's address before that run, or by the address it wrote.
  std::optional<Written> ByMacBefore(std::string_view mac) const;
  std::optional<Written> ByMacWritten(std::string_view mac) const;
  // The done run of the device that answers with `mac` after it: its
  // address before and serial number (macWritten is `mac`).
  std::optional<Written> DoneByMacAfter(std::string_view mac) const;

 private:
  std::set<std::string> doneSerials_;
  std::set<std::string> doneMacs_;              // lower case
  std::map<std::string, Written> byBefore_;     // lower case
  std::map<std::string, Written> byWritten_;    // lower case
  std::map<std::string, Written> doneByAfter_;  // lower case
};

// One unit of a run, as planned before anything is sent.
struct ProvisionUnit {
  uint8_t mac[6]{};    // as the plan names it or the search found it
  size_t line = 0;     // plan line, 0 for a unit of --all
  bool found = false;  // the search found it (as `device`)
  LineDevice device;   // when found
  std::string serial;  // to write; empty: none
  std::string model;   // to write; empty: none
  std::optional<int> cameraType;
  std::optional<uint32_t> ip;  // new address
  // An earlier run wrote this MAC address and did not finish: it is written
  // again (no new allocation), with that run's serial number.
  std::optional<std::string> resumeMac;
  bool skip = false;                    // the records show it done
  std::vector<std::string_view> steps;  // the steps it will run, in order
};

// The units of a plan (rows in plan order) or, without one, of every IP
// camera of the current protocol the search found (in MAC order), with
// what earlier runs left applied.
std::vector<ProvisionUnit> PlanUnits(const std::optional<ProvisionPlan>& plan,
                                     const std::vector<LineDevice>& devices,
                                     const ProvisionSettings& settings,
                                     const ProvisionHistory& history);

enum class UnitResult { kDone, kFailed, kSkipped };
std::string_view UnitResultName(UnitResult result);  // "done", "failed", "skipped"

struct UnitOutcome {
  size_t index = 0;      // into the units
  std::string mac;       // before, "xx:xx:xx:xx:xx:xx"
  std::string serial;    // written (or planned)
  std::string model;     // written (or planned)
  std::string macAfter;  // what it answers with at the end
  std::string ip;        // its address at the end
  UnitResult result = UnitResult::kFailed;
  std::string step;     // failed: the step
  std::string message;  // failed: the step's message
  std::chrono::milliseconds elapsed{0};
};

// What every unit of a run shares.
struct ProvisionEnvironment {
  LineSearch& search;  // adapters open; the units' devices found by it
  // The production ledger; null: `unavailable` says why, and no unit is
  // touched (a unit that cannot be recorded cannot be resumed).
  Ledger* ledger = nullptr;
  std::string unavailable;
  RunContext context;          // frontEnd kProvisionFrontEnd
  InitSessionOptions session;  // credentials, counters, clock, time-outs (no recorder)
  RunRecorder::Clock now = [] { return std::chrono::system_clock::now(); };
};

class ProvisionRun {
 public:
  ProvisionRun(ProvisionEnvironment environment, ProvisionSettings settings);
  ~ProvisionRun();
  ProvisionRun(const ProvisionRun&) = delete;
  ProvisionRun& operator=(const ProvisionRun&) = delete;

  // Called once per unit as it ends, on a worker thread, one call at a time.
  using Progress = std::function<void(const UnitOutcome&)>;
  // Runs the units, `jobs` at a time. Skipped units are reported first.
  // Once `cancel` is set no further unit begins; those on the wire finish.
  // Returns the outcomes of every unit that ended, in unit order.
  std::vector<UnitOutcome> Run(const std::vector<ProvisionUnit>& units, const Progress& progress,
                               const std::atomic<bool>* cancel = nullptr);

 private:
  class Watch;
  UnitOutcome RunUnit(const ProvisionUnit& unit);

  ProvisionEnvironment env_;
  ProvisionSettings settings_;
  std::unique_ptr<Ledger> lockedLedger_;  // env_.ledger behind the run's lock
  std::mutex allocateMutex_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace brenlow
