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
  entries_.push_back(entry);
  if (observer_) observer_->OnDeviceAdded(entries_.size() - 1, entries_.back());
  return true;
}

void DeviceTable::ClearDevices() {
  std::lock_guard lock(mutex_);
  if (observer_) observer_->OnDevicesCleared();
  entries_.clear();
  macs_.clear();
}

size_t DeviceTable::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<DeviceEntry> DeviceTable::Entry(size_t row) const {
  std::lock_guard lock(mutex_);
  if (row >= entries_.size()) return std::nullopt;
  return entries_[row];
}

std::vector<DeviceEntry> DeviceTable::Snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void DeviceTable::SetObserver(DeviceTableObserver* observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer;
}

}  // namespace brenlow
