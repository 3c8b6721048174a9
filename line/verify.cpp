#include "line/verify.h"

#include <algorithm>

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
  if (result.twoDevices) {
    return "not verified: two devices answer as MAC " + FormatMac(result.lastReported.macAddress) +
           " (" + SettingsText(result.otherReported) + " and " + SettingsText(result.lastReported) +
           ")";
  }
  if (!result.answered) return "not verified: no answer";
  return "not verified: " + SettingsText(result.lastReported);
}

Verifier::Verifier(LineSearch& search, const WaitClock& clock, uint32_t seed)
    : search_(search), clock_(clock), schedule_(seed) {
  search_.SetReplyObserver(
      [this](const DeviceEntry& entry, bool legacy, int32_t) { OnReply(entry, legacy); });
}

Verifier::~Verifier() {
  search_.SetReplyObserver(nullptr);
}

void Verifier::OnReply(const DeviceEntry& entry, bool legacy) {
  std::lock_guard lock(mutex_);
  auto found = byMac_.find(MacKeyOf(entry.macAddress));
  if (found == byMac_.end()) return;
  bool any = false;
  for (size_t id : found->second) {
    Target& t = targets_[id];
    if (t.done || t.result.twoDevices) continue;
    t.result.answered = true;
    if (t.round != round_) {
      t.round = round_;
      t.roundFirst = entry;
      t.roundFirstLegacy = legacy;
    } else if (round_ > t.firstRound &&
               AnswersDiffer(t.roundFirst, t.roundFirstLegacy, entry, legacy)) {
      t.result.twoDevices = true;
      t.result.otherReported = t.roundFirst;
      any = true;
    }
    t.result.lastReported = entry;
    if (!t.matchedAt && Reports(entry, t.target.expected)) {
      t.matchedAt = clock_.Now();
      any = true;
    }
  }
  if (any) changed_.notify_all();
}

size_t Verifier::Add(const VerifyTarget& target, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  size_t id = targets_.size();
  Target added;
  added.target = target;
  added.deadline = deadline;
  added.firstRound = round_ + 1;
  targets_.push_back(added);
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
  const Target& t = targets_[id];
  VerifyResult result = t.result;
  result.verified = t.matchedAt.has_value() && !t.result.twoDevices;
  return result;
}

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
      const bool settled =
          t.matchedAt && round_ > t.firstRound && now >= roundSentAt_ + kVerifySettle;
      if (!(t.result.twoDevices || settled || now >= t.deadline)) continue;
      t.done = true;
      t.result.verified = t.matchedAt.has_value() && !t.result.twoDevices;
      finished.emplace_back(id, t.result);
      auto& ids = byMac_[MacKeyOf(t.target.mac)];
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    }
    return !finished.empty();
  };
  for (;;) {
    if (collect()) return finished;
    const bool pending =
        std::any_of(targets_.begin(), targets_.end(), [](const Target& t) { return !t.done; });
    if (!pending) return finished;
    Clock::time_point now = clock_.Now();
    if (probeNow_ || now >= nextRound_) {
      probeNow_ = false;
      LineProtocol protocol = ProtocolLocked();
      ++round_;
      roundSentAt_ = clock_.Now();
      lock.unlock();
      search_.Probe(protocol);
      lock.lock();
      nextRound_ = clock_.Now() + schedule_.Next();
      continue;
    }
    if (now >= until) return finished;
    Clock::time_point wake = std::min(nextRound_, until);
    for (const Target& t : targets_) {
      if (t.done) continue;
      wake = std::min(wake, t.deadline);
      if (t.matchedAt && round_ > t.firstRound) wake = std::min(wake, roundSentAt_ + kVerifySettle);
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
    for (auto& [done, result] : verifier.Step(Clock::now() + std::chrono::milliseconds(100))) {
      if (done == id) return result;
    }
  }
}

}  // namespace brenlow
