/*
 * Runs one search capture per adapter and brings their replies together for a common list of
 * subscribers. Each adapter slot gets its Discovery on first use and keeps it when the capture is
 * closed; replies reach the sinks through Deliver. The lock control_ guards the slots and the
 * opening and closing of captures, while each slot's own lock guards the sink list during
 * delivery. Where both are needed, control_ is taken first.
 */
#include "line/search_captures.h"

#include <algorithm>

namespace brenlow {

SearchCaptures::SearchCaptures(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger)
    : library_(library), adapters_(adapters), messenger_(messenger) {}

SearchCaptures::~SearchCaptures() {
  // Captures call back into this object through Deliver, so they have to be closed before its
  // members go.
  CloseAll();
}

void SearchCaptures::EnableLookups(LegacyLookupConfig config) {
  std::lock_guard lock(control_);
  // Kept so that Make can apply it to a Discovery created later; the loop below serves those that
  // exist.
  lookups_ = std::move(config);
  for (Slot& slot : slots_) {
    if (slot.discovery) slot.discovery->EnableLegacyLookups(*lookups_);
  }
}

SearchCaptures::Subscription SearchCaptures::Subscribe(Sink sink) {
  std::lock_guard control(control_);
  std::array<std::unique_lock<std::mutex>, kMaxAdapters> held;
  // Holding every adapter's lock ensures that no Deliver is walking sinks_ while it grows.
  for (size_t i = 0; i < slots_.size(); ++i) held[i] = std::unique_lock(slots_[i].sinks);
  sinks_.emplace_back(++lastSubscription_, std::move(sink));
  return lastSubscription_;
}

void SearchCaptures::Unsubscribe(Subscription subscription) {
  // control_ first, then every adapter's lock: a thread closing a capture
  // holds control_ while it waits for that capture's thread, which may be
  // waiting for its adapter's lock.
  std::lock_guard control(control_);
  std::array<std::unique_lock<std::mutex>, kMaxAdapters> held;
  for (size_t i = 0; i < slots_.size(); ++i) held[i] = std::unique_lock(slots_[i].sinks);
  // No delivery is under way here, so once this returns the sink is not called again. An unknown
  // subscription removes nothing.
  std::erase_if(sinks_, [subscription](const auto& entry) { return entry.first == subscription; });
}

void SearchCaptures::Deliver(int32_t index, const DeviceEntry& entry, const ReplyDetails& details) {
  // Only this adapter's lock is taken, so a sink may run for several adapters at once. It must not
  // subscribe or unsubscribe from within the call: its thread already holds a lock that those
  // need.
  std::lock_guard lock(slots_[static_cast<size_t>(index)].sinks);
  for (const auto& [subscription, sink] : sinks_) sink(entry, details, index);
}

Discovery& SearchCaptures::Make(int32_t index) {
  if (index < 0 || index >= kMaxAdapters) {
    // Indexes outside the table share one Discovery that discards its replies, so the caller still
    // gets an object. It is in no slot, and loops over the slots pass it by.
    if (!none_)
      none_ = std::make_unique<Discovery>(
          library_, adapters_, messenger_, [](const DeviceEntry&, const ReplyDetails&) {},
          &sequence_);
    return *none_;
  }
  Slot& slot = slots_[static_cast<size_t>(index)];
  if (!slot.discovery) {
    slot.discovery = std::make_unique<Discovery>(
        library_, adapters_, messenger_,
        [this, index](const DeviceEntry& entry, const ReplyDetails& details) {
          Deliver(index, entry, details);
        },
        &sequence_);
    if (lookups_) slot.discovery->EnableLegacyLookups(*lookups_);
  }
  return *slot.discovery;
}

int SearchCaptures::Choose(const std::vector<int32_t>& chosen) {
  std::lock_guard lock(control_);
  // Stays true only if the same adapters were chosen before: {0, 2} after {0, 2} leaves a failed
  // adapter alone, while {0, 3} tries failed ones again.
  bool same = true;
  for (int32_t i = 0; i < kMaxAdapters; ++i) {
    Slot& slot = slots_[static_cast<size_t>(i)];
    const bool was = slot.chosen;
    slot.chosen = std::find(chosen.begin(), chosen.end(), i) != chosen.end();
    same = same && was == slot.chosen;
    // All unwanted captures are stopped before the first is closed, because closing waits for a
    // capture's thread.
    if (!slot.chosen && slot.discovery) slot.discovery->StopCapture();
  }
  for (int32_t i = 0; i < kMaxAdapters; ++i) {
    Slot& slot = slots_[static_cast<size_t>(i)];
    if (slot.chosen || !slot.discovery) continue;
    // Has to precede the close, since the counters are read from the open capture.
    KeepDropsLocked(i);
    slot.discovery->CloseCapture();
  }
  int failed = 0;
  for (int32_t index : chosen) {
    // Another choice than the last tries an adapter that failed again, as
    // a new search on it would.
    if (OpenLocked(index, !same) == Discovery::OpenResult::kFailed) ++failed;
  }
  // An adapter still failed from an earlier call is not counted.
  return failed;
}

Discovery::OpenResult SearchCaptures::OpenLocked(int32_t index, bool retryFailed) {
  Discovery& discovery = Make(index);
  Discovery::OpenResult result = discovery.TryOpenCapture(index);
  if (result == Discovery::OpenResult::kStillFailed && retryFailed) {
    KeepDropsLocked(index);
    discovery.CloseCapture();
    result = discovery.TryOpenCapture(index);
  }
  return result;
}

Discovery::OpenResult SearchCaptures::Open(int32_t index) {
  std::lock_guard lock(control_);
  // Retries a failed adapter, but does not mark it as chosen, so ForEachChosen passes it by unless
  // Choose selected it.
  return OpenLocked(index, true);
}

void SearchCaptures::Close(int32_t index, Discovery::PendingLookups pending) {
  std::lock_guard lock(control_);
  if (index < 0 || index >= kMaxAdapters) return;
  Slot& slot = slots_[static_cast<size_t>(index)];
  slot.chosen = false;
  KeepDropsLocked(index);
  if (slot.discovery) slot.discovery->CloseCapture(pending);
}

bool SearchCaptures::Release(int32_t index) {
  std::lock_guard lock(control_);
  if (index < 0 || index >= kMaxAdapters) return false;
  Discovery* discovery = slots_[static_cast<size_t>(index)].discovery.get();
  if (!discovery || discovery->CurrentAdapter() != index) return false;
  // Unlike Close, this leaves `chosen` set, so a later Choose of the same adapters opens this one
  // again.
  KeepDropsLocked(index);
  discovery->CloseCapture();
  return true;
}

void SearchCaptures::CloseAll(Discovery::PendingLookups pending) {
  std::lock_guard lock(control_);
  for (Slot& slot : slots_) {
    if (slot.discovery) slot.discovery->StopCapture();
  }
  for (int32_t i = 0; i < kMaxAdapters; ++i) {
    Slot& slot = slots_[static_cast<size_t>(i)];
    slot.chosen = false;
    KeepDropsLocked(i);
    if (slot.discovery) slot.discovery->CloseCapture(pending);
  }
}

std::vector<int32_t> SearchCaptures::Chosen() const {
  std::lock_guard lock(control_);
  std::vector<int32_t> chosen;
  for (int32_t i = 0; i < kMaxAdapters; ++i) {
    if (slots_[static_cast<size_t>(i)].chosen) chosen.push_back(i);
  }
  return chosen;
}

Discovery* SearchCaptures::OpenOn(int32_t index) {
  std::lock_guard lock(control_);
  if (index < 0 || index >= kMaxAdapters) return nullptr;
  Discovery* discovery = slots_[static_cast<size_t>(index)].discovery.get();
  // The lock ends with this call, so another thread may close the capture while the caller still
  // uses the pointer.
  return discovery && discovery->CurrentAdapter() == index ? discovery : nullptr;
}

Discovery& SearchCaptures::For(int32_t index) {
  std::lock_guard lock(control_);
  // Creates the Discovery if needed, but opens no capture.
  return Make(index);
}

Discovery& SearchCaptures::First() {
  std::lock_guard lock(control_);
  for (int32_t i = 0; i < kMaxAdapters; ++i) {
    if (slots_[static_cast<size_t>(i)].chosen) return Make(i);
  }
  return Make(-1);
}

void SearchCaptures::ForEachChosen(const std::function<void(Discovery&)>& send) {
  // Held while `send` runs, so no other thread can open or close a capture through this class
  // meanwhile.
  std::lock_guard lock(control_);
  for (Slot& slot : slots_) {
    if (slot.chosen && slot.discovery) send(*slot.discovery);
  }
}

size_t SearchCaptures::PendingLookups() const {
  std::lock_guard lock(control_);
  size_t pending = 0;
  for (const Slot& slot : slots_) {
    if (slot.discovery) pending += slot.discovery->PendingLookupCount();
  }
  return pending;
}

uint64_t SearchCaptures::DroppedNowLocked(int32_t index) {
  Discovery* discovery = slots_[static_cast<size_t>(index)].discovery.get();
  if (!discovery || discovery->CurrentAdapter() != index) return 0;
  // An adapter whose open failed has no capture, and no counters.
  CaptureStats stats;
  if (!library_.Statistics(adapters_.adapters[index], stats)) return 0;
  return stats.dropped + stats.interfaceDropped;
}

void SearchCaptures::KeepDropsLocked(int32_t index) {
  if (index < 0 || index >= kMaxAdapters) return;
  // Must run once per close, just before it; a second run on the same open capture would add its
  // drops twice.
  slots_[static_cast<size_t>(index)].droppedClosed += DroppedNowLocked(index);
}

uint64_t SearchCaptures::DroppedFrames(int32_t index) {
  std::lock_guard lock(control_);
  if (index < 0 || index >= kMaxAdapters) return 0;
  // If closed captures lost 5 frames and the open one has lost 2 so far, the result is 7.
  return slots_[static_cast<size_t>(index)].droppedClosed + DroppedNowLocked(index);
}

uint64_t SearchCaptures::DroppedFrames() {
  uint64_t dropped = 0;
  // The lock is taken anew for each adapter, so the sum is not a snapshot of one moment.
  for (int32_t i = 0; i < kMaxAdapters; ++i) dropped += DroppedFrames(i);
  return dropped;
}

void SearchCaptures::EndSearches(Discovery::PendingLookups pending) {
  std::lock_guard lock(control_);
  // Reaches adapters no longer chosen as well, just as PendingLookups counts them.
  for (Slot& slot : slots_) {
    if (slot.discovery) slot.discovery->EndSearch(pending);
  }
}

void SearchCaptures::BeginLegacySearches() {
  std::lock_guard lock(control_);
  for (Slot& slot : slots_) {
    if (slot.discovery) slot.discovery->BeginLegacySearch();
  }
}

}  // namespace brenlow
