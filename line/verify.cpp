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

std::string DescribeVerification(const VerifyResult& result) {
  if (result.verified) return "verified";
  if (!result.answered) return "not verified: no answer";
  const NetParams& p = result.lastReported.netParams;
  return "not verified: ip " + GbkToUtf8(ReadText(p.ipAddress)) + " mask " +
         GbkToUtf8(ReadText(p.subnetMask)) + " gateway " + GbkToUtf8(ReadText(p.gateway)) +
         " dns " + GbkToUtf8(ReadText(p.dnsServer));
}

Verifier::Verifier(LineSearch& search) : search_(search) {
  search_.SetReplyObserver([this](const DeviceEntry& entry, bool, int32_t) { OnReply(entry); });
}

Verifier::~Verifier() {
  search_.SetReplyObserver(nullptr);
}

void Verifier::OnReply(const DeviceEntry& entry) {
  std::lock_guard lock(mutex_);
  auto found = byMac_.find(MacKeyOf(entry.macAddress));
  if (found == byMac_.end()) return;
  bool any = false;
  for (size_t id : found->second) {
    Target& t = targets_[id];
    if (t.done) continue;
    t.result.answered = true;
    t.result.lastReported = entry;
    if (Reports(entry, t.target.expected)) {
      t.result.verified = true;
      any = true;
    }
  }
  if (any) changed_.notify_all();
}

size_t Verifier::Add(const VerifyTarget& target, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  size_t id = targets_.size();
  targets_.push_back({target, deadline, {}, false});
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
  return id < targets_.size() ? targets_[id].result : VerifyResult{};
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
    const Clock::time_point now = Clock::now();
    for (size_t id = 0; id < targets_.size(); ++id) {
      Target& t = targets_[id];
      if (t.done || !(t.result.verified || now >= t.deadline)) continue;
      t.done = true;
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
    Clock::time_point now = Clock::now();
    if (probeNow_ || now >= nextRound_) {
      probeNow_ = false;
      LineProtocol protocol = ProtocolLocked();
      lock.unlock();
      search_.Probe(protocol);
      lock.lock();
      nextRound_ = Clock::now() + schedule_.Next();
      continue;
    }
    if (now >= until) return finished;
    Clock::time_point wake = std::min(nextRound_, until);
    for (const Target& t : targets_) {
      if (!t.done) wake = std::min(wake, t.deadline);
    }
    changed_.wait_until(lock, wake);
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
