/*
 * Probes in rounds until a changed device answers with its new settings. Step, on the caller's
 * thread, raises round_ and sends the probe; replies come back through OnReply on the capture
 * threads, which finds the targets by MAC and lets the ChangeReplies of each judge the entry
 * against the current round. A reply that decides something wakes Step, which collects the ended
 * targets and takes them out of byMac_. Both sides share the targets and round_ under mutex_.
 */
#include "line/verify.h"

#include <algorithm>
#include <utility>

#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {
using Clock = std::chrono::steady_clock;

template <size_t N>
bool Matches(const char (&field)[N], const std::string& expected) {
  return expected.empty() || ReadText(field) == expected;
}
}  // namespace

bool Reports(const DeviceEntry& entry, const ExpectedSettings& expected) {
  const NetParams& p = entry.netParams;
  return Matches(p.ipAddress, expected.ipAddress) && Matches(p.subnetMask, expected.subnetMask) &&
         Matches(p.gateway, expected.gateway) && Matches(p.dnsServer, expected.dnsServer);
}

namespace {
std::string SettingsText(const DeviceEntry& entry) {
  const NetParams& p = entry.netParams;
  return "ip " + GbkToUtf8(ReadText(p.ipAddress)) + " mask " + GbkToUtf8(ReadText(p.subnetMask)) +
         " gateway " + GbkToUtf8(ReadText(p.gateway)) + " dns " + GbkToUtf8(ReadText(p.dnsServer));
}
}  // namespace

std::string DescribeVerification(const VerifyResult& result) {
  if (result.verified) return "verified";
  // Tested before `answered`, which is set as well once two devices have replied.
  if (result.twoDevices) {
    return "not verified: two devices answer as MAC " + FormatMac(result.lastReported.macAddress) +
           " (" + SettingsText(result.otherReported) + " and " + SettingsText(result.lastReported) +
           ")";
  }
  if (!result.answered) return "not verified: no answer";
  return "not verified: " + SettingsText(result.lastReported);
}

ChangeReplies::ChangeReplies(ExpectedSettings expected, uint64_t firstRound, time_point deadline)
    : expected_(std::move(expected)), firstRound_(firstRound), deadline_(deadline) {}

bool ChangeReplies::OnReply(const DeviceEntry& entry, bool legacy, uint64_t round, time_point now) {
  if (result_.twoDevices) return false;
  result_.answered = true;
  bool decided = false;
  // replyRound_ starts at UINT64_MAX, so the very first reply takes this branch even while the
  // round is still 0.
  if (replyRound_ != round) {
    replyRound_ = round;
    roundFirst_ = entry;
    roundFirstLegacy_ = legacy;
  } else if (round > firstRound_ && AnswersDiffer(roundFirst_, roundFirstLegacy_, entry, legacy)) {
    result_.twoDevices = true;
    result_.otherReported = roundFirst_;
    decided = true;
  }
  result_.lastReported = entry;
  if (!Reports(entry, expected_)) {
    // The device answers with other settings again (it went back, or
    // refused the change after taking it): it is the latest answer that
    // counts, so the new settings must be seen anew.
    matchedAt_.reset();
  } else if (!matchedAt_) {
    // Set by the first match only: further matching replies return false and wake nobody.
    matchedAt_ = now;
    decided = true;
  }
  return decided;
}

bool ChangeReplies::Ended(time_point now, uint64_t round, time_point roundAt) const {
  return now >= EndsBy(round, roundAt);
}

ChangeReplies::time_point ChangeReplies::EndsBy(uint64_t round, time_point roundAt) const {
  if (result_.twoDevices) return time_point::min();  // decided at once
  // With firstRound_ 1, a match in round 1 still waits for the deadline. Once round 2 goes out at
  // time T, the end moves to T + 250 ms, or to the deadline if that is sooner. Each newer round
  // moves roundAt, so the settling time starts over.
  if (matchedAt_ && round > firstRound_) return std::min(deadline_, roundAt + kVerifySettle);
  return deadline_;
}

VerifyResult ChangeReplies::Result() const {
  VerifyResult result = result_;
  result.verified = matchedAt_.has_value() && !result_.twoDevices;
  return result;
}

Verifier::Verifier(LineSearch& search, const WaitClock& clock, uint32_t seed)
    : search_(search), clock_(clock), schedule_(seed) {
  search_.SetReplyObserver(
      [this](const DeviceEntry& entry, bool legacy, int32_t) { OnReply(entry, legacy); });
}

Verifier::~Verifier() {
  // The observer holds `this`, so it must be gone before the members are.
  search_.SetReplyObserver(nullptr);
}

void Verifier::OnReply(const DeviceEntry& entry, bool legacy) {
  std::lock_guard lock(mutex_);
  auto found = byMac_.find(MacKeyOf(entry.macAddress));
  if (found == byMac_.end()) return;
  bool any = false;
  const Clock::time_point now = clock_.Now();
  for (size_t id : found->second) {
    Target& t = targets_[id];
    if (!t.done && t.replies.OnReply(entry, legacy, round_, now)) any = true;
  }
  // Step may be sleeping until a deadline that this reply has just brought forward. A reply that
  // takes a match back does not notify: Step then wakes early, finds nothing ended and works out a
  // new wait.
  if (any) changed_.notify_all();
}

size_t Verifier::Add(const VerifyTarget& target, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  size_t id = targets_.size();
  // The id is the index in targets_, which never shrinks, so ids stay valid after a target is
  // done. The next Step opens round_ + 1, hence that number as the target's first round.
  targets_.push_back({target, ChangeReplies(target.expected, round_ + 1, deadline), false});
  byMac_[MacKeyOf(target.mac)].push_back(id);
  probeNow_ = true;
  schedule_.Restart();
  return id;
}

size_t Verifier::Pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(targets_.begin(), targets_.end(), [](const Target& t) { return !t.done; }));
}

VerifyResult Verifier::Snapshot(size_t id) const {
  std::lock_guard lock(mutex_);
  if (id >= targets_.size()) return {};
  return targets_[id].replies.Result();
}

// The caller holds mutex_. One probe serves all pending targets, so a mix of legacy and current
// ones needs both protocols.
LineProtocol Verifier::ProtocolLocked() const {
  bool current = false, legacy = false;
  for (const Target& t : targets_) {
    if (t.done) continue;
    (t.target.legacy ? legacy : current) = true;
  }
  if (current && legacy) return LineProtocol::kBoth;
  return legacy ? LineProtocol::kLegacy : LineProtocol::kCurrent;
}

std::vector<std::pair<size_t, VerifyResult>> Verifier::Step(Clock::time_point until) {
  std::vector<std::pair<size_t, VerifyResult>> finished;
  std::unique_lock lock(mutex_);
  auto collect = [&] {
    const Clock::time_point now = clock_.Now();
    for (size_t id = 0; id < targets_.size(); ++id) {
      Target& t = targets_[id];
      if (t.done) continue;
      if (!t.replies.Ended(now, round_, roundSentAt_)) continue;
      t.done = true;
      finished.emplace_back(id, t.replies.Result());
      auto& ids = byMac_[MacKeyOf(t.target.mac)];
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
    return !finished.empty();
  };
  for (;;) {
    // Runs before any probing, so a target whose deadline has already passed is returned without
    // another round.
    if (collect()) return finished;
    const bool pending =
        std::any_of(targets_.begin(), targets_.end(), [](const Target& t) { return !t.done; });
    if (!pending) return finished;
    Clock::time_point now = clock_.Now();
    if (probeNow_ || now >= nextRound_) {
      probeNow_ = false;
      LineProtocol protocol = ProtocolLocked();
      // Raised before the probe leaves, so that a quick reply to it counts for this round and not
      // for the one before.
      ++round_;
      roundSentAt_ = clock_.Now();
      // OnReply needs the mutex on the capture threads; holding it through the probe would stall
      // them.
      lock.unlock();
      search_.Probe(protocol);
      lock.lock();
      nextRound_ = clock_.Now() + schedule_.Next();
      // Replies may have decided a target while the lock was released, so collect again before
      // waiting.
      continue;
    }
    // Checked after the probe: a Step whose `until` has already passed still sends a round that is
    // due, such as the one Add asks for.
    if (now >= until) return finished;
    Clock::time_point wake = std::min(nextRound_, until);
    for (const Target& t : targets_) {
      if (!t.done) wake = std::min(wake, t.replies.EndsBy(round_, roundSentAt_));
    }
    clock_.WaitUntil(changed_, lock, wake);
  }
}

VerifyResult VerifyChange(LineSearch& search, const VerifyTarget& target,
                          std::chrono::milliseconds wait, const std::atomic<bool>* cancel) {
  Verifier verifier(search);
  size_t id = verifier.Add(target, Clock::now() + wait);
  for (;;) {
    if (cancel && cancel->load()) return {};
    // Short steps let `cancel` be noticed about every 100 ms; a cancelled check returns an empty
    // result, neither verified nor answered.
    for (auto& [done, result] : verifier.Step(Clock::now() + std::chrono::milliseconds(100))) {
      if (done == id) return result;
    }
  }
}

}  // namespace brenlow
