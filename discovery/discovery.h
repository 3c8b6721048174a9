// Layer-2 discovery on ethertype 0x8333: opening the capture, both probes
// and the receive callback that turns replies into device-table entries.
// The frames themselves are built and read in discovery/frames.h.
//
// Threading contract: OpenCapture, CloseCapture, EndSearch, the probes and
// NextSequence run on one thread (the UI thread, or the CLI's main thread);
// they own the current adapter, which needs no lock. The sequence counter
// they take numbers from may be shared with other captures: it is atomic.
// OnFrame runs on the packet library's capture thread; it reads the adapter
// table (written once before any capture) and hands each accepted entry to
// the sink. With legacy gateway lookups on, a legacy reply that qualifies
// is looked up on a worker thread of LegacyGatewayLookups and reaches the
// sink from there when its lookup ends; the capture thread never waits for
// a control connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "devices/records.h"
#include "discovery/frames.h"
#include "discovery/legacy_gateway.h"
#include "platform/messenger/messenger.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

// Which discovery protocol a reply spoke.
enum class ReplyKind { kCurrent, kLegacy };

// What the sink learns about a reply besides its entry.
struct ReplyDetails {
  ReplyKind kind = ReplyKind::kCurrent;
  // A legacy entry whose gateway stayed empty: why ("" otherwise, and when
  // lookups are off).
  std::string_view gatewayNote;
};

// The request sequence counter: 0 at start; every search probe and every
// set-network request takes its value and advances it (modulo 2^32). One
// counter serves all the captures of a process's search: the window's
// adapters, its dialogs and a batch run take their numbers from the same
// one, so no two requests of the process carry the same number until it
// wraps. Atomic: a batch run takes numbers on its worker thread.
class SequenceCounter {
 public:
  uint32_t Next() { return value_.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Peek() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value_{0};
};

class Discovery {
 public:
  // Receives each entry accepted by the receive callback, on the capture
  // thread or (a looked-up legacy reply) on a lookup worker; never two calls
  // at once for one legacy lookup and its capture thread, but the sink must
  // be safe to call from both. The GUI's sink hands it to the UI thread; the
  // CLI's adds it.
  using DeviceSink = std::function<void(const DeviceEntry&, const ReplyDetails&)>;

  // `adapters` must have been filled by library.ListAdapters before any
  // capture and must outlive this object.
  // `sequence`: the counter its requests take their numbers from, which
  // outlives it; none: a counter of its own.
  Discovery(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger, DeviceSink sink,
            SequenceCounter* sequence = nullptr);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Turns legacy gateway lookups on (before any capture). Without this call
  // every legacy entry is handed on at once with an empty gateway.
  void EnableLegacyLookups(LegacyLookupConfig config);
  bool LegacyLookupsEnabled() const { return lookups_ != nullptr; }
  // Gateway lookups of the running search not yet ended; any thread.
  size_t PendingLookupCount() const { return lookups_ ? lookups_->Pending() : 0; }

  // What TryOpenCapture did.
  enum class OpenResult {
    kOpened,       // opened now and capturing
    kAlreadyOpen,  // already current and capturing
    kFailed,       // would not open now; it stays current
    kStillFailed,  // already current, its open had failed: not tried again
  };
  // Makes adapter `index` the current adapter and captures on it; tells
  // nobody of a failure, the caller picks the message.
  OpenResult TryOpenCapture(int32_t index);
  // TryOpenCapture, showing "打开网络设备失败" when the open fails now.
  // Returns whether the adapter is open and capturing (also when it was
  // already current and open).
  bool OpenCapture(int32_t index);
  // What CloseCapture does with the lookups of the running search.
  enum class PendingLookups {
    kDrop,    // dropped; their entries are not handed on
    kFinish,  // queued ones handed on at once without a gateway, running ones waited for
  };
  // Closes the current adapter, if any, then ends the search's lookups; no
  // callback and no delivery runs after it returns.
  void CloseCapture(PendingLookups pending = PendingLookups::kDrop);
  // Asks the current adapter's capture to stop without waiting for it
  // (PacketLibrary::StopCapture); CloseCapture must still follow. Whoever
  // closes several captures asks each first, so they stop together.
  void StopCapture();
  // Ends the running search's lookups without closing the adapter: nothing
  // of that search reaches the sink after it returns. The window calls it
  // before it empties its list for a new search.
  void EndSearch(PendingLookups pending = PendingLookups::kDrop);

  // Broadcast probes on the current adapter; no-ops without one. The two
  // that send the legacy probe start a search for the legacy gateway
  // lookups first: the adapter's IPv4 subnets are read afresh from the
  // packet library and the login from the lookup settings.
  void SendSearchProbe();     // 148 bytes, takes a sequence number
  void SendLegacyProbe();     // 66 zero bytes
  void SendCombinedSearch();  // one buffer sent as 148, then its first 66 bytes

  // Starts a search for the legacy gateway lookups, as the two probes above
  // that send the legacy probe do first: for a caller that builds its own
  // probes. Without lookups or a current adapter it does nothing.
  void BeginLegacySearch();

  // Sends a frame on the current adapter with its MAC as source; no-op
  // without a current adapter.
  void SendFromCurrentAdapter(const uint8_t* destination, const uint8_t* payload, size_t length);

  // Takes the request sequence counter's value and advances it.
  uint32_t NextSequence() { return sequence_->Next(); }
  uint32_t PeekSequence() const { return sequence_->Peek(); }
  int32_t CurrentAdapter() const { return current_; }
  const AdapterInfo* CurrentAdapterInfo() const { return CurrentRecord(); }
  const AdapterTable& Adapters() const { return adapters_; }

  // The receive callback: handles one captured frame of `length` bytes.
  void OnFrame(const uint8_t* frame, size_t length);

 private:
  AdapterInfo* CurrentRecord() const;
  bool IsOwnAdapterMac(const uint8_t* mac) const;
  void HandleSearchReply(const uint8_t* frame, size_t length, const DiscoveryHeader& header);
  void HandleLegacyReply(const uint8_t* frame, const LegacyDeviceInfo& info);
  // Hands an entry to the sink unless a legacy lookup of the same MAC is
  // pending (that earlier reply wins).
  void Hand(const DeviceEntry& entry, const ReplyDetails& details);

  PacketLibrary& library_;
  AdapterTable& adapters_;
  Messenger& messenger_;
  DeviceSink sink_;
  int32_t current_ = -1;
  bool currentOpen_ = false;  // the current adapter opened and captures
  SequenceCounter ownSequence_;
  SequenceCounter* sequence_;  // the shared counter, or ownSequence_
  // The capturing adapter's MAC, written before its capture starts and read
  // by its capture thread only.
  uint8_t captureMac_[6] = {};
  // Destroyed before the adapter's other state (declared last of what the
  // deliveries use): its destructor ends every delivery.
  std::unique_ptr<LegacyGatewayLookups> lookups_;
};

}  // namespace brenlow
