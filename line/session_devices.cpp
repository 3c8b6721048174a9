#include "line/session_devices.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "devices/addresses.h"
#include "devices/mac_index.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

// Makes the pages of a chunk's unused room present now, in one call, rather
// than one page fault at a time on the capture threads while the replies
// pour in (on a virtual machine a fault costs about as much as listing a
// device). The room is the allocator's: nothing in it is read or written. A
// kernel without MADV_POPULATE_WRITE refuses, and the pages come as they
// are touched, as before.
void PopulateRoom(const std::vector<LineDevice>& devices) {
  constexpr size_t kWorthIt = 64 * 1024;
  if ((devices.capacity() - devices.size()) * sizeof(LineDevice) < kWorthIt) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const auto from = reinterpret_cast<uintptr_t>(devices.data() + devices.size());
  const auto to = reinterpret_cast<uintptr_t>(devices.data() + devices.capacity());
  const uintptr_t first = (from + page - 1) & ~(page - 1);
  const uintptr_t last = to & ~(page - 1);
  if (last <= first) return;
  // Huge pages where the room spans them: a tenth of the page faults, and
  // far fewer misses of the translation cache while the list fills. A hint;
  // a kernel that keeps small pages for it makes no difference here.
  constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
  const uintptr_t hugeFirst = (first + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t hugeLast = last & ~(kHugePage - 1);
  if (hugeLast > hugeFirst)
    madvise(reinterpret_cast<void*>(hugeFirst), hugeLast - hugeFirst, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace

std::unordered_set<std::string> PcAddresses(const AdapterTable& adapters) {
  std::unordered_set<std::string> addresses;
  const int32_t count = std::min<int32_t>(adapters.count, kMaxAdapters);
  for (int32_t i = 0; i < count; ++i) {
    for (const Ipv4Subnet& subnet : AdapterSubnets(adapters.adapters[i])) {
      addresses.insert(FormatIpv4(subnet.address));
    }
  }
  return addresses;
}

std::string AdapterName(const AdapterInfo& adapter) {
  return GbkToUtf8(ReadText(adapter.caption));
}

bool SharesAddress(const std::string& ip) {
  return !ip.empty() && ip != "0.0.0.0";
}

void SessionDevices::SetAdapters(const AdapterTable& adapters) {
  // Converted once here, not for every reply on the capture threads.
  std::vector<std::string> names;
  for (int32_t i = 0; i < AdapterCount(adapters); ++i) {
    names.push_back(AdapterName(adapters.adapters[i]));
  }
  std::unordered_set<std::string> addresses = PcAddresses(adapters);
  std::lock_guard lock(mutex_);
  adapterNames_ = std::move(names);
  pcAddresses_ = std::move(addresses);
}

SessionDevices::Observation SessionDevices::Observe(Observer observer) {
  std::lock_guard lock(mutex_);
  observers_.emplace_back(++lastObservation_, std::move(observer));
  return lastObservation_;
}

void SessionDevices::Unobserve(Observation observation) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [observation](const auto& o) { return o.first == observation; });
}

LineDeviceList::Outcome SessionDevices::Add(const DeviceEntry& entry, bool legacy, int32_t adapter,
                                            std::string_view gatewayNote) {
  std::lock_guard lock(mutex_);
  // An adapter the table does not name (a list fed by hand) is named by
  // its index.
  std::string unnamed;
  const bool named = adapter >= 0 && static_cast<size_t>(adapter) < adapterNames_.size();
  if (!named) unnamed = "#" + std::to_string(adapter);
  const std::string& name = named ? adapterNames_[static_cast<size_t>(adapter)] : unnamed;
  const LineDeviceList::Added added = list_.AddDevice(entry, legacy, adapter, name, gatewayNote);

  Event event;
  event.generation = generation_;
  event.outcome = added.outcome;
  event.row = added.row;
  event.reply = &entry;
  event.legacy = legacy;
  event.adapter = adapter;
  event.list = &list_;
  auto tell = [&] {
    for (const auto& [id, observer] : observers_) observer(event);
  };
  LineDevice* device =
      added.outcome == LineDeviceList::Outcome::kFull ? nullptr : &list_[added.row];
  event.device = device;
  if (added.outcome != LineDeviceList::Outcome::kListed) {
    tell();
    return added.outcome;
  }
  // What is known of a new device's conflicts now: an earlier device on
  // its address, an address of the PC. Set for the observers' calls only,
  // and taken off again also when one throws.
  struct ObserverConflicts {
    LineDevice& device;
    ~ObserverConflicts() { device.conflicts = {}; }
  } observed{*device};
  if (conflictsWhenListed_) {
    const std::string ip = ReadText(entry.netParams.ipAddress);
    const size_t sameIp = SharesAddress(ip) ? perIp_.CountOf(perIp_.Add(ip)) : 0;
    if (sameIp > 1) device->conflicts.push_back(kConflictDuplicateIp);
    if (pcAddresses_.count(ip)) device->conflicts.push_back(kConflictPcAddress);
  }
  tell();
  return added.outcome;
}

uint64_t SessionDevices::Clear() {
  std::lock_guard lock(mutex_);
  list_.ClearDevices();
  perIp_.Clear();
  return ++generation_;
}

uint64_t SessionDevices::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void SessionDevices::NoteChangeSent(const uint8_t* mac) {
  std::lock_guard lock(mutex_);
  list_.NoteChangeSent(MacKeyOf(mac));
}

size_t SessionDevices::Size() const {
  std::lock_guard lock(mutex_);
  return list_.size();
}

size_t SessionDevices::Dropped() const {
  std::lock_guard lock(mutex_);
  return list_.Dropped();
}

std::optional<LineDevice> SessionDevices::Device(size_t row) const {
  std::lock_guard lock(mutex_);
  if (row >= list_.size()) return std::nullopt;
  return list_[row];
}

std::optional<LineDevice> SessionDevices::Find(const uint8_t* mac) const {
  std::lock_guard lock(mutex_);
  const std::optional<size_t> row = list_.RowOf(MacKeyOf(mac));
  if (!row) return std::nullopt;
  return list_[*row];
}

std::vector<LineDevice> SessionDevices::Devices() const {
  std::lock_guard lock(mutex_);
  return list_.devices().CopyVector();
}

std::vector<LineDevice> SessionDevices::Take() {
  std::lock_guard lock(mutex_);
  perIp_.Clear();
  return list_.Take();
}

void SessionDevices::Reserve(size_t count, bool makePresent) {
  std::lock_guard lock(mutex_);
  list_.Reserve(count);
  perIp_.Reserve(count);
  if (!makePresent) return;
  if (const std::vector<LineDevice>* room = list_.devices().Filling()) PopulateRoom(*room);
}

}  // namespace brenlow
