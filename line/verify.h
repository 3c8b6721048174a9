// Verification of an address change: after the set-network request or the
// change-IP frame went out, the device is searched for (by its MAC, on
// every adapter of the search) until it answers with the new settings. A
// sent frame only says "sent"; this says whether the device took it.
//
// Replies are counted by probe round. When the MAC answers one round with
// two different settings (AnswersDiffer), two devices answer as that MAC
// (units sharing a default MAC, or a stranger answering for it), and which
// of them took the change cannot be told: the result is "not verified".
// The first round is not judged so (a reply to the search before the
// change may still be on its way from another adapter), so a reply with the
// new settings verifies the change only once a later round has been probed
// and kVerifySettle has passed since, without such a difference. The latest
// answer is the one that counts: a device that reports its old settings
// again after the new ones has not kept the change.
//
// Every time it reads (replies, rounds, deadlines) and every wait is the
// WaitClock it was given: the real steady clock, or a test's own.
//
// Threading: a Verifier belongs to the thread that runs its LineSearch
// (Add, Step and the destructor run there); it takes over the search's
// reply observer while it lives, and the observer records replies on the
// capture threads under the verifier's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices/records.h"
#include "line/line_search.h"
#include "platform/time/wait_clock.h"

namespace brenlow {

// The settings a device must report to count as changed. Fields left empty
// are not compared (a legacy device reports no gateway or DNS server).
struct ExpectedSettings {
  std::string ipAddress;
  std::string subnetMask;
  std::string gateway;
  std::string dnsServer;
};

struct VerifyTarget {
  uint8_t mac[6]{};
  bool legacy = false;  // probe with the legacy probe (else the search probe)
  ExpectedSettings expected;
};

// How long a reply with the new settings must stand before it verifies the
// change: the other answers of its round arrive well within it.
inline constexpr std::chrono::milliseconds kVerifySettle{250};

struct VerifyResult {
  bool verified = false;
  bool answered = false;       // the device answered at all after the change
  DeviceEntry lastReported{};  // its last reply (when answered)
  // The MAC answered one round with two different settings: `lastReported`
  // and `otherReported`.
  bool twoDevices = false;
  DeviceEntry otherReported{};
};

// True when `entry` reports every non-empty field of `expected`.
bool Reports(const DeviceEntry& entry, const ExpectedSettings& expected);

// What one device's replies after its address change say, counted by probe
// round (the rules at the top of this file). Whoever probes counts the
// rounds: every probe of any change it watches opens a round for all of
// them, and it says which round is the latest and when that went out. Both
// the line's Verifier and the window's checks judge their changes with it.
// Not thread-safe: its owner guards it.
class ChangeReplies {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  ChangeReplies() = default;
  // `firstRound`: the round that the first probe after the change opens.
  ChangeReplies(ExpectedSettings expected, uint64_t firstRound, time_point deadline);

  // A reply received at `now` while `round` is the latest round probed.
  // True when it decided something: the new settings are seen (first, or
  // again after other settings), or the MAC answered a round after the
  // first with two settings. A reply with other settings after the new
  // ones takes their being seen back.
  // Replies after two devices were seen change nothing.
  bool OnReply(const DeviceEntry& entry, bool legacy, uint64_t round, time_point now);
  // Whether the change is decided at `now`, `round` being the latest round,
  // probed at `roundAt`: two devices answered; the new settings were seen, a
  // later round went out and kVerifySettle has passed since it; or the
  // deadline has passed.
  bool Ended(time_point now, uint64_t round, time_point roundAt) const;
  // When it ends by itself unless another reply or round comes first.
  time_point EndsBy(uint64_t round, time_point roundAt) const;
  // What is known so far; `verified` is what it would end with now: the
  // latest answer reports the new settings and no second device answered.
  VerifyResult Result() const;
  bool TwoDevices() const { return result_.twoDevices; }

 private:
  ExpectedSettings expected_;
  uint64_t firstRound_ = 0;
  time_point deadline_{};
  VerifyResult result_;
  // The round of the latest reply, and that round's first reply.
  uint64_t replyRound_ = UINT64_MAX;
  DeviceEntry roundFirst_{};
  bool roundFirstLegacy_ = false;
  // When the device's answers began to report the new settings (none
  // while its latest answer reports others).
  std::optional<time_point> matchedAt_;
};

// "verified", or "not verified: " and what the device last reported
// ("ip A mask M gateway G dns D", or "no answer"), or "not verified: two
// devices answer as MAC m (ip A ... and ip B ...)".
std::string DescribeVerification(const VerifyResult& result);

class Verifier {
 public:
  // `clock` gives every time (deadlines and `until` are its times) and every
  // wait; `seed` the jitter of the probe rounds (ProbeSchedule).
  explicit Verifier(LineSearch& search, const WaitClock& clock = WaitClock::Steady(),
                    uint32_t seed = std::random_device{}());
  // Gives the reply observer back (empty).
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Starts verifying `target` until `deadline`; returns its id (0, 1, ...).
  // The next Step probes at once.
  size_t Add(const VerifyTarget& target, std::chrono::steady_clock::time_point deadline);
  // Targets added and not yet finished.
  size_t Pending() const;
  // What target `id` has seen so far (finished or not).
  VerifyResult Snapshot(size_t id) const;
  // Probes in rounds (ProbeSchedule, restarted by Add) and waits until at
  // least one target finished (verified, or its deadline passed) or
  // `until`; returns the finished ones (id and result), each once.
  std::vector<std::pair<size_t, VerifyResult>> Step(std::chrono::steady_clock::time_point until);

 private:
  struct Target {
    VerifyTarget target;
    ChangeReplies replies;
    bool done = false;
  };
  void OnReply(const DeviceEntry& entry, bool legacy);
  LineProtocol ProtocolLocked() const;

  LineSearch& search_;
  const WaitClock& clock_;
  ProbeSchedule schedule_;
  std::chrono::steady_clock::time_point nextRound_{};
  bool probeNow_ = false;

  mutable std::mutex mutex_;  // guards targets_, byMac_, round_, and the results in them
  uint64_t round_ = 0;        // probe rounds sent by Step; replies count for the latest
  std::chrono::steady_clock::time_point roundSentAt_{};  // when round_ was probed
  std::condition_variable changed_;
  std::vector<Target> targets_;
  std::unordered_map<uint64_t, std::vector<size_t>> byMac_;  // pending targets per MAC
};

// One target: Add, then Step until it finished or `cancel` is set.
VerifyResult VerifyChange(LineSearch& search, const VerifyTarget& target,
                          std::chrono::milliseconds wait,
                          const std::atomic<bool>* cancel = nullptr);

}  // namespace brenlow
