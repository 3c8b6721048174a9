// The captures of a search session (SearchSession holds them beside the
// device list they fill): one Discovery per adapter (index = adapter index)
// and the request sequence counter every one of them takes its numbers
// from. It alone opens and closes the adapters of a process's search:
// the window's and the CLI's searches run on one, and a batch run from the
// window runs on the window's own, so nothing is paused for it.
//
// Replies are handed to every subscriber, tagged with the adapter they came
// from. A subscriber that goes (Unsubscribe) is called no more once that
// returns, while the captures stay open for the others.
//
// A Discovery lives as long as this object once its adapter was first
// chosen or opened, closed or not: the dialogs and the checks of an address
// change keep a reference to the one they send through.
//
// Threading: one thread drives the captures at a time: the window's UI
// thread, or a batch run's worker while the window waits on its dialog. The
// opens and closes also take `control_`, so that a status read from the UI
// thread (Chosen, PendingLookups) never sees a capture half made. Subscribe
// and Unsubscribe may run on any thread but a capture thread. The
// subscribers run on the capture threads and the gateway lookups' workers;
// each adapter has its own lock for them, so the adapters' capture threads
// never wait on one another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "discovery/discovery.h"
#include "discovery/legacy_gateway.h"

namespace brenlow {

class SearchCaptures {
 public:
  using Sink = std::function<void(const DeviceEntry&, const ReplyDetails&, int32_t adapter)>;
  using Subscription = uint64_t;

  // `adapters` outlives this object; no capture reads it while it is
  // refilled (CloseAll first). `messenger` is the one the Discoveries show
  // their own messages with.
  SearchCaptures(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger);
  // Closes every capture.
  ~SearchCaptures();
  SearchCaptures(const SearchCaptures&) = delete;
  SearchCaptures& operator=(const SearchCaptures&) = delete;

  PacketLibrary& Library() { return library_; }
  AdapterTable& Adapters() { return adapters_; }
  const AdapterTable& Adapters() const { return adapters_; }
  SequenceCounter& Sequence() { return sequence_; }

  // Legacy replies have their gateway looked up as `config` says, on every
  // adapter opened from now on. Before any capture.
  void EnableLookups(LegacyLookupConfig config);

  Subscription Subscribe(Sink sink);
  void Unsubscribe(Subscription subscription);

  // Makes `chosen` the adapters the session searches on: every other
  // capture closes, each chosen adapter not yet capturing is opened (one
  // that already captures goes on as it is). Returns how many failed to
  // open now. An adapter whose open failed stays chosen and is not tried
  // again while the same adapters are chosen; another choice tries it
  // again.
  int Choose(const std::vector<int32_t>& chosen);
  // Opens adapter `index` beside those open (nothing when it already
  // captures; one whose open failed before is tried again).
  Discovery::OpenResult Open(int32_t index);
  // Closes adapter `index`, with what Discovery::CloseCapture does to the
  // lookups.
  void Close(int32_t index, Discovery::PendingLookups pending = Discovery::PendingLookups::kDrop);
  // Closes adapter `index`'s capture for a while, leaving it chosen: the
  // packet library has one capture per adapter, and a probe of another
  // kind (ARP) needs it. Returns whether it was current; Open takes it up
  // again.
  bool Release(int32_t index);
  // Closes every capture; every capture is asked to stop first, so that
  // they wind down together. No subscriber is called after it returns.
  void CloseAll(Discovery::PendingLookups pending = Discovery::PendingLookups::kDrop);

  // The chosen adapters, in the order of their indexes (also those whose
  // open failed).
  std::vector<int32_t> Chosen() const;
  // Adapter `index`'s Discovery when that adapter is its current one (an
  // open that failed leaves it current); otherwise null.
  Discovery* OpenOn(int32_t index);
  // Adapter `index`'s Discovery, open or not; an index outside the table
  // gives one that never captures.
  Discovery& For(int32_t index);
  // The first chosen adapter's Discovery, or the one that never captures.
  Discovery& First();
  // Runs `send` on every chosen adapter's Discovery.
  void ForEachChosen(const std::function<void(Discovery&)>& send);

  // Gateway lookups not yet ended, on every adapter.
  size_t PendingLookups() const;
  // Frames the captures of this object have dropped (a capture's buffer
  // full, or the interface's) since it was made, those closed since
  // included: replies that never reached a subscriber. Each count only
  // grows. Asks the packet library, which may take a system call per open
  // adapter.
  uint64_t DroppedFrames();
  // The same for adapter `index`'s captures alone (0 outside the table).
  uint64_t DroppedFrames(int32_t index);
  // Ends the running search's lookups on every adapter: nothing of that
  // search reaches a subscriber afterwards.
  void EndSearches(Discovery::PendingLookups pending = Discovery::PendingLookups::kDrop);
  // Starts a search for the gateway lookups on every open adapter.
  void BeginLegacySearches();

 private:
  struct Slot {
    std::mutex sinks;  // held while this adapter's replies are handed on
    std::unique_ptr<Discovery> discovery;
    bool chosen = false;
    uint64_t droppedClosed = 0;  // dropped by this adapter's captures closed since; under control_
  };
  // Adapter `index`'s Discovery, made on first use; under control_.
  Discovery& Make(int32_t index);
  // Opens adapter `index`'s Discovery on it, trying again one whose open
  // failed before when `retryFailed`; under control_.
  Discovery::OpenResult OpenLocked(int32_t index, bool retryFailed);
  void Deliver(int32_t index, const DeviceEntry& entry, const ReplyDetails& details);
  // What adapter `index`'s current capture has dropped since it opened (0
  // when it is not open); under control_.
  uint64_t DroppedNowLocked(int32_t index);
  // Keeps what adapter `index`'s capture dropped, before it closes (a
  // capture's counters end with it); under control_.
  void KeepDropsLocked(int32_t index);

  PacketLibrary& library_;
  AdapterTable& adapters_;
  Messenger& messenger_;
  SequenceCounter sequence_;  // before the captures that take from it
  std::optional<LegacyLookupConfig> lookups_;
  // Guards the slots' Discoveries and chosen flags against the window's
  // thread and a batch run's worker at once.
  mutable std::mutex control_;
  std::array<Slot, kMaxAdapters> slots_;
  std::unique_ptr<Discovery> none_;  // never captures
  // The subscribers, read under any one slot's lock, changed under all.
  std::vector<std::pair<Subscription, Sink>> sinks_;
  Subscription lastSubscription_ = 0;
};

}  // namespace brenlow
