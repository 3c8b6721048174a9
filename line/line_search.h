// A production line's search: every chosen adapter at once (one capture per
// adapter, one device list), probes repeated in rounds until the expected
// devices are listed, and the conflicts a line must know about (two devices
// on one address, a device on the PC's address, one MAC on two adapters).
//
// The frames are the system's own: the search probe, the legacy probe and
// the set-network request are built exactly as the discovery procedures
// build them. A MAC that answers with two different settings in one search
// is two units (or a stranger answering for one): a conflict, since an
// address change sent to that MAC cannot tell them apart.
//
// The search runs on a SearchSession: its own (the CLI's), whose device list
// is the search's, or one it is given (the window's, while a batch runs from
// it). On a session given it sends and receives through the session's
// captures, whose adapters stay as they were after the search closes (but
// for those it opened itself), and lists what answers on its own adapters
// in a list of its own: a batch asks which of the selected devices answer
// now and with what, while the window's list keeps the devices as the
// operator saw them. One request sequence counter, the captures', serves
// every adapter.
//
// Threading contract: construct, Open, Probe, Run, Send* and Close on one
// thread (the CLI's main thread or the GUI's worker). Replies arrive on the
// capture threads (one per adapter) and are listed there; the observers run
// under the list's lock (SessionDevices). Devices() may be called from any
// thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "control/credentials.h"
#include "control/timeouts.h"
#include "devices/mac_index.h"
#include "devices/records.h"
#include "discovery/discovery.h"
#include "line/line_device_list.h"
#include "line/search_captures.h"
#include "line/search_session.h"
#include "line/session_devices.h"
#include "platform/messenger/messenger.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

// Which probes a search sends: both (the combined search), the search probe
// only, the legacy probe only.
enum class LineProtocol { kBoth, kCurrent, kLegacy };

// What the search is waiting for; empty: nothing (one probe, the whole wait).
struct LineExpectation {
  std::optional<size_t> count;  // at least this many devices listed
  std::vector<uint64_t> macs;   // every one of these listed (MacKeyOf)
  std::string ip;               // a device answering with this address listed
  bool Empty() const { return !count && macs.empty() && ip.empty(); }
};

struct LineSearchResult {
  bool complete = false;          // every expectation met (false without expectations)
  std::vector<uint64_t> missing;  // expected MACs not listed, in the given order
  size_t shortfall = 0;           // devices short of the expected count
  size_t rounds = 0;              // probe rounds sent
  std::chrono::milliseconds elapsed{0};
};

// The intervals between probe rounds: the first round goes at once, then
// 250 ms, doubling up to 2 s, each lengthened by a random 0 to 25 % so that
// several PCs on one segment do not probe in step. Never shorter than 250 ms.
class ProbeSchedule {
 public:
  static constexpr std::chrono::milliseconds kMinimum{250};
  static constexpr std::chrono::milliseconds kMaximum{2000};
  explicit ProbeSchedule(uint32_t seed = std::random_device{}());
  // The wait before the next round.
  std::chrono::milliseconds Next();
  void Restart() { base_ = kMinimum; }

 private:
  std::chrono::milliseconds base_ = kMinimum;
  std::mt19937 random_;
};

// Adapters skipped by SelectAllAdapters, with the reason ("down",
// "no carrier").
struct SkippedAdapter {
  int32_t index = -1;
  std::string name;
  std::string reason;
};

// Every adapter of the table whose link is up (or whose backend cannot
// tell); the others are returned in `skipped`.
std::vector<int32_t> SelectAllAdapters(PacketLibrary& library, const AdapterTable& table,
                                       std::vector<SkippedAdapter>& skipped);

class LineSearch {
 public:
  struct Options {
    // Look the gateway of each legacy reply up over the control connection
    // (as every search of the system does); verification does without.
    // Only for the search's own session: a session given keeps its own
    // lookups.
    bool legacyGatewayLookup = true;
    Credentials credentials;
    ControlTimeouts timeouts = ControlTimeouts::Production();
    // The session it runs on (the window's, while a batch runs from it),
    // which outlives the search; none: a session of its own over the
    // adapters it lists.
    SearchSession* session = nullptr;
  };
  // Every reply (also repeats), on a capture thread (or a lookup worker for
  // a legacy reply whose gateway was looked up): the entry as received,
  // whether it was a legacy reply, the adapter index.
  using ReplyObserver = std::function<void(const DeviceEntry& entry, bool legacy, int32_t adapter)>;
  // Each device as it is listed, on a capture thread, under the list's
  // lock (so calls come one at a time, in list order). `conflicts` holds
  // what is known at that moment (see FindConflicts).
  using DeviceObserver = std::function<void(const LineDevice& device)>;

  // Without a session given, lists the adapters (library.ListAdapters);
  // with one, searches the session's. `messenger` receives "打开网络设备失败"
  // for an adapter that cannot be opened.
  LineSearch(PacketLibrary& library, Messenger& messenger, Options options);
  // Closes the captures first (Close).
  ~LineSearch();
  LineSearch(const LineSearch&) = delete;
  LineSearch& operator=(const LineSearch&) = delete;

  const AdapterTable& Adapters() const { return captures_->Adapters(); }
  SearchCaptures& Captures() { return *captures_; }
  PacketLibrary& Library() { return library_; }
  // The list the search's devices are in.
  SessionDevices& List() { return *devices_; }

  // Captures on adapter `index` (a second call for the same adapter does
  // nothing; on a session given, an adapter it already captures on is
  // taken as it is). False when it could not be opened; the message was
  // shown.
  bool Open(int32_t index);
  // Adapters opened so far, in the order opened.
  const std::vector<int32_t>& OpenAdapters() const { return order_; }
  // Stops every capture of its own, or on a session given those it opened
  // (the list is kept); Open may be called again. With kFinish the gateway
  // lookups already started end first and their devices are listed; with
  // kDrop they are dropped.
  void Close(Discovery::PendingLookups pending = Discovery::PendingLookups::kDrop);

  void SetReplyObserver(ReplyObserver observer);
  void SetDeviceObserver(DeviceObserver observer);

  // One probe round on every open adapter. Gateway lookups of legacy
  // replies are made only during Run.
  void Probe(LineProtocol protocol);
  // Probes in rounds (ProbeSchedule) until `expect` is met or `wait` has
  // passed, and returns as soon as it is met. A round is put off by another
  // interval while devices are still being listed from the previous one. Without expectations: one
  // round, then the whole wait, as the system's search does.
  LineSearchResult Run(LineProtocol protocol, std::chrono::milliseconds wait,
                       const LineExpectation& expect);

  // Devices listed so far, in arrival order, without conflicts filled.
  std::vector<LineDevice> Devices() const { return devices_->Devices(); }
  // The same list moved out rather than copied (for a caller that is done
  // with the search: after Close); the search then lists nothing.
  std::vector<LineDevice> TakeDevices() { return devices_->Take(); }
  std::optional<LineDevice> Find(const uint8_t* mac) const { return devices_->Find(mac); }
  // Replies of new devices refused because the list held
  // kMaxDevicesPerSearch devices.
  size_t Dropped() const { return devices_->Dropped(); }

  // The set-network request (command 2) with `params` to `mac`, from
  // adapter `adapter` (which must be open), with the next sequence number.
  bool SendSetNetwork(int32_t adapter, const uint8_t* mac, const NetParams& params);
  // The legacy change-IP frame (broadcast) from adapter `adapter`.
  bool SendChangeIp(int32_t adapter, const std::string& macText, const std::string& ipText,
                    const std::string& maskText);
  // A change went to `mac` (the Send* above note it themselves): its later
  // replies with new settings are the change, not a second device.
  void NoteChangeSent(const uint8_t* mac) { devices_->NoteChangeSent(mac); }

  // The discovery of an open adapter, or null.
  Discovery* DiscoveryOf(int32_t adapter);

  // Takes the shared request sequence counter's value and advances it.
  uint32_t NextSequence() { return captures_->Sequence().Next(); }

 private:
  // A listed device, under the list's lock: counts it for the running
  // expectation.
  void Observe(const SessionDevices::Event& event);
  // The running expectation is met (always false outside Run); under the
  // list's lock.
  bool CompleteLocked(const LineDeviceList& list) const;
  // Ends the running expectation (Run has none between its calls); under
  // the list's lock.
  void ClearExpectationLocked();
  // Replaces one of the observations of the list by `observer` (none: ends it).
  void Reobserve(SessionDevices::Observation& observation, SessionDevices::Observer observer);

  PacketLibrary& library_;
  Messenger& messenger_;
  Options options_;
  AdapterTable ownAdapters_{};                     // listed here without a session given
  std::unique_ptr<SearchSession> ownSession_;      // made here without a session given
  std::unique_ptr<SessionDevices> ownDevices_;     // on a session given: what answers this search
  SearchCaptures* captures_ = nullptr;             // the session's
  SessionDevices* devices_ = nullptr;              // ownSession_'s list, or ownDevices_
  SearchCaptures::Subscription subscription_ = 0;  // on a session given: feeds ownDevices_
  SessionDevices::Observation expectation_ = 0;
  SessionDevices::Observation replies_ = 0;
  SessionDevices::Observation listed_ = 0;
  std::vector<int32_t> order_;
  std::vector<int32_t> openedHere_;  // on a session given: adapters Open opened
  // Adapters opened by this search, read by the capture threads: a session
  // given hands on the replies of all its adapters.
  std::array<std::atomic<bool>, kMaxAdapters> searching_{};

  // The running expectation, guarded by the list's lock (where Observe runs).
  std::condition_variable changed_;      // notified when the running expectation is met
  bool expecting_ = false;               // Run waits for an expectation
  std::optional<size_t> expectedCount_;  // count of the running expectation
  MacIndex expected_;                    // MACs of the running expectation
  size_t expectedListed_ = 0;
  std::string expectedIp_;  // address of the running expectation
  bool expectedIpListed_ = false;
};

}  // namespace brenlow
