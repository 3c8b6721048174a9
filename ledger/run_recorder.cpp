/*
 * Writes a run's rows through the ledger in the order Begin, Step, End, with flags deciding what a
 * later call may still do. A row that cannot be written goes to Fail, which keeps only the first
 * reason; once a reason is held RecordFailed() is true and End refuses success. The run id drawn
 * in the constructor ties the rows together.
 */
#include "ledger/run_recorder.h"

#include <utility>

#include "ledger/run_identity.h"

namespace brenlow {

RunRecorder::RunRecorder(Ledger* ledger, std::string unavailable, bool lineCounters,
                         RunContext context, Clock now)
    : ledger_(ledger),
      unavailable_(std::move(unavailable)),
      lineCounters_(lineCounters),
      context_(std::move(context)),
      now_(std::move(now)),
      runId_(RandomId()) {}

std::string RunRecorder::Now() const {
  return UtcTimestamp(now_());
}

void RunRecorder::Fail(std::string reason) {
  // The first fault is the one that explains the others.
  if (recordError_.empty()) recordError_ = std::move(reason);
}

void RunRecorder::NoteFault(std::string reason) {
  Fail(std::move(reason));
}

bool RunRecorder::Begin(std::string_view ip, std::string_view macBefore) {
  // A repeated call writes nothing and gives the first call's answer, so a failed begin is not
  // tried again.
  if (begun_ || beginFailed_) return begun_;
  if (!ledger_) {
    beginFailed_ = true;
    Fail("no production record: " + unavailable_);
    return false;
  }
  RunBegun row{runId_,
               context_.station,
               context_.operatorName,
               context_.programVersion,
               context_.frontEnd,
               std::string(ip),
               std::string(macBefore),
               Now()};
  std::string error;
  if (!ledger_->BeginRun(row, error)) {
    beginFailed_ = true;
    Fail("production record not written: " + error);
    return false;
  }
  begun_ = true;
  macBefore_ = std::string(macBefore);
  return true;
}

void RunRecorder::Step(std::string_view name, std::string_view value, std::string_view message,
                       bool ok) {
  // Noted before the guard below, so a failed step counts even when its row is not written.
  if (!ok) stepFailed_ = true;
  if (!begun_ || ended_) return;
  // The number advances even when the row fails: a lost third row leaves 1, 2, 4.
  RunStep step{++seq_,
               std::string(name),
               std::string(value),
               std::string(message),
               std::string(ok ? kResultOk : kResultFailed),
               Now()};
  std::string error;
  if (!ledger_->AddStep(runId_, step, error)) {
    Fail("production record of step " + std::string(name) + " not written: " + error);
  }
}

bool RunRecorder::End(bool ok, RunEnd facts) {
  if (ended_) return false;
  ended_ = true;
  if (!begun_) {
    // A failed Begin has already left its reason.
    if (!beginFailed_) Fail("the run never began");
    return false;
  }
  // Judged before the end row is sent, so one lost step row stores the run as failed even when
  // `ok` is true.
  bool succeeded = ok && !stepFailed_ && !RecordFailed();
  facts.result = std::string(succeeded ? kResultOk : kResultFailed);
  facts.endedAt = Now();
  std::string error;
  if (!ledger_->EndRun(runId_, facts, error)) {
    Fail("production record of the end not written: " + error);
    return false;
  }
  return succeeded;
}

}  // namespace brenlow
