// The devices of one search, one per MAC, in the order they were first
// listed: the line search's list and the main window's. The first reply of
// a MAC makes its device; a later one joins it (MergeRepeat): another
// adapter, or a second unit answering as the MAC.
//
// The MACs come from anyone on the segment, so they are looked up in a
// MacIndex (a keyed hash no sender can steer into one long chain), and the
// list holds at most kMaxDevicesPerSearch devices: replies of new devices
// beyond it are counted as dropped, so a flood of made-up MACs costs a
// bounded amount of memory.
//
// The devices live in Chunks: a list of 100,000 devices (the window's) is
// never copied to grow, and the room a line search reserves ahead is moved
// out whole at the end.
//
// Not thread-safe: its owner serialises every call (a SessionDevices under
// its mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/addresses.h"
#include "devices/device_table.h"
#include "devices/mac_index.h"
#include "devices/records.h"
#include "line/device_chunks.h"

namespace brenlow {

// One device of the list.
struct LineDevice {
  DeviceEntry entry{};                 // its first reply
  bool legacy = false;                 // that reply was a legacy reply
  int32_t adapter = -1;                // index in the adapter table it first answered on
  std::string adapterName;             // that adapter's name (caption)
  std::vector<std::string> adapters;   // every adapter it answered on, first one first
  std::vector<std::string> conflicts;  // kConflict* names; see FindConflicts (conflict_tracker.h)
  std::string gatewayNote;             // a legacy device's gateway left empty: why
  // Another reply named this MAC with other settings (AnswersDiffer), not
  // after a change this search sent it: `otherAnswer` is the first such one
  // (none: no such reply). Few devices have one, so it is kept apart rather
  // than in every device of the list (a reply is about half a device); it
  // never changes once set, and the copies of a device share it.
  std::shared_ptr<const DeviceEntry> otherAnswer;
  // Two units answer as this MAC.
  bool DuplicateMac() const { return otherAnswer != nullptr; }
};

// True when two replies that name one MAC report different settings: the IP
// address or the mask, or (between two current-protocol replies, since a
// legacy reply carries neither) the gateway or the DNS server.
bool AnswersDiffer(const DeviceEntry& a, bool aLegacy, const DeviceEntry& b, bool bLegacy);

// A listed device answering again: the adapter joins its list, and a reply
// with other settings (AnswersDiffer) is a second unit answering as the MAC,
// kept as `otherAnswer`, unless a change went to the MAC (`changeSent`: the
// reply is the change). True when the device changed.
bool MergeRepeat(LineDevice& device, const DeviceEntry& entry, bool legacy,
                 const std::string& adapterName, bool changeSent);

// Rows of the MAC index are 32-bit: the list's cap must fit.
static_assert(kMaxDevicesPerSearch <= UINT32_MAX);

class LineDeviceList {
 public:
  using Devices = Chunks<LineDevice>;
  enum class Outcome {
    kListed,   // a new device, in `row`
    kChanged,  // the device in `row` answered on another adapter or as a second unit
    kRepeat,   // the device in `row` answered again, nothing new
    kFull,     // a new device the list has no room for; counted in Dropped()
  };
  struct Added {
    Outcome outcome = Outcome::kFull;
    size_t row = 0;
  };

  explicit LineDeviceList(size_t capacity = kMaxDevicesPerSearch) : capacity_(capacity) {}

  // A reply of `entry` on adapter `adapter`, named `adapterName`.
  // `gatewayNote` is kept with a new device (why a legacy device's gateway
  // is empty). Every allocation comes before the device enters the list and
  // its MAC the index, so a failed one (std::bad_alloc) leaves neither a row
  // without a device nor a device half filled.
  Added AddDevice(const DeviceEntry& entry, bool legacy, int32_t adapter,
                  const std::string& adapterName, std::string_view gatewayNote = {}) {
    const uint64_t key = MacKeyOf(entry.macAddress);
    if (const std::optional<uint32_t> row = rows_.Find(key)) {
      const bool changed =
          MergeRepeat(devices_[*row], entry, legacy, adapterName, changedMacs_.Contains(key));
      return {changed ? Outcome::kChanged : Outcome::kRepeat, *row};
    }
    if (devices_.size() >= capacity_) {
      ++dropped_;
      return {Outcome::kFull, 0};
    }
    std::string name = adapterName;
    std::vector<std::string> adapters{adapterName};
    std::string note(gatewayNote);
    const size_t row = devices_.size();
    rows_.Reserve(row + 1);
    // Filled in place: the device (about 1 KB) is written once, into the
    // list, not built beside it and copied in.
    LineDevice& device = devices_.emplace_back();
    device.entry = entry;
    device.legacy = legacy;
    device.adapter = adapter;
    device.adapterName = std::move(name);
    device.adapters = std::move(adapters);
    device.gatewayNote = std::move(note);
    rows_.Insert(key, static_cast<uint32_t>(row));
    return {Outcome::kListed, row};
  }

  // The row of the device with this MAC (MacKeyOf); nothing when none.
  std::optional<size_t> RowOf(uint64_t key) const {
    const std::optional<uint32_t> row = rows_.Find(key);
    return row ? std::optional<size_t>(*row) : std::nullopt;
  }
  bool Contains(uint64_t key) const { return rows_.Contains(key); }

  size_t size() const { return devices_.size(); }
  bool empty() const { return devices_.empty(); }
  LineDevice& operator[](size_t row) { return devices_[row]; }
  const LineDevice& operator[](size_t row) const { return devices_[row]; }
  Devices& devices() { return devices_; }
  const Devices& devices() const { return devices_; }

  // The devices moved out; the list then holds none (its dropped count and
  // the MACs a change went to stay).
  std::vector<LineDevice> Take() {
    std::vector<LineDevice> devices = devices_.TakeVector();
    rows_.Clear();
    return devices;
  }
  // Empties the list for a new search: the devices, their MACs, the
  // dropped count and the MACs a change went to.
  void ClearDevices() {
    devices_.clear();
    rows_.Clear();
    changedMacs_.Clear();
    dropped_ = 0;
  }
  // Room for `count` devices in the list and its index.
  void Reserve(size_t count) {
    devices_.reserve(count);
    rows_.Reserve(count);
  }

  // Replies of new devices refused because the list was full.
  size_t Dropped() const { return dropped_; }
  size_t Capacity() const { return capacity_; }

  // A change went to this MAC (MacKeyOf): its later replies with other
  // settings are the change, not a second unit.
  void NoteChangeSent(uint64_t key) { changedMacs_.Insert(key); }
  bool ChangeSent(uint64_t key) const { return changedMacs_.Contains(key); }

 private:
  size_t capacity_;
  Devices devices_;
  MacIndex rows_;         // row of each listed MAC
  MacIndex changedMacs_;  // MACs a change was sent to
  size_t dropped_ = 0;
};

}  // namespace brenlow
