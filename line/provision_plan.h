// The plan of a provisioning run, made before anything is sent: the plan
// file (ParseProvisionPlan), the run's settings, what earlier runs left in
// the production records (ProvisionHistory) and the units with the steps
// each will run (PlanUnits). The run itself is in provision.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"
#include "line/line_search.h"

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

// A text with its ASCII letters in lower case, as MAC texts are compared.
std::string AsciiLower(std::string_view text);

}  // namespace brenlow
