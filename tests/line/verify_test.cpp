// Verifier on a manual clock: the rounds it probes, when a reply with the
// new settings verifies a change, and what it reports when it does not.
// Replies are handed to the search's capture callback as a capture thread
// would; the clock is advanced a millisecond at a time and nothing waits
// out the time it simulates.
#include "line/verify.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/frames.h"
#include "line/address_plan.h"
#include "platform/text/fixed_text.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"

namespace brenlow::testing {
namespace {

using std::chrono::milliseconds;

const std::vector<uint8_t> kPcMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kDevice[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
constexpr uint32_t kSeed = 7;
constexpr milliseconds kDeadline{3000};
const char* const kOldIp = "10.0.0.5";
const char* const kNewIp = "10.0.0.20";

// The device's reply with address `ip`.
DeviceEntry Answer(const std::string& ip) {
  DeviceEntry e;
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.macAddress, kDevice, 6);
  WriteText(e.deviceName, "cam");
  WriteText(e.netParams.ipAddress, ip);
  WriteText(e.netParams.subnetMask, "255.255.255.0");
  WriteText(e.netParams.gateway, "10.0.0.1");
  WriteText(e.netParams.dnsServer, "10.0.0.1");
  return e;
}

VerifyTarget ChangeTo(const std::string& ip, bool legacy = false) {
  VerifyTarget target;
  std::memcpy(target.mac, kDevice, 6);
  target.legacy = legacy;
  target.expected.ipAddress = ip;
  target.expected.subnetMask = "255.255.255.0";
  return target;
}

LineSearch::Options WithoutLookups() {
  LineSearch::Options options;
  options.legacyGatewayLookup = false;
  return options;
}

// A time counted from a probe round: `after` the round's probe (round 1 is
// the one Add asks for, at once).
struct RoundTime {
  size_t round;
  milliseconds after;
};

struct ScriptedReply {
  RoundTime at;
  const char* ip;
};

// What a run saw: the result of the target (when it finished) and when, and
// when each round was probed, counted from Add.
struct Seen {
  std::optional<VerifyResult> result;
  milliseconds finishedAt{-1};
  std::vector<milliseconds> rounds;
};

class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest()
      : library({RecordingPacketLibrary::MakeAdapter(kPcMac, "eth-a")}),
        search(library, messenger, WithoutLookups()),
        verifier(search, clock, kSeed) {
    EXPECT_TRUE(search.Open(0));
  }

  // The device answers with address `ip`, on the adapter's capture.
  void Reply(const std::string& ip) {
    DeviceEntry entry = Answer(ip);
    const DeviceEntry* entries[] = {&entry};
    std::vector<uint8_t> frame = BuildSearchReply(kPcMac.data(), kDevice, 0, entries, 1);
    library.callbacks.at(0)(0, frame.data(), static_cast<int32_t>(frame.size()));
  }

  // Verifies a change of the device to kNewIp with `deadline`, the device
  // answering as `replies` says, a millisecond of the clock per step, for at
  // most `limit`.
  Seen Verify(const std::vector<ScriptedReply>& replies, milliseconds deadline,
              milliseconds limit) {
    const WaitClock::time_point start = clock.Now();
    const size_t id = verifier.Add(ChangeTo(kNewIp), start + deadline);
    std::vector<bool> fed(replies.size(), false);
    Seen run;
    auto step = [&](milliseconds now) {
      const size_t sent = library.sent.size();
      for (auto& [done, result] : verifier.Step(clock.Now())) {
        EXPECT_EQ(done, id);
        EXPECT_FALSE(run.result) << "finished twice";
        run.result = result;
        run.finishedAt = now;
      }
      if (library.sent.size() > sent) run.rounds.push_back(now);
    };
    for (milliseconds now{0}; now <= limit && !run.result; now += milliseconds(1)) {
      step(now);
      bool any = false;
      for (size_t i = 0; i < replies.size(); ++i) {
        const RoundTime& at = replies[i].at;
        if (fed[i] || run.rounds.size() < at.round || now < run.rounds[at.round - 1] + at.after) {
          continue;
        }
        Reply(replies[i].ip);
        fed[i] = true;
        any = true;
      }
      if (any && !run.result) step(now);
      clock.Advance(milliseconds(1));
    }
    return run;
  }

  RecordingPacketLibrary library;
  RecordingMessenger messenger;
  LineSearch search;
  ManualClock clock;
  Verifier verifier;
};

std::string Settings(const char* ip) {
  return std::string("ip ") + ip + " mask 255.255.255.0 gateway 10.0.0.1 dns 10.0.0.1";
}

TEST_F(VerifierTest, FinishesATargetAsItsRepliesAndRoundsSay) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    RoundTime finishedAt;  // round 1 with the deadline: the deadline ended it
    bool verified;
    bool twoDevices;
    bool answered;
    std::string description;
  } cases[] = {
      // The first round's reply alone does not verify: the second round must
      // go out, and the settle time pass after it.
      {"new settings in the first round",
       {{{1, milliseconds(5)}, kNewIp}},
       {2, kVerifySettle},
       true,
       false,
       true,
       "verified"},
      {"new settings first in the third round",
       {{{3, milliseconds(10)}, kNewIp}},
       {3, kVerifySettle},
       true,
       false,
       true,
       "verified"},
      {"no answer", {}, {1, kDeadline}, false, false, false, "not verified: no answer"},
      {"the old settings in every round",
       {{{1, milliseconds(5)}, kOldIp},
        {{2, milliseconds(5)}, kOldIp},
        {{3, milliseconds(5)}, kOldIp}},
       {1, kDeadline},
       false,
       false,
       true,
       "not verified: " + Settings(kOldIp)},
      // Two devices answer as the MAC: finished at the second answer.
      {"old and new settings in the second round",
       {{{2, milliseconds(5)}, kNewIp}, {{2, milliseconds(6)}, kOldIp}},
       {2, milliseconds(6)},
       false,
       true,
       true,
       "not verified: two devices answer as MAC 00:1a:2b:3c:4d:5e (" + Settings(kNewIp) + " and " +
           Settings(kOldIp) + ")"},
      // A reply to the search before the change may still come in the first
      // round: not two devices.
      {"old and new settings in the first round only",
       {{{1, milliseconds(5)}, kOldIp},
        {{1, milliseconds(6)}, kNewIp},
        {{2, milliseconds(5)}, kNewIp}},
       {2, kVerifySettle},
       true,
       false,
       true,
       "verified"},
      // The latest answer counts: a device that goes back to its old
      // settings has not kept the change, whatever it answered before.
      {"new settings, then the old ones in a later round",
       {{{1, milliseconds(5)}, kNewIp}, {{2, milliseconds(5)}, kOldIp}},
       {1, kDeadline},
       false,
       false,
       true,
       "not verified: " + Settings(kOldIp)},
      {"new, old, then new settings again",
       {{{1, milliseconds(5)}, kNewIp},
        {{2, milliseconds(5)}, kOldIp},
        {{3, milliseconds(5)}, kNewIp}},
       {3, kVerifySettle},
       true,
       false,
       true,
       "verified"},
  };
  // One verifier for every case, one target after another, as an address
  // plan verifies its devices.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen run = Verify(c.replies, kDeadline, kDeadline + milliseconds(1000));
    if (!run.result || run.rounds.size() < c.finishedAt.round) {
      ADD_FAILURE() << "not finished, or finished before round " << c.finishedAt.round
                    << " was probed (" << run.rounds.size() << " rounds)";
      continue;
    }
    EXPECT_EQ(run.finishedAt.count(),
              (run.rounds[c.finishedAt.round - 1] + c.finishedAt.after).count());
    EXPECT_EQ(run.result->verified, c.verified);
    EXPECT_EQ(run.result->twoDevices, c.twoDevices);
    EXPECT_EQ(run.result->answered, c.answered);
    EXPECT_EQ(DescribeVerification(*run.result), c.description);
    EXPECT_EQ(verifier.Pending(), 0u);
  }
}

TEST(VerifierRoundsTest, ProbesAtAddThenAfterEachIntervalOfTheSchedule) {
  struct Case {
    bool legacy;
    size_t payload;  // bytes after the Ethernet header
  } cases[] = {{false, kSearchProbeSize}, {true, kLegacyProbeSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legacy ? "legacy" : "current");
    ManualClock clock;
    RecordingMessenger messenger;
    RecordingPacketLibrary library({RecordingPacketLibrary::MakeAdapter(kPcMac, "eth-a")});
    LineSearch search(library, messenger, WithoutLookups());
    ASSERT_TRUE(search.Open(0));
    Verifier verifier(search, clock, kSeed);
    ProbeSchedule schedule(kSeed);  // the same intervals as the verifier's

    // Rounds at Add, then after each interval; a second Add at `again`
    // probes at once and starts the intervals over.
    const milliseconds again{2500}, end{5000};
    std::vector<milliseconds> expected{milliseconds(0)};
    for (milliseconds next = schedule.Next(); next < again; next += schedule.Next()) {
      expected.push_back(next);
    }
    expected.push_back(again);
    schedule.Restart();
    for (milliseconds next = again + schedule.Next(); next <= end; next += schedule.Next()) {
      expected.push_back(next);
    }

    const WaitClock::time_point start = clock.Now();
    verifier.Add(ChangeTo(kNewIp, c.legacy), start + end + milliseconds(1000));
    std::vector<milliseconds> rounds;
    for (milliseconds now{0}; now <= end; now += milliseconds(1)) {
      if (now == again)
        verifier.Add(ChangeTo("10.0.0.21", c.legacy), start + end + milliseconds(1000));
      const size_t sent = library.sent.size();
      EXPECT_TRUE(verifier.Step(clock.Now()).empty());
      if (library.sent.size() > sent) {
        rounds.push_back(now);
        EXPECT_EQ(library.sent.size(), sent + 1) << "one probe per round on the one adapter";
      }
      clock.Advance(milliseconds(1));
    }
    ASSERT_GE(expected.size(), 6u);
    EXPECT_EQ(rounds, expected);
    for (const SentFrame& frame : library.sent) {
      ASSERT_EQ(frame.bytes.size(), kEthernetHeaderSize + c.payload);
      EXPECT_EQ(std::memcmp(frame.bytes.data(), kBroadcastMac, 6), 0);
      EXPECT_EQ(std::memcmp(frame.bytes.data() + 6, kPcMac.data(), 6), 0);
      EXPECT_EQ(IsLegacyProbe(frame.bytes.data(), frame.bytes.size()), c.legacy);
    }
  }
}

// Step on another thread waits on the manual clock (not on real time) and is
// woken by a reply from the capture side; the test only advances the clock.
TEST_F(VerifierTest, StepWaitsOnTheClockItWasGiven) {
  const size_t id = verifier.Add(ChangeTo(kNewIp), clock.Now() + kDeadline);
  const WaitClock::time_point until = clock.Now() + kDeadline + milliseconds(1000);
  auto stepped = std::async(std::launch::async, [&] { return verifier.Step(until); });
  // Once Step waits for its second round, the device answers.
  while (clock.ShortWaits() == 0) {
    ASSERT_NE(stepped.wait_for(milliseconds(1)), std::future_status::ready);
  }
  Reply(kNewIp);
  while (stepped.wait_for(milliseconds(1)) != std::future_status::ready) {
    clock.Advance(milliseconds(5));
  }
  auto finished = stepped.get();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].first, id);
  EXPECT_TRUE(finished[0].second.verified);
  EXPECT_GE(library.sent.size(), 2u);  // the change's round and a later one
}

// An address plan's run reads every time from the clock it is given: the
// answering device is verified once a later round went out and settled,
// the silent one ends exactly at its wait, both measured on that clock,
// and the test only advances the clock (a wait of an hour takes no real
// hour).
TEST_F(VerifierTest, AnAddressPlanRunsOnTheClockItIsGiven) {
  constexpr milliseconds kStep = std::chrono::minutes(1);
  auto planned = [](const uint8_t* mac, bool found) {
    PlannedDevice device;
    std::memcpy(device.mac, mac, 6);
    device.found = found;
    device.adapter = 0;
    device.entry = Answer(kOldIp);
    std::memcpy(device.entry.macAddress, mac, 6);
    EXPECT_TRUE(ParseIpv4(kNewIp, device.newAddress));
    EXPECT_TRUE(ParseIpv4("255.255.255.0", device.newMask));
    device.expected = ChangeTo(kNewIp).expected;
    return device;
  };
  const uint8_t silent[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
  const uint8_t missing[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x60};
  AddressPlan plan;
  plan.devices = {planned(kDevice, true), planned(silent, true), planned(missing, false)};
  PlanRunOptions options;
  options.verifyWait = std::chrono::hours(1);
  options.clock = &clock;
  size_t progressed = 0;
  auto run = std::async(std::launch::async, [&] {
    return RunAddressPlan(search, plan, options, [&](const PlanResult&) { ++progressed; });
  });
  auto ready = [&] { return run.wait_for(milliseconds(0)) == std::future_status::ready; };
  // Waits (in real time, bounded) until the run waits on the clock again.
  auto waitsAgain = [&] {
    const size_t waits = clock.ShortWaits();
    for (int i = 0; i < 5000 && !ready(); ++i) {
      if (clock.ShortWaits() > waits) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return ready();
  };
  // Sent and the first round probed: the device answers with its new settings.
  ASSERT_TRUE(waitsAgain());
  Reply(kNewIp);
  for (milliseconds moved{0}; !ready(); moved += kStep) {
    ASSERT_LE(moved, options.verifyWait) << "the run outlasted its wait on its clock";
    clock.Advance(kStep);
    ASSERT_TRUE(waitsAgain()) << "the run does not wait on the clock it was given";
  }
  const std::vector<PlanResult> results = run.get();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(progressed, 3u);
  EXPECT_EQ(results[0].step, PlanStep::kVerified);
  EXPECT_GT(results[0].elapsed, kStep) << "verified before a later round settled";
  EXPECT_LT(results[0].elapsed, options.verifyWait);
  EXPECT_EQ(results[1].step, PlanStep::kNotVerified);
  EXPECT_EQ(DescribeVerification(results[1].verification), "not verified: no answer");
  EXPECT_EQ(results[1].elapsed, options.verifyWait);
  EXPECT_EQ(results[2].step, PlanStep::kNotFound);
}

// The manual clock itself: a wait returns at once when its time has come,
// polls briefly before, and a wait the test never advances to ends with a
// failure instead of polling for ever.
TEST(ManualClockTest, WaitsReturnAtTheirTimeAndAStuckWaitEnds) {
  ManualClock clock(3);
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  const WaitClock::time_point start = clock.Now();

  clock.WaitUntil(cv, lock, start);
  EXPECT_EQ(clock.ShortWaits(), 0u);
  clock.WaitUntil(cv, lock, start + milliseconds(10));
  EXPECT_EQ(clock.ShortWaits(), 1u);
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(milliseconds(10));
  clock.WaitUntil(cv, lock, start + milliseconds(10));
  EXPECT_EQ(clock.ShortWaits(), 1u);
  clock.AdvanceTo(start);  // never back
  EXPECT_EQ(clock.Now(), start + milliseconds(10));

  // Advancing resets the count of idle waits: three more short waits pass,
  // the fourth in a row gives up.
  const WaitClock::time_point later = start + milliseconds(500);
  for (int i = 0; i < 3; ++i) clock.WaitUntil(cv, lock, later);
  EXPECT_EQ(clock.Now(), start + milliseconds(10));
  EXPECT_NONFATAL_FAILURE(clock.WaitUntil(cv, lock, later), "never reached");
  EXPECT_EQ(clock.Now(), later);
}

}  // namespace
}  // namespace brenlow::testing
