/*
 * Checks adapters one at a time for why a device search does or does not get answers, and words
 * the result as a report. Run asks the host for the capture right, then Check runs one real search
 * per adapter through a counting wrapper around the packet library. The findings reduce the
 * measured values to one cause, the verdict functions put that cause into a sentence, and the
 * renderer prints what is already stored. Verdicts therefore have to be filled in after the
 * measurements and before rendering, adapter verdicts before the overall one.
 */
#include "discovery/doctor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <system_error>

#include "devices/device_table.h"
#include "devices/records.h"
#include "discovery/discovery.h"
#include "platform/host/interface_addresses.h"
#include "platform/messenger/messenger.h"
#include "platform/text/fixed_text.h"

namespace brenlow {

namespace {

std::string Plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// An empty list gives false, so for an adapter without IPv4 addresses every device counts as
// outside.
bool InsideAny(const std::vector<Ipv4Subnet>& subnets, uint32_t host) {
  for (const Ipv4Subnet& subnet : subnets) {
    if (subnet.Contains(host)) return true;
  }
  return false;
}

// Counts the 0x8333 frames the capture delivers from other stations (a
// capture may hand the adapter's own probes back; those are not counted),
// and passes every call through unchanged. Counters are written on the capture thread and
// read after CloseAdapter has joined it.
class CountingLibrary : public PacketLibrary {
 public:
  explicit CountingLibrary(PacketLibrary& inner) : inner_(inner) {}

  int32_t ListAdapters(AdapterTable& table) override { return inner_.ListAdapters(table); }
  int32_t OpenAdapter(AdapterInfo& adapter) override { return inner_.OpenAdapter(adapter); }
  int32_t SetCaptureFilter(AdapterInfo& adapter, const char* filter) override {
    return inner_.SetCaptureFilter(adapter, filter);
  }
  int32_t SendFrame(AdapterInfo& adapter, const uint8_t* header14, const uint8_t* payload,
                    int32_t payloadLength) override {
    return inner_.SendFrame(adapter, header14, payload, payloadLength);
  }
  int32_t CloseAdapter(AdapterInfo& adapter) override { return inner_.CloseAdapter(adapter); }
  bool Statistics(const AdapterInfo& adapter, CaptureStats& stats) override {
    return inner_.Statistics(adapter, stats);
  }
  int32_t StartCapture(AdapterInfo& adapter, ReceiveCallback callback, int32_t mode) override {
    // The MAC is copied into the callback, so the capture thread compares against its own array
    // and not the adapter record. The callback also holds `this`, so this object must outlive the
    // capture.
    std::array<uint8_t, 6> own;
    std::memcpy(own.data(), adapter.macAddress, own.size());
    return inner_.StartCapture(
        adapter,
        [this, own, callback = std::move(callback)](int32_t m, const uint8_t* frame,
                                                    int32_t length) {
          // The length test comes first because bytes 6 to 13 are read next. Casting the header
          // size to signed keeps a negative length from passing as a huge one.
          if (length >= static_cast<int32_t>(kEthernetHeaderSize) && frame[12] == 0x83 &&
              frame[13] == 0x33) {
            if (std::memcmp(frame + 6, own.data(), own.size()) != 0) {
              others_.fetch_add(1, std::memory_order_relaxed);
            }
          }
          // Forwarded whatever the test above found, so counting never changes what Discovery
          // sees.
          callback(m, frame, length);
        },
        mode);
  }

  uint64_t Others() const { return others_.load(std::memory_order_relaxed); }

 private:
  PacketLibrary& inner_;
  std::atomic<uint64_t> others_{0};
};

// OpenCapture's only message is the failed open; the doctor reports it in
// its own words instead of showing it.
class SilentMessenger : public Messenger {
 public:
  void Inform(std::string_view) override {}
  bool Ask(std::string_view, std::string_view) override { return false; }
};

}  // namespace

LinkState SystemDoctorHost::Link(const std::string& name) {
  return InterfaceLinkState(name);
}

std::vector<Ipv4Subnet> SystemDoctorHost::Ipv4Addresses(const std::string& name) {
  return InterfaceIpv4Subnets(name);
}

CaptureRight SystemDoctorHost::CaptureRightOfProcess() {
  return ProcessCaptureRight();
}

// Uses the error_code overload, so an unreadable link yields an empty string instead of an
// exception; Run then puts a placeholder into the command.
std::string SystemDoctorHost::ExecutablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// Adds up per-adapter counts. Each check has its own device table, so a device that answers on two
// adapters counts twice.
uint64_t DoctorReport::DevicesAnswered() const {
  uint64_t total = 0;
  for (const AdapterCheck& check : adapters) total += check.devicesAnswered;
  return total;
}

// The order is the rule: the first matching cause wins, and earlier causes explain later symptoms.
// A switched-off adapter with no capture right is reported as switched off. The adminUp and
// carrier values are optional, and an empty one does not equal false, so an unknown state is never
// reported as a fault.
AdapterFinding FindingOf(const AdapterCheck& check, const DoctorReport& report) {
  if (check.link.adminUp == false) return AdapterFinding::kSwitchedOff;
  if (check.link.carrier == false || check.link.operState == "down" ||
      check.link.operState == "lowerlayerdown") {
    return AdapterFinding::kNoLink;
  }
  if (report.captureRight == CaptureRight::kMissing) return AdapterFinding::kNoCaptureRight;
  if (!check.captureOpened) return AdapterFinding::kCaptureNotOpened;
  if (check.devicesAnswered > 0) return AdapterFinding::kDevicesAnswered;
  // Reached only with no device counted, so 3 frames and 0 devices means that other stations'
  // discovery traffic arrived but no usable reply did.
  if (check.framesReceived > 0) return AdapterFinding::kForeignFramesOnly;
  return AdapterFinding::kNothingAnswered;
}

// A single adapter is decided before anything else, because its own verdict is more precise than a
// summary. Answers rank above a missing capture right.
OverallFinding OverallFindingOf(const DoctorReport& report) {
  if (report.adapters.empty()) return OverallFinding::kNoAdapter;
  if (report.adapters.size() == 1) return OverallFinding::kOneAdapter;
  if (report.DevicesAnswered() > 0) return OverallFinding::kDevicesAnswered;
  if (report.captureRight == CaptureRight::kMissing) return OverallFinding::kNoCaptureRight;
  return OverallFinding::kNothingAnswered;
}

std::string AdapterVerdict(const AdapterCheck& check, const DoctorReport& report) {
  const uint64_t drops = check.CaptureDrops();
  // Built once and appended only to the verdicts that follow a search; one dropped frame gives ";
  // the capture dropped 1 frame: some replies may be missing".
  const std::string dropped = drops > 0
                                  ? "; the capture dropped " + Plural(drops, "frame", "frames") +
                                        ": some replies may be missing"
                                  : "";
  switch (FindingOf(check, report)) {
    case AdapterFinding::kSwitchedOff:
      return "the adapter is switched off: switch it on (ip link set " + check.name + " up)";
    case AdapterFinding::kNoLink:
      return "no link: plug in the cable";
    case AdapterFinding::kNoCaptureRight:
      return "no capture right: run " + report.setcapCommand;
    case AdapterFinding::kCaptureNotOpened:
      return "the capture did not open: the adapter is gone or refuses capture";
    case AdapterFinding::kDevicesAnswered: {
      std::string verdict = Plural(check.devicesAnswered, "device", "devices") + " answered";
      // With 3 devices of which 1 is outside, the text is "3 devices answered, 1 outside this
      // adapter's subnets: set-net can still reach them".
      if (check.devicesOutsideSubnets > 0) {
        verdict += ", " + std::to_string(check.devicesOutsideSubnets) +
                   " outside this adapter's subnets: set-net can still reach them";
      }
      return verdict + dropped;
    }
    case AdapterFinding::kForeignFramesOnly:
      return "no device answered; " +
             Plural(check.framesReceived, "discovery frame", "discovery frames") +
             " from other stations arrived, none a reply to this adapter" + dropped;
    case AdapterFinding::kNothingAnswered:
      break;
  }
  return "no device answered" + dropped;
}

std::string OverallVerdict(const DoctorReport& report) {
  switch (OverallFindingOf(report)) {
    case OverallFinding::kNoAdapter:
      return "no Ethernet adapter to check";
    case OverallFinding::kOneAdapter:
      // Needs the adapter's verdict to be filled in already, which Run does inside its loop.
      return report.adapters.front().verdict;
    case OverallFinding::kDevicesAnswered: {
      std::string where;
      for (const AdapterCheck& check : report.adapters) {
        // Only adapters with answers are named: 2 devices on eth0, 0 on eth1 and 1 on eth2 give "3
        // devices answered on eth0, eth2".
        if (check.devicesAnswered == 0) continue;
        where += (where.empty() ? "" : ", ") + check.name;
      }
      return Plural(report.DevicesAnswered(), "device", "devices") + " answered on " + where;
    }
    case OverallFinding::kNoCaptureRight:
      return "no capture right: run " + report.setcapCommand;
    case OverallFinding::kNothingAnswered:
      break;
  }
  // At least two adapters are present here, since zero and one were handled above, so the fixed
  // plural holds.
  return "no device answered on any of the " + std::to_string(report.adapters.size()) + " adapters";
}

std::string RenderDoctorReport(const DoctorReport& report) {
  std::ostringstream out;
  switch (report.captureRight) {
    case CaptureRight::kCapability:
      out << "capture right: yes (CAP_NET_RAW)\n";
      break;
    case CaptureRight::kRoot:
      out << "capture right: yes (root)\n";
      break;
    case CaptureRight::kMissing:
      out << "capture right: no; grant it with: " << report.setcapCommand << '\n';
      break;
  }
  // Keeps three states apart: an empty value prints "unknown", not "no".
  auto known = [](const std::optional<bool>& value) -> std::string {
    return value ? (*value ? "yes" : "no") : "unknown";
  };
  for (const AdapterCheck& check : report.adapters) {
    out << "adapter " << check.name << " (" << check.macAddress << ")\n";
    out << "  link: " << check.link.operState << ", switched on " << known(check.link.adminUp)
        << ", carrier " << known(check.link.carrier) << ", speed "
        << (check.link.speedMbps ? std::to_string(*check.link.speedMbps) + " Mb/s" : "unknown")
        << '\n';
    out << "  IPv4:";
    if (check.addresses.empty()) out << " none";
    for (const Ipv4Subnet& address : check.addresses) {
      out << ' ' << FormatIpv4(address.address) << '/' << PrefixLength(address.mask);
    }
    out << '\n';
    out << "  capture opened: " << (check.captureOpened ? "yes" : "no") << '\n';
    // Without a search the counters are still zero, and printing them would look like a measured
    // silence.
    if (check.searched) {
      out << "  frames of ethertype 0x8333 received: " << check.framesReceived << '\n';
      out << "  replies: " << check.currentReplies << " current, " << check.legacyReplies
          << " legacy\n";
      out << "  devices: " << check.devicesAnswered
          << ", outside this adapter's subnets: " << check.devicesOutsideSubnets << '\n';
      // A failed statistics call leaves `capture` empty and prints "unknown", so it is not
      // mistaken for zero drops.
      out << "  capture drops: "
          << (check.capture ? std::to_string(check.CaptureDrops()) : std::string("unknown"))
          << '\n';
    } else {
      out << "  search: not run\n";
    }
    out << "  verdict: " << check.verdict << '\n';
  }
  out << "overall: " << report.verdict << '\n';
  return out.str();
}

DiscoveryDoctor::DiscoveryDoctor(PacketLibrary& library, DoctorHost& host)
    : library_(library), host_(host) {
  // The count is then clamped to 0..kMaxAdapters, because Run's index check relies on it to stay
  // inside the table. A count of -1 becomes 0, and every index is skipped.
  library_.ListAdapters(adapters_);
  if (adapters_.count < 0) adapters_.count = 0;
  if (adapters_.count > kMaxAdapters) adapters_.count = kMaxAdapters;
}

DoctorReport DiscoveryDoctor::Run(const std::vector<int32_t>& indices,
                                  std::chrono::milliseconds wait, std::stop_token stop) {
  DoctorReport report;
  // The capture right and the setcap command must be set before the loop, since AdapterVerdict
  // reads both from the report.
  report.captureRight = host_.CaptureRightOfProcess();
  std::string executable = host_.ExecutablePath();
  report.setcapCommand = SetcapCommand(executable.empty() ? "<path of this program>" : executable);
  for (int32_t index : indices) {
    // A stop ends the loop before the next adapter; those already checked stay in the report and
    // still get an overall verdict.
    if (stop.stop_requested()) break;
    // Indices outside the table are skipped silently, so the report can hold fewer adapters than
    // were asked for. A repeated index is checked again.
    if (index < 0 || index >= adapters_.count) continue;
    report.adapters.push_back(Check(index, wait, stop));
    report.adapters.back().verdict = AdapterVerdict(report.adapters.back(), report);
  }
  report.verdict = OverallVerdict(report);
  return report;
}

// Expects an index already tested against the table; Run does that.
AdapterCheck DiscoveryDoctor::Check(int32_t index, std::chrono::milliseconds wait,
                                    std::stop_token stop) {
  // A reference, not a copy: Discovery opens this same record in adapters_, and Statistics is
  // later asked about it.
  const AdapterInfo& adapter = adapters_.adapters[index];
  AdapterCheck check;
  // The caption doubles as the interface name for the host queries and in the verdict's ip link
  // command.
  check.name = ReadText(adapter.caption);
  check.macAddress = FormatMac(adapter.macAddress);
  check.link = host_.Link(check.name);
  check.addresses = host_.Ipv4Addresses(check.name);

  // The search's replies, counted on the capture thread.
  std::mutex mutex;
  DeviceTable devices;
  uint64_t currentReplies = 0;
  uint64_t legacyReplies = 0;

  // Declared before Discovery and so destroyed after it, because Discovery's destructor still
  // calls into the library.
  CountingLibrary counting(library_);
  SilentMessenger messenger;
  {
    // No gateway lookups: the doctor opens no control connection.
    Discovery discovery(counting, adapters_, messenger,
                        [&](const DeviceEntry& entry, const ReplyDetails& details) {
                          std::lock_guard lock(mutex);
                          // Counts entries handed to the sink, not frames: a current reply that
                          // carries several entries adds one for each.
                          ++(details.kind == ReplyKind::kLegacy ? legacyReplies : currentReplies);
                          devices.AddDevice(entry);
                        });
    check.captureOpened = discovery.OpenCapture(index);
    if (check.captureOpened) {
      // Sent only once the capture runs, so that early replies are not missed.
      discovery.SendCombinedSearch();
      check.searched = true;
      // Sleeps through the wait unless a stop request ends it.
      std::mutex sleeping;
      // The _any variant is needed because only it has a wait that takes a stop token.
      std::condition_variable_any wake;
      std::unique_lock lock(sleeping);
      // The predicate is always false and nothing notifies, so the wait ends only at the timeout
      // or on a stop request, and spurious wakeups do not shorten it. It holds `sleeping`, not
      // `mutex`, which leaves the sink free to record replies meanwhile.
      wake.wait_for(lock, stop, wait, [] { return false; });
      CaptureStats stats;
      // Read while the capture is still open, before CloseCapture below.
      if (counting.Statistics(adapter, stats)) check.capture = stats;
    }
    // Also runs after a failed open, because that adapter stays current in Discovery. No callback
    // runs once it returns, so the counters and the table are read below without the lock.
    discovery.CloseCapture();
  }

  check.framesReceived = counting.Others();
  check.currentReplies = currentReplies;
  check.legacyReplies = legacyReplies;
  for (const DeviceEntry& entry : devices.Snapshot()) {
    ++check.devicesAnswered;
    std::optional<Ipv4Address> ip =
        Ipv4Address::ParseCanonical(ReadText(entry.netParams.ipAddress));
    if (!ip || !InsideAny(check.addresses, ip->Value())) ++check.devicesOutsideSubnets;
  }
  return check;
}

}  // namespace brenlow
