/*
 * Takes units through provisioning on several worker threads, from the new address over the
 * settings to the reboot and the check that the unit came back. Run hands each pending unit to one
 * worker, and RunUnit carries it through, stopping at the first step that fails. The workers share
 * one search, reached through Watch, which serialises sending and keeps the newest reply of each
 * MAC, and one ledger behind a lock. A unit's record is begun before anything is sent to it, and
 * its address is changed before the session opens, because the session connects to that address.
 */
#include "line/provision.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <utility>

#include "line/address_plan.h"
#include "platform/text/fixed_text.h"
#include "provisioning/camera_type.h"

namespace brenlow {

std::string_view UnitResultName(UnitResult result) {
  switch (result) {
    case UnitResult::kDone:
      return "done";
    case UnitResult::kFailed:
      return "failed";
    case UnitResult::kSkipped:
      return "skipped";
  }
  // Reached only by a value outside the enumeration; with no default label, a compiler can still
  // warn when a new result is not handled above.
  return "failed";
}

namespace {

using Steady = std::chrono::steady_clock;

// A Ledger that one lock serialises, for the workers of one run.
class LockedLedger : public Ledger {
 public:
  // The wrapped ledger is held by reference and must outlive this object. The lock covers one call
  // at a time, so calls of other workers can fall between two calls of the same worker.
  explicit LockedLedger(Ledger& ledger) : ledger_(ledger) {}
  // Passed on without the lock, as is HoldsLineCounters, so the ledger must be able to answer
  // these two while another thread is inside one of its other calls.
  std::string_view Backend() const override { return ledger_.Backend(); }
  bool ServerRole(std::string& server, std::string& role, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.ServerRole(server, role, error);
  }
  bool HoldsLineCounters() const override { return ledger_.HoldsLineCounters(); }
  int SchemaVersion() const override {
    std::lock_guard lock(mutex_);
    return ledger_.SchemaVersion();
  }
  bool BeginRun(const RunBegun& begun, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.BeginRun(begun, error);
  }
  bool AddStep(std::string_view runId, const RunStep& step, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.AddStep(runId, step, error);
  }
  bool EndRun(std::string_view runId, const RunEnd& end, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.EndRun(runId, end, error);
  }
  std::optional<std::vector<RunRecord>> Records(const RecordFilter& filter,
                                                std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.Records(filter, error);
  }
  AllocationResult Allocate(const AllocationRequest& request) override {
    std::lock_guard lock(mutex_);
    return ledger_.Allocate(request);
  }
  bool RecordAllocation(const MacEntry& entry, uint32_t value, std::string_view runId,
                        std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.RecordAllocation(entry, value, runId, error);
  }
  bool RecordMacState(std::string_view mac, std::string_view state, std::string_view serial,
                      std::string_view station, std::string_view runId, std::string_view at,
                      std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.RecordMacState(mac, state, serial, station, runId, at, error);
  }
  bool FindForeignWrite(std::string_view mac, std::string_view serial, std::string_view runId,
                        std::optional<ForeignWrite>& found, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.FindForeignWrite(mac, serial, runId, found, error);
  }
  std::optional<std::map<std::string, uint64_t>> Counters(std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.Counters(error);
  }
  std::optional<std::vector<MacEntry>> AllocatedNotWritten(std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.AllocatedNotWritten(error);
  }
  std::optional<std::map<std::string, uint64_t>> RaiseCounters(
      const std::map<std::string, uint64_t>& atLeast, std::string& error) override {
    std::lock_guard lock(mutex_);
    return ledger_.RaiseCounters(atLeast, error);
  }

 private:
  Ledger& ledger_;
  // Mutable because SchemaVersion is const and still has to lock.
  mutable std::mutex mutex_;
};

// Probe rounds while a unit waits for an answer: often enough that a unit
// that is back is seen within a fraction of a second, seldom enough that a
// cart of 200 does not flood the segment.
constexpr std::chrono::milliseconds kProbeInterval{400};

}  // namespace

// The replies of the run's search, by the MAC address each reports, and the
// probe rounds while units wait for one.
class ProvisionRun::Watch {
 public:
  explicit Watch(LineSearch& search) : search_(search) {
    search_.SetReplyObserver([this](const DeviceEntry& entry, bool, int32_t) { OnReply(entry); });
  }
  // Takes the observer off before the members go, since it holds `this` and a capture thread would
  // otherwise call into a destroyed object.
  ~Watch() { search_.SetReplyObserver({}); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Sends the set-network request under the send lock.
  bool SendSetNetwork(int32_t adapter, const uint8_t* mac, const NetParams& params) {
    // Await takes the same lock around its probe round, so one worker's request and another's
    // probes do not overlap in the search.
    std::lock_guard lock(sendMutex_);
    return search_.SendSetNetwork(adapter, mac, params);
  }

  // Waits until `mac` has answered after `since` reporting `expected`, or
  // `deadline`; probes meanwhile.
  std::optional<DeviceEntry> Await(const uint8_t* mac, const ExpectedSettings& expected,
                                   Steady::time_point since, Steady::time_point deadline) {
    // The kept reply is looked at before the clock, so an answer that is already in counts even
    // when the deadline has just passed.
    const uint64_t key = MacKeyOf(mac);
    std::unique_lock lock(mutex_);
    for (;;) {
      auto it = seen_.find(key);
      // Both tests are needed: the time keeps out a reply that came before the request or reboot
      // waited on, the settings keep out a fresh reply that still reports the old address.
      if (it != seen_.end() && it->second.second >= since && Reports(it->second.first, expected)) {
        return it->second.first;
      }
      const Steady::time_point now = Steady::now();
      if (now >= deadline) return std::nullopt;
      if (now >= nextProbe_) {
        // Claimed before the lock is released, so the other waiters see this round as taken: ten
        // waiting units cause one round per 400 ms, not ten.
        nextProbe_ = now + kProbeInterval;
        // Released while probing, since OnReply needs this mutex to store the answers and would
        // hold up the capture threads.
        lock.unlock();
        {
          std::lock_guard send(sendMutex_);
          search_.Probe(LineProtocol::kCurrent);
        }
        lock.lock();
        // Replies may have come in while the lock was released, so the map is read again before
        // any waiting.
        continue;
      }
      // Wakes for a reply, the next round or the deadline, whichever is first: with 150 ms left
      // and the next round 300 ms away, it wakes after 150 ms and gives up. A needless wake-up
      // does no harm, because the loop tests everything again.
      changed_.wait_until(lock, std::min(deadline, nextProbe_));
    }
  }

  // Whether `mac` answered after `since`.
  bool AnsweredSince(const uint8_t* mac, Steady::time_point since) {
    // Unlike Await, this neither waits nor looks at the settings the reply reported.
    std::lock_guard lock(mutex_);
    auto it = seen_.find(MacKeyOf(mac));
    return it != seen_.end() && it->second.second >= since;
  }

 private:
  void OnReply(const DeviceEntry& entry) {
    {
      std::lock_guard lock(mutex_);
      // Only the newest reply of a MAC is kept, stamped with its arrival time here, so it can be
      // compared with the times the workers take.
      seen_[MacKeyOf(entry.macAddress)] = {entry, Steady::now()};
    }
    // Workers waiting for different MACs share this condition variable; waking just one could wake
    // the wrong one.
    changed_.notify_all();
  }

  LineSearch& search_;
  std::mutex sendMutex_;  // one thread at a time sends through the search
  std::mutex mutex_;      // guards seen_ and nextProbe_
  std::condition_variable changed_;
  std::unordered_map<uint64_t, std::pair<DeviceEntry, Steady::time_point>> seen_;
  // Starts at the clock's epoch, so the first waiter probes at once.
  Steady::time_point nextProbe_{};
};

ProvisionRun::ProvisionRun(ProvisionEnvironment environment, ProvisionSettings settings)
    : env_(std::move(environment)), settings_(std::move(settings)) {
  // Stays null without a ledger; RunUnit then fails the unit before sending it anything.
  if (env_.ledger) lockedLedger_ = std::make_unique<LockedLedger>(*env_.ledger);
  watch_ = std::make_unique<Watch>(env_.search);
  if (settings_.jobs == 0) settings_.jobs = 1;
}

// Defined here because destroying the watch needs the full type of Watch, which only this file
// has.
ProvisionRun::~ProvisionRun() = default;

std::vector<UnitOutcome> ProvisionRun::Run(const std::vector<ProvisionUnit>& units,
                                           const Progress& progress,
                                           const std::atomic<bool>* cancel) {
  // An entry still empty at the end marks a unit that was never started because of a cancel; it is
  // left out of the result, and the others keep the order of `units`.
  std::vector<std::optional<UnitOutcome>> outcomes(units.size());
  std::mutex reportMutex;
  auto report = [&](size_t index, UnitOutcome outcome) {
    // Progress is called under this lock, so its calls come one at a time, though from different
    // threads. A slow callback holds up every worker that has a unit to report.
    std::lock_guard lock(reportMutex);
    outcome.index = index;
    if (progress) progress(outcome);
    outcomes[index] = std::move(outcome);
  };
  std::vector<size_t> pending;
  for (size_t i = 0; i < units.size(); ++i) {
    const ProvisionUnit& unit = units[i];
    // Skipped units are reported here, on the calling thread and before any worker starts.
    if (!unit.skip) {
      pending.push_back(i);
      continue;
    }
    UnitOutcome outcome;
    outcome.mac = FormatMac(unit.mac);
    outcome.serial = unit.serial;
    outcome.model = unit.model;
    if (unit.found) {
      outcome.macAfter = FormatMac(unit.device.entry.macAddress);
      outcome.ip = ReadText(unit.device.entry.netParams.ipAddress);
    }
    outcome.result = UnitResult::kSkipped;
    outcome.message = "done before";
    report(i, std::move(outcome));
  }

  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      // Cancel is looked at between units only: a unit already begun runs to its end.
      if (cancel && cancel->load()) return;
      // Each value goes to one worker. With three pending units and two workers, 0, 1 and 2 are
      // handed out, then 3 and 4, which end the two workers.
      const size_t n = next.fetch_add(1);
      if (n >= pending.size()) return;
      report(pending[n], RunUnit(units[pending[n]]));
    }
  };
  // No more workers than pending units, and the calling thread is one of them: 8 jobs for 3 units
  // give two extra threads. With nothing pending, the single worker returns at once.
  const size_t jobs = std::min(settings_.jobs, std::max<size_t>(pending.size(), 1));
  std::vector<std::thread> threads;
  for (size_t j = 1; j < jobs; ++j) threads.emplace_back(worker);
  worker();
  // All workers have ended after this, so `outcomes` can be read below without the lock.
  for (std::thread& thread : threads) thread.join();

  std::vector<UnitOutcome> ended;
  for (auto& outcome : outcomes) {
    if (outcome) ended.push_back(std::move(*outcome));
  }
  return ended;
}

// Fills `out` as facts become known, so a failed unit still reports the address and MAC it had
// reached. Nothing is undone here when a later step fails.
UnitOutcome ProvisionRun::RunUnit(const ProvisionUnit& unit) {
  namespace step = provision_step;
  const Steady::time_point start = Steady::now();
  UnitOutcome out;
  out.mac = FormatMac(unit.mac);
  out.serial = unit.serial;
  out.model = unit.model;
  // Returns a copy of `out`, so every field has to be set before the call. Step and message are
  // taken over for a failure only.
  auto finish = [&](UnitResult result, std::string_view failedStep, std::string message) {
    out.result = result;
    if (result == UnitResult::kFailed) {
      out.step = std::string(failedStep);
      out.message = std::move(message);
    }
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
    return out;
  };
  if (!unit.found) return finish(UnitResult::kFailed, step::kSearch, "not found");
  if (unit.device.legacy) {
    return finish(UnitResult::kFailed, step::kSearch, "a legacy device: not provisioned here");
  }
  const DeviceEntry& entry = unit.device.entry;
  out.macAfter = FormatMac(entry.macAddress);
  out.ip = ReadText(entry.netParams.ipAddress);
  if (!lockedLedger_) {
    return finish(UnitResult::kFailed, step::kRecord,
                  "no production record: " + env_.unavailable + "; nothing was sent");
  }

  RunContext context = env_.context;
  context.frontEnd = std::string(kProvisionFrontEnd);
  RunRecorder recorder(lockedLedger_.get(), std::string(), lockedLedger_->HoldsLineCounters(),
                       context, env_.now);
  // The run has to stand in the ledger before the unit is changed; if it cannot be begun, the unit
  // is left as it was.
  if (!recorder.Begin(out.ip, out.macAfter)) {
    return finish(UnitResult::kFailed, step::kRecord,
                  recorder.RecordError() + "; nothing was sent");
  }

  // The address first: every later step talks to the unit there.
  LegacyDeviceInfo info = ToLegacyDeviceInfo(entry);
  // A unit already at the wanted address gets no request and no address step in its record.
  if (unit.ip && FormatIpv4(*unit.ip) != out.ip) {
    const std::string ipText = FormatIpv4(*unit.ip);
    // The request carries the whole set of network parameters, so it starts from those the unit
    // reported and changes the address alone.
    NetParams params = entry.netParams;
    WriteText(params.ipAddress, ipText);
    // Taken before sending, so that even an immediate answer counts as later than the request.
    const Steady::time_point sent = Steady::now();
    bool verified = false;
    std::string message;
    if (!watch_->SendSetNetwork(unit.device.adapter, entry.macAddress, params)) {
      message = "its adapter is no longer open";
    } else {
      ExpectedSettings expected;
      expected.ipAddress = ipText;
      verified =
          watch_->Await(entry.macAddress, expected, sent, sent + settings_.addressWait).has_value();
      if (!verified) {
        message = "not verified: no answer with " + ipText + " within " +
                  std::to_string(settings_.addressWait.count() / 1000) + " s";
      }
    }
    recorder.Step(step::kAddress, ipText, message, verified);
    if (!verified) {
      // No session exists yet to finish the run, so this path ends the record itself.
      recorder.End(false, RunEnd{{}, out.macAfter, {}, {}, {}, {}});
      return finish(UnitResult::kFailed, step::kAddress, message);
    }
    out.ip = ipText;
    // `info` was made from the entry as found; without this the session would go to the old
    // address.
    WriteText(info.ipAddress, ipText);
  }

  InitSessionOptions options = env_.session;
  options.recorder = &recorder;
  std::string macAfter = out.macAfter;
  std::string_view failedStep;
  std::string failure;
  {
    // The session lives in this inner block, so it is gone before the outcome is made, while the
    // recorder it points to outlives it.
    InitSession session(info, options);
    // Notes the step and its message, with the session's reason in parentheses if there is one,
    // and returns false so that a step can fail in one statement.
    auto failed = [&](std::string_view name, std::string_view message) {
      failedStep = name;
      failure = std::string(message);
      if (!session.LastReason().empty()) failure += " (" + session.LastReason() + ")";
      return false;
    };
    // Run as a lambda so that a failing step leaves the chain but not RunUnit: FinishRun below is
    // still reached and the record is closed.
    const bool ok = [&] {
      InitSession::Opening opening = session.Open();
      // Open and the clock calls report success with an empty message, the other steps with a
      // fixed text; each has to be compared in its own way.
      if (!opening.message.empty()) return failed(step::kLogin, opening.message);
      // Asked again after opening and before the first setting is submitted, so none is written
      // without a record.
      if (!recorder.Begun()) return failed(step::kRecord, recorder.RecordError());
      if (!unit.model.empty()) {
        std::string_view message = session.SubmitModel(unit.model);
        if (message != kMsgSetSucceeded) return failed(step::kModel, message);
      }
      if (!unit.serial.empty()) {
        std::string_view message = session.SubmitSerialNumber(unit.serial);
        if (message != kMsgSetSucceeded) return failed(step::kSerial, message);
      }
      if (settings_.mac == MacMode::kAuto) {
        std::string macText;
        // A MAC carried over from an earlier run is submitted again, and no new one is allocated
        // for the unit.
        if (unit.resumeMac) {
          macText = *unit.resumeMac;
        } else {
          MacAllocation allocation;
          {
            // The ledger's lock covers single calls; this one covers the whole allocation, so
            // workers allocate one after another.
            std::lock_guard lock(allocateMutex_);
            allocation = session.AllocateMac();
          }
          if (!allocation.message.empty()) {
            std::string message(allocation.message);
            if (!allocation.reason.empty()) message += " (" + allocation.reason + ")";
            return failed(step::kMac, message);
          }
          if (!allocation.macText)
            return failed(step::kMac, "this class of device has no address format");
          // A MAC text alone is not enough: if the session also holds a reason, the MAC is not
          // written and the step fails.
          if (!session.LastReason().empty()) return failed(step::kMac, kMsgMacAllocationFailed);
          macText = *allocation.macText;
        }
        std::string_view message = session.SubmitMac(macText);
        if (message != kMsgSetSucceeded) return failed(step::kMac, message);
        // Changed only after the write was accepted; until then, and when no MAC is to be set, it
        // stays the MAC the unit was found with.
        macAfter = AsciiLower(macText);
      }
      if (settings_.clock != ClockMode::kNone) {
        std::string_view message =
            settings_.clock == ClockMode::kUtc ? session.SetClockUtc() : session.SetClockLocal();
        if (!message.empty()) return failed(step::kClock, message);
      }
      if (unit.cameraType) {
        std::string_view message = session.SubmitCameraType(*unit.cameraType, nullptr);
        if (message != kMsgCameraTypeSet) return failed(step::kCameraType, message);
      }
      if (settings_.badPixels) {
        std::string_view message = session.CorrectBadPixels();
        if (message != kMsgBadPixelsCorrected) return failed(step::kBadPixels, message);
      }
      if (!settings_.reboot) return true;
      std::string_view message = session.Reboot();
      if (message != kMsgRebootSubmitted) return failed(step::kReboot, message);
      return true;
    }();

    if (ok && settings_.reboot) {
      // Come back: the unit answers a search with the MAC and address it
      // was given, and over the control connection with the model and
      // serial number it was given.
      const Steady::time_point rebooted = Steady::now();
      const Steady::time_point deadline = rebooted + settings_.comeBack;
      uint8_t expectedMac[6];
      ScanMacText(macAfter, expectedMac);
      ExpectedSettings expected;
      expected.ipAddress = out.ip;
      Steady::time_point since = rebooted;
      std::string verdict = "no answer with " + macAfter + " at " + out.ip + " within " +
                            std::to_string(settings_.comeBack.count() / 1000) + " s";
      bool back = false;
      while (!back) {
        if (!watch_->Await(expectedMac, expected, since, deadline)) {
          // Tells a unit that stayed silent from one that restarted without taking its new MAC; it
          // applies only when the MAC was to change.
          if (AsciiLower(out.macAfter) != macAfter &&
              watch_->AnsweredSince(entry.macAddress, rebooted)) {
            verdict = "came back with its old MAC " + out.macAfter + ", not " + macAfter;
          }
          break;
        }
        // The next pass needs a reply newer than this, so a unit that refuses the login is not
        // tried again on the same kept reply, and the probe rounds pace the retries.
        since = Steady::now();
        InitSessionOptions checkOptions = env_.session;
        // This login is only a check, so it is kept apart from the run's recorder.
        checkOptions.recorder = nullptr;
        LegacyDeviceInfo now = info;
        WriteText(now.macText, macAfter);
        InitSession check(now, checkOptions);
        InitSession::Opening opening = check.Open();
        if (!opening.message.empty() || !opening.deviceInfoRead) {
          // Answering searches but not yet serving: ask again while there is time.
          verdict = !opening.message.empty() ? std::string(opening.message)
                                             : "the device information could not be read";
          // The verdict stays as it is on a retry, so when time runs out the unit reports why its
          // last check failed rather than just that no answer came.
          if (Steady::now() >= deadline) break;
          continue;
        }
        // A wrong model or serial number is final and not retried, since the unit did answer. A
        // value that was not asked for is not compared.
        if (!unit.model.empty() && opening.model != unit.model) {
          verdict = "model " + opening.model + ", not " + unit.model;
          break;
        }
        if (!unit.serial.empty() && opening.serialNumber != unit.serial) {
          verdict = "serial number " + opening.serialNumber + ", not " + unit.serial;
          break;
        }
        back = true;
        verdict.clear();
      }
      recorder.Step(step::kComeBack, macAfter + " " + out.ip, verdict, back);
      if (!back) {
        failedStep = step::kComeBack;
        failure = verdict;
      } else {
        // With a reboot, the new MAC is reported only after the unit has answered with it.
        out.macAfter = macAfter;
      }
    }
    // Called after success and failure alike. If every step passed but the run could not be
    // finished, the unit counts as failed at the record step; an earlier failure keeps its own
    // step and message.
    const bool succeeded = session.FinishRun(failedStep.empty());
    if (failedStep.empty() && !succeeded) {
      failedStep = step::kRecord;
      failure = recorder.RecordError();
    }
  }
  // Without a reboot there is no check to wait for, so the MAC written is reported, even if a
  // later step failed.
  if (!settings_.reboot) out.macAfter = macAfter;
  if (!failedStep.empty()) return finish(UnitResult::kFailed, failedStep, failure);
  return finish(UnitResult::kDone, {}, {});
}

}  // namespace brenlow
