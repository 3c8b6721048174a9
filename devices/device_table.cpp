#include "devices/device_table.h"

#include <cstring>

namespace brenlow {

uint64_t DeviceTable::MacKey(const uint8_t* mac) {
  uint64_t key = 0;
  std::memcpy(&key, mac, 6);
  return key;
}

bool DeviceTable::AddDevice(const DeviceEntry& entry) {
  std::lock_guard lock(mutex_);
  if (!macs_.insert(MacKey(entry.macAddress)).second) return false;  // first reply wins
  if (count_ == chunks_.size() * kChunkEntries) {
    chunks_.push_back(std::make_unique_for_overwrite<DeviceEntry[]>(kChunkEntries));
  }
  DeviceEntry& slot = At(count_);
  slot = entry;
  ++count_;
  if (observer_) observer_->OnDeviceAdded(count_ - 1, slot);
  return true;
}

void DeviceTable::ClearDevices() {
  std::lock_guard lock(mutex_);
  if (observer_) observer_->OnDevicesCleared();
  count_ = 0;
  macs_.clear();
}

size_t DeviceTable::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<DeviceEntry> DeviceTable::Entry(size_t row) const {
  std::lock_guard lock(mutex_);
  if (row >= count_) return std::nullopt;
  return At(row);
}

std::vector<DeviceEntry> DeviceTable::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> copy;
  copy.reserve(count_);
  for (size_t row = 0; row < count_; ++row) copy.push_back(At(row));
  return copy;
}

void DeviceTable::SetObserver(DeviceTableObserver* observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer;
}

}  // namespace brenlow
