// The production record of one provisioning run, written as the run goes:
// the "begun" row before the first command, one row per step as it ends,
// and the end row when the run is over. The dialog and the command-line
// tool record through this one class (inside their InitSession).
//
// A row that cannot be written is remembered: RecordError() says why, the
// front end shows it, and the run does not count as a success. A run whose
// begun row could not be written writes no more rows (they would belong to
// no run).
//
// Threading: one thread, like the session that drives it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "ledger/ledger.h"

namespace brenlow {

// "生产记录写入失败": a row of the run's production record could not be
// written. The dialog shows it when it closes with an incomplete record;
// every procedure of a begun run answers it, without sending anything,
// once a row could not be written (the detail line or stderr says why).
inline constexpr std::string_view kMsgRecordNotWritten = "生产记录写入失败";

// Where and by whom a run is made.
struct RunContext {
  std::string station;
  std::string operatorName;
  std::string programVersion;
  std::string frontEnd;  // "dialog", "init" or "lens"
};

class RunRecorder {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `ledger` may be null when it could not be opened: `unavailable` says
  // why, and every row fails with that reason. `lineCounters`: the line's
  // MAC counters are in the configured ledger (PostgreSQL), so addresses
  // come from it and never from the station's counter file.
  RunRecorder(
      Ledger* ledger, std::string unavailable, bool lineCounters, RunContext context,
      Clock now = [] { return std::chrono::system_clock::now(); });

  // Writes the begun row; false when it could not be written.
  bool Begin(std::string_view ip, std::string_view macBefore);
  // Writes one step row (after Begin).
  void Step(std::string_view name, std::string_view value, std::string_view message, bool ok);
  // Writes the end row: ok only when every step succeeded and every row
  // was written; `ok` is the front end's own verdict on the run. Returns
  // whether the run may count as a success (false as well when the end row
  // could not be written). A second call does nothing and returns false.
  bool End(bool ok, RunEnd facts);

  // Notes a ledger fault outside the run's rows (an address the ledger did
  // not record): the run can no longer succeed.
  void NoteFault(std::string reason);

  bool Begun() const { return begun_; }
  // The device's address as the begun row has it.
  const std::string& MacBefore() const { return macBefore_; }
  bool Ended() const { return ended_; }
  bool AnyStepFailed() const { return stepFailed_; }
  bool RecordFailed() const { return !recordError_.empty(); }
  const std::string& RecordError() const { return recordError_; }

  Ledger* ledger() const { return ledger_; }
  const std::string& Unavailable() const { return unavailable_; }
  bool LineCounters() const { return lineCounters_; }
  const std::string& RunId() const { return runId_; }
  const RunContext& Context() const { return context_; }
  std::string Now() const;

 private:
  void Fail(std::string reason);

  Ledger* ledger_;
  std::string unavailable_;
  bool lineCounters_;
  RunContext context_;
  Clock now_;
  std::string runId_;
  std::string macBefore_;
  int seq_ = 0;
  bool begun_ = false;
  bool beginFailed_ = false;
  bool ended_ = false;
  bool stepFailed_ = false;
  std::string recordError_;
};

}  // namespace brenlow
