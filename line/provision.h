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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/run_recorder.h"
#include "line/line_search.h"
#include "line/provision_plan.h"
#include "line/verify.h"
#include "provisioning/init_session.h"

namespace brenlow {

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
