// The discovery doctor's pure parts: the verdict rules over a table of
// report states and the report's words (the host probes it reads are tested
// in tests/host).
#include "discovery/doctor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenlow {
namespace {

// Pins down the doctor's wording at three levels: the verdict on one adapter, the verdict over all
// of them, and the full printed report. Reports are filled in by hand, so no adapter or capture is
// needed. Verdict cases start from Healthy() and change only what matters, which also shows which
// finding wins when several apply. Expected texts are compared whole, so a change of wording in
// the doctor must be repeated here.
constexpr const char* kSetcap = "setcap cap_net_raw,cap_net_admin+eip /opt/brenlow/brenlow-cli";

// A healthy adapter whose search found nothing; each case changes a few fields.
AdapterCheck Healthy() {
  AdapterCheck check;
  check.name = "eth1";
  check.macAddress = "02:00:00:00:00:01";
  check.link.operState = "up";
  check.link.adminUp = true;
  check.link.carrier = true;
  check.link.speedMbps = 1000;
  check.addresses = {{0x0a530001, 0xffff0000}};
  check.captureOpened = true;
  check.searched = true;
  // Present but zero, meaning no drops were counted. An empty optional means the counters are
  // unknown.
  check.capture = CaptureStats{};
  return check;
}

struct VerdictCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Both arguments
  // may be changed, because some verdicts depend on the report as well as the adapter.
  void (*change)(AdapterCheck&, DoctorReport&);
  std::string verdict;
};

const VerdictCase kVerdictCases[] = {
    {"NothingAnswered", [](AdapterCheck&, DoctorReport&) {}, "no device answered"},
    {"SwitchedOff",
     [](AdapterCheck& c, DoctorReport& r) {
       // A down state with unknown carrier would by itself read as "no link", as a later case
       // shows. The adapter being switched off has to take precedence over that.
       c.link = {"down", false, std::nullopt, std::nullopt};
       c.captureOpened = c.searched = false;
       r.captureRight = CaptureRight::kMissing;  // the link comes first
     },
     "the adapter is switched off: switch it on (ip link set eth1 up)"},
    {"NoCarrier", [](AdapterCheck& c, DoctorReport&) { c.link.carrier = false; },
     "no link: plug in the cable"},
    {"OperStateDownCarrierUnknown",
     [](AdapterCheck& c, DoctorReport&) {
       c.link.operState = "down";
       // With the carrier unknown, the operational state decides.
       c.link.carrier.reset();
     },
     "no link: plug in the cable"},
    {"LinkUnknownIsNoVerdictOfItsOwn",
     [](AdapterCheck& c, DoctorReport&) {
       // Everything about the link is unknown here, and that must not be reported as a fault: the
       // verdict goes on to the device count.
       c.link = LinkState{};
       c.devicesAnswered = 1;
     },
     "1 device answered"},
    {"NoCaptureRight",
     [](AdapterCheck& c, DoctorReport& r) {
       // The flags on the next line are the same as in the case after this one. Only the missing
       // right turns the verdict from the adapter to the setcap command.
       r.captureRight = CaptureRight::kMissing;
       c.captureOpened = c.searched = false;
     },
     std::string("no capture right: run ") + kSetcap},
    {"CaptureDidNotOpen",
     [](AdapterCheck& c, DoctorReport&) { c.captureOpened = c.searched = false; },
     "the capture did not open: the adapter is gone or refuses capture"},
    {"ThreeAnswered",
     [](AdapterCheck& c, DoctorReport&) {
       c.devicesAnswered = 3;
       c.currentReplies = 2;
       c.legacyReplies = 1;
     },
     "3 devices answered"},
    {"TwoOfThreeOutside",
     [](AdapterCheck& c, DoctorReport&) {
       c.devicesAnswered = 3;
       c.devicesOutsideSubnets = 2;
     },
     "3 devices answered, 2 outside this adapter's subnets: set-net can still reach them"},
    {"AnsweredWithDrops",
     [](AdapterCheck& c, DoctorReport&) {
       c.devicesAnswered = 40;
       // The last two counters add up to the reported drops, 5 + 2 = 7; the 900 does not enter the
       // sum.
       c.capture = CaptureStats{900, 5, 2};
     },
     "40 devices answered; the capture dropped 7 frames: some replies may be missing"},
    {"FramesButNoReply", [](AdapterCheck& c, DoctorReport&) { c.framesReceived = 4; },
     "no device answered; 4 discovery frames from other stations arrived, none a reply to this "
     "adapter"},
    {"OneFrameNoReplyWithADrop",
     [](AdapterCheck& c, DoctorReport&) {
       c.framesReceived = 1;
       // One drop and one frame check the singular forms, and the drop note must follow the frame
       // note rather than replace it.
       c.capture = CaptureStats{2, 1, 0};
     },
     "no device answered; 1 discovery frame from other stations arrived, none a reply to this "
     "adapter; the capture dropped 1 frame: some replies may be missing"},
    {"UnknownCountersAreNoDrops", [](AdapterCheck& c, DoctorReport&) { c.capture.reset(); },
     "no device answered"},
};

class AdapterVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(AdapterVerdictTest, Verdict) {
  AdapterCheck check = Healthy();
  DoctorReport report;
  // Set before the case's change runs, so that a case can take the right away again.
  report.captureRight = CaptureRight::kCapability;
  report.setcapCommand = kSetcap;
  GetParam().change(check, report);
  EXPECT_EQ(AdapterVerdict(check, report), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(States, AdapterVerdictTest, ::testing::ValuesIn(kVerdictCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OverallCase {
  const char* name;
  CaptureRight right;
  std::vector<std::pair<std::string, uint64_t>> adapters;  // name, devices answered
  std::string verdict;
};

// A single adapter passes its own verdict up unchanged. With several, the counts are summed and
// only adapters that answered are named: 0 + 2 + 1 gives 3 devices on eth1 and eth2. A missing
// right replaces the count altogether.
const OverallCase kOverallCases[] = {
    {"NoAdapter", CaptureRight::kRoot, {}, "no Ethernet adapter to check"},
    {"OneAdapterGivesItsOwn", CaptureRight::kRoot, {{"eth1", 2}}, "verdict of eth1"},
    {"AnsweredOnSome",
     CaptureRight::kCapability,
     {{"eth0", 0}, {"eth1", 2}, {"eth2", 1}},
     "3 devices answered on eth1, eth2"},
    {"NoneAnswered",
     CaptureRight::kCapability,
     {{"eth0", 0}, {"eth1", 0}},
     "no device answered on any of the 2 adapters"},
    {"NoRightOnAny",
     CaptureRight::kMissing,
     {{"eth0", 0}, {"eth1", 0}},
     std::string("no capture right: run ") + kSetcap},
};

class OverallVerdictTest : public ::testing::TestWithParam<OverallCase> {};

TEST_P(OverallVerdictTest, Verdict) {
  DoctorReport report;
  report.captureRight = GetParam().right;
  report.setcapCommand = kSetcap;
  for (const auto& [name, devices] : GetParam().adapters) {
    // The capture stays marked as opened even in the NoRightOnAny case, so the expected text there
    // has to come from the report's captureRight.
    AdapterCheck check = Healthy();
    check.name = name;
    check.devicesAnswered = devices;
    // A marker text that shows whether the overall verdict was copied from the adapter or worded
    // anew.
    check.verdict = "verdict of " + name;
    report.adapters.push_back(check);
  }
  EXPECT_EQ(OverallVerdict(report), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(States, OverallVerdictTest, ::testing::ValuesIn(kOverallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The values need not agree with each other: the right is missing, yet eth1 has an open capture.
// The renderer prints what it is given, and the marker verdicts V1, V2 and OVERALL must come
// through untouched.
TEST(DoctorReportTest, RenderedInPlainWords) {
  DoctorReport report;
  report.captureRight = CaptureRight::kMissing;
  report.setcapCommand = kSetcap;
  AdapterCheck searched = Healthy();
  searched.devicesAnswered = 3;
  searched.devicesOutsideSubnets = 2;
  searched.currentReplies = 2;
  searched.legacyReplies = 1;
  searched.framesReceived = 3;
  searched.verdict = "V1";
  // Left at its defaults apart from name, MAC and verdict, to show how unknown link values and an
  // empty address list are worded. As no search ran, one "not run" line stands in place of the
  // frame, reply, device and drop lines.
  AdapterCheck closed;
  closed.name = "eth2";
  closed.macAddress = "02:00:00:00:00:02";
  closed.verdict = "V2";
  report.adapters = {searched, closed};
  report.verdict = "OVERALL";
  EXPECT_EQ(RenderDoctorReport(report),
            std::string("capture right: no; grant it with: ") + kSetcap +
                "\n"
                "adapter eth1 (02:00:00:00:00:01)\n"
                "  link: up, switched on yes, carrier yes, speed 1000 Mb/s\n"
                "  IPv4: 10.83.0.1/16\n"
                "  capture opened: yes\n"
                "  frames of ethertype 0x8333 received: 3\n"
                "  replies: 2 current, 1 legacy\n"
                "  devices: 3, outside this adapter's subnets: 2\n"
                "  capture drops: 0\n"
                "  verdict: V1\n"
                "adapter eth2 (02:00:00:00:00:02)\n"
                "  link: unknown, switched on unknown, carrier unknown, speed unknown\n"
                "  IPv4: none\n"
                "  capture opened: no\n"
                "  search: not run\n"
                "  verdict: V2\n"
                "overall: OVERALL\n");
}

}  // namespace
}  // namespace brenlow
