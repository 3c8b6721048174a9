// The devices of a search session: one list, whoever shows it. The window's
// rows and the CLI's output are both read from it. Each reply is listed as
// it arrives, on a capture thread (or a gateway lookup's worker), by the
// rules of LineDeviceList, and then told to every observer with what it did
// to the list: a new device, a device changed (another adapter, a second
// unit), a plain repeat, or no room left.
//
// Observers run under the list's lock, one reply at a time, in the order
// the replies were listed, so they see the list exactly as each reply left
// it. They must not call this object back (its lock is not recursive) and
// should do no more than note the event: the window's list model queues it
// for the UI thread, the line search counts its expectation, the CLI prints
// the device.
//
// A search starts with Clear: the list is emptied and its generation moves
// on, so an observer that queues events can tell an earlier search's from
// the running one's.
//
// Threading: every member may be called from any thread except from an
// observer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "devices/records.h"
#include "line/address_counts.h"
#include "line/line_device_list.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

// Conflict names, as the CLI prints them.
inline constexpr const char* kConflictDuplicateIp = "duplicate-ip";
inline constexpr const char* kConflictPcAddress = "pc-address";
inline constexpr const char* kConflictMultipleAdapters = "multiple-adapters";
inline constexpr const char* kConflictDuplicateMac = "duplicate-mac";

// The IPv4 addresses of every adapter of the table, as texts.
std::unordered_set<std::string> PcAddresses(const AdapterTable& adapters);

// The adapter's name (its caption, UTF-8).
std::string AdapterName(const AdapterInfo& adapter);

// Whether a device's address text can be shared with another device's
// (duplicate-ip): any text but the empty one and 0.0.0.0.
bool SharesAddress(const std::string& ip);

class SessionDevices {
 public:
  // What one reply did to the list.
  struct Event {
    uint64_t generation = 0;
    LineDeviceList::Outcome outcome = LineDeviceList::Outcome::kFull;
    size_t row = 0;                        // the device's row (not for kFull)
    const LineDevice* device = nullptr;    // the device in that row (null for kFull)
    const LineDeviceList* list = nullptr;  // the whole list, as this reply left it
    const DeviceEntry* reply = nullptr;    // the reply as received
    bool legacy = false;
    int32_t adapter = -1;
  };
  // For kListed, the device's `conflicts` hold what is known the moment it
  // is listed (an earlier device on its address, an address of the PC),
  // when the list finds them (Options); the list's devices carry none
  // otherwise (see FindConflicts).
  using Observer = std::function<void(const Event& event)>;
  using Observation = uint64_t;

  struct Options {
    size_t capacity = kMaxDevicesPerSearch;
    // Find a new device's conflicts as it is listed, for the observers (the
    // line search prints them with the device). It counts the devices on
    // each address, a few MiB for 100,000 devices; the window finds its
    // rows' conflicts itself, later, and goes without.
    bool conflictsWhenListed = true;
  };
  SessionDevices() : SessionDevices(Options{}) {}
  explicit SessionDevices(Options options)
      : list_(options.capacity), conflictsWhenListed_(options.conflictsWhenListed) {}
  SessionDevices(const SessionDevices&) = delete;
  SessionDevices& operator=(const SessionDevices&) = delete;

  // The adapters replies come from (their index in `adapters`): their names,
  // kept with each device, and their own addresses, for the pc-address
  // conflict. Again whenever the table is filled anew.
  void SetAdapters(const AdapterTable& adapters);

  // `observer` hears every reply listed from now on; after Unobserve
  // returns, it is called no more.
  Observation Observe(Observer observer);
  void Unobserve(Observation observation);

  // Lists one reply received on adapter `adapter`; `gatewayNote` is kept
  // with a new device (why a legacy device's gateway is empty).
  LineDeviceList::Outcome Add(const DeviceEntry& entry, bool legacy, int32_t adapter,
                              std::string_view gatewayNote = {});

  // Empties the list for a new search (its dropped count and the MACs a
  // change went to with it); returns the new generation.
  uint64_t Clear();
  uint64_t Generation() const;

  // A change went to `mac`: its later replies with other settings are the
  // change, not a second unit (until the next Clear).
  void NoteChangeSent(const uint8_t* mac);

  size_t Size() const;
  // Replies of new devices refused because the list was full.
  size_t Dropped() const;
  std::optional<LineDevice> Device(size_t row) const;
  std::optional<LineDevice> Find(const uint8_t* mac) const;
  // The devices, in their rows, without conflicts filled.
  std::vector<LineDevice> Devices() const;
  // The same moved out (the list then holds none): for a caller done with
  // the search.
  std::vector<LineDevice> Take();
  // Room for `count` devices, so that neither the list nor its index is
  // grown on a capture thread while the replies come in; with
  // `makePresent`, its memory is made present now rather than one page
  // fault at a time during the burst.
  void Reserve(size_t count, bool makePresent);

  // Runs `read(const LineDeviceList&)` under the list's lock.
  template <typename Reader>
  decltype(auto) Read(Reader&& read) const {
    std::lock_guard lock(mutex_);
    return read(static_cast<const LineDeviceList&>(list_));
  }
  // Runs `write(LineDeviceList&)` under the list's lock (a checked change
  // landing in a row, the conflicts found for the rows).
  template <typename Writer>
  decltype(auto) Write(Writer&& write) {
    std::lock_guard lock(mutex_);
    return write(list_);
  }
  // Runs `work(std::unique_lock<std::mutex>&, LineDeviceList&)` with the
  // list's lock held by that lock, which `work` may wait on with a
  // condition variable that an observer notifies (observers run under it).
  template <typename Worker>
  decltype(auto) WithLock(Worker&& work) {
    std::unique_lock lock(mutex_);
    return work(lock, list_);
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  LineDeviceList list_;
  const bool conflictsWhenListed_;
  uint64_t generation_ = 0;
  AddressCounts perIp_;                          // listed devices per IP text
  std::unordered_set<std::string> pcAddresses_;  // the adapters' own addresses
  std::vector<std::string> adapterNames_;        // by adapter index
  std::vector<std::pair<Observation, Observer>> observers_;
  Observation lastObservation_ = 0;
};

}  // namespace brenlow
