#include "line/conflict_tracker.h"

#include <algorithm>

#include "platform/text/fixed_text.h"

namespace brenlow {

namespace {

// Sets the device's `conflicts` from what is known of it: another listed
// device on its address, its address one of the PC's, and (from the device
// itself) more than one adapter, a second answer for its MAC. Returns
// whether they changed; `before` then receives the old ones.
bool SetConflicts(LineDevice& device, bool duplicateIp, bool onPc,
                  std::vector<std::string>& before) {
  std::vector<std::string> found;
  if (duplicateIp) found.push_back(kConflictDuplicateIp);
  if (onPc) found.push_back(kConflictPcAddress);
  if (device.adapters.size() > 1) found.push_back(kConflictMultipleAdapters);
  if (device.DuplicateMac()) found.push_back(kConflictDuplicateMac);
  if (found == device.conflicts) return false;
  std::swap(device.conflicts, found);
  before = std::move(found);
  return true;
}

}  // namespace

void ConflictTracker::Reset() {
  full_ = true;
}

void ConflictTracker::Touch(size_t row) {
  touched_.push_back(row);
}

template <typename Devices>
std::vector<ConflictTracker::Change> ConflictTracker::Update(Devices& devices,
                                                             const AdapterTable& adapters,
                                                             size_t rows) {
  const size_t count = std::min(devices.size(), rows);
  std::unordered_set<std::string> pcAddresses = PcAddresses(adapters);
  if (pcAddresses != pcAddresses_) {
    pcAddresses_ = std::move(pcAddresses);
    full_ = true;
  }
  // A list shorter than what was seen was emptied without a Reset.
  if (full_ || count < seen_) {
    full_ = false;
    seen_ = 0;
    perIp_.Clear();
    addressOf_.clear();
    firstRow_.clear();
    touched_.clear();
  }
  std::vector<size_t> look;
  look.swap(touched_);
  std::erase_if(look, [this](size_t row) { return row >= seen_; });
  perIp_.Reserve(count);
  for (size_t row = seen_; row < count; ++row) {
    const std::string ip = ReadText(devices[row].entry.netParams.ipAddress);
    uint32_t id = kNoAddress;
    if (SharesAddress(ip)) {
      id = perIp_.Add(ip);
      if (id >= firstRow_.size()) {
        firstRow_.resize(id + 1, row);
      } else if (perIp_.CountOf(id) == 2) {
        look.push_back(firstRow_[id]);  // no longer alone on its address
      }
    }
    addressOf_.push_back(id);
    look.push_back(row);
  }
  seen_ = count;
  std::sort(look.begin(), look.end());
  look.erase(std::unique(look.begin(), look.end()), look.end());
  std::vector<Change> changed;
  for (size_t row : look) {
    LineDevice& device = devices[row];
    const uint32_t id = addressOf_[row];
    const bool onPc = pcAddresses_.count(ReadText(device.entry.netParams.ipAddress)) > 0;
    Change change{row, {}};
    if (SetConflicts(device, id != kNoAddress && perIp_.CountOf(id) > 1, onPc, change.before))
      changed.push_back(std::move(change));
  }
  return changed;
}

template std::vector<ConflictTracker::Change> ConflictTracker::Update(Chunks<LineDevice>&,
                                                                      const AdapterTable&, size_t);
template std::vector<ConflictTracker::Change> ConflictTracker::Update(std::vector<LineDevice>&,
                                                                      const AdapterTable&, size_t);

size_t ConflictTracker::DevicesOnAddressOf(size_t row) const {
  if (row >= addressOf_.size() || addressOf_[row] == kNoAddress) return 0;
  return perIp_.CountOf(addressOf_[row]);
}

size_t FindConflicts(std::vector<LineDevice>& devices, const AdapterTable& adapters) {
  ConflictTracker tracker;
  tracker.Update(devices, adapters);
  return static_cast<size_t>(std::count_if(
      devices.begin(), devices.end(), [](const LineDevice& d) { return !d.conflicts.empty(); }));
}

}  // namespace brenlow
