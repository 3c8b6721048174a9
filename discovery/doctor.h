// The discovery doctor: why a search finds nothing. For each adapter it
// reads the link from sysfs, the IPv4 addresses, whether this process may
// capture, then opens the capture and runs one combined search (the normal
// probes) and counts what came back. Each adapter and the whole run get a
// one-line verdict in plain words; RenderDoctorReport prints the report the
// same way for the command line and the window.
//
// The doctor sends the search probes on every adapter it checks, like a
// search does. It opens no control connection: a legacy reply is counted
// without the gateway lookup.
//
// Threading: DiscoveryDoctor runs on one thread at a time (the CLI's main
// thread, or the window's doctor worker while the window keeps no capture
// open); replies are counted on the capture thread under a mutex and read
// after the capture has closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/capture_right.h"
#include "platform/host/link_state.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

// What the doctor reads from the machine, outside the packet library.
class DoctorHost {
 public:
  virtual ~DoctorHost() = default;
  virtual LinkState Link(const std::string& interfaceName) = 0;
  // Each IPv4 address of the interface with its mask.
  virtual std::vector<Ipv4Subnet> Ipv4Addresses(const std::string& interfaceName) = 0;
  virtual CaptureRight CaptureRightOfProcess() = 0;
  virtual std::string ExecutablePath() = 0;
};

// The host probes of platform/host, and /proc/self/exe.
class SystemDoctorHost : public DoctorHost {
 public:
  LinkState Link(const std::string& interfaceName) override;
  std::vector<Ipv4Subnet> Ipv4Addresses(const std::string& interfaceName) override;
  CaptureRight CaptureRightOfProcess() override;
  std::string ExecutablePath() override;
};

// The checks of one adapter.
struct AdapterCheck {
  std::string name;        // the adapter's caption (the interface name)
  std::string macAddress;  // "xx:xx:xx:xx:xx:xx"
  LinkState link;
  std::vector<Ipv4Subnet> addresses;
  bool captureOpened = false;
  bool searched = false;                // the probes went out (only after the capture opened)
  uint64_t framesReceived = 0;          // 0x8333 frames from other stations
  uint64_t currentReplies = 0;          // entries of current-protocol replies the search accepted
  uint64_t legacyReplies = 0;           // legacy replies the search accepted
  uint64_t devicesAnswered = 0;         // distinct MAC addresses among them
  uint64_t devicesOutsideSubnets = 0;   // of those, IP in none of `addresses` (or none readable)
  std::optional<CaptureStats> capture;  // the packet library's counters; unknown without them
  std::string verdict;

  uint64_t CaptureDrops() const {
    return capture ? capture->dropped + capture->interfaceDropped : 0;
  }
};

struct DoctorReport {
  CaptureRight captureRight = CaptureRight::kMissing;
  std::string setcapCommand;  // grants the right to the running executable
  std::vector<AdapterCheck> adapters;
  std::string verdict;

  uint64_t DevicesAnswered() const;
};

// What an adapter's check found, the most basic cause first: the verdict's
// words follow from it, in any language.
enum class AdapterFinding {
  kSwitchedOff,        // the administrator switched the adapter off
  kNoLink,             // no carrier or the link is down
  kNoCaptureRight,     // the process may not capture
  kCaptureNotOpened,   // the capture would not open
  kDevicesAnswered,    // at least one device answered
  kForeignFramesOnly,  // discovery frames arrived, none a reply to this adapter
  kNothingAnswered,    // nothing arrived
};
AdapterFinding FindingOf(const AdapterCheck& check, const DoctorReport& report);

// What the whole run found.
enum class OverallFinding {
  kNoAdapter,        // nothing was checked
  kOneAdapter,       // one adapter: its own finding is the run's
  kDevicesAnswered,  // devices answered on some adapter
  kNoCaptureRight,   // several adapters, none answered, no capture right
  kNothingAnswered,  // several adapters, none answered
};
OverallFinding OverallFindingOf(const DoctorReport& report);

// The one-line verdicts. The adapter's reads the process-wide capture right
// from `report`; the overall one reads the adapters' checks and verdicts.
std::string AdapterVerdict(const AdapterCheck& check, const DoctorReport& report);
std::string OverallVerdict(const DoctorReport& report);

// The report in plain words, one adapter after the other, the overall
// verdict last. UTF-8, lines end with '\n'.
std::string RenderDoctorReport(const DoctorReport& report);

class DiscoveryDoctor {
 public:
  // Lists the adapters once. Both must outlive this object.
  DiscoveryDoctor(PacketLibrary& library, DoctorHost& host);
  DiscoveryDoctor(const DiscoveryDoctor&) = delete;
  DiscoveryDoctor& operator=(const DiscoveryDoctor&) = delete;

  const AdapterTable& Adapters() const { return adapters_; }

  // Checks the adapters at `indices` (into Adapters()) one after the other,
  // waiting `wait` for replies on each, and fills every verdict. An index
  // outside the table is skipped. A stop request ends the wait at once and
  // skips the adapters not yet checked; the report is then incomplete.
  DoctorReport Run(const std::vector<int32_t>& indices, std::chrono::milliseconds wait,
                   std::stop_token stop = {});

 private:
  AdapterCheck Check(int32_t index, std::chrono::milliseconds wait, std::stop_token stop);

  PacketLibrary& library_;
  DoctorHost& host_;
  AdapterTable adapters_{};
};

}  // namespace brenlow
