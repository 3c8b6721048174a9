// The conflicts of a list that grows while replies come in (the window's),
// found again only where they may have changed: on the rows added since
// the last look, on the rows touched (another adapter, a second answer for
// the MAC), and on the earlier row that a new one joins on an address. A
// first look goes over every row, which is what FindConflicts is; a list of
// 100,000 rows is not gone through again for each burst of new ones.
//
// Not thread-safe: its owner's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "line/address_counts.h"
#include "line/line_device_list.h"
#include "line/session_devices.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

class ConflictTracker {
 public:
  // Every row is looked at again at the next Update: the list was emptied,
  // or a row's address changed.
  void Reset();
  // Row `row` answered on another adapter or with a second setting.
  void Touch(size_t row);
  // A row whose conflicts changed, with those it had before.
  struct Change {
    size_t row;
    std::vector<std::string> before;
  };
  // Sets `conflicts` of each device they may have changed for (every one
  // at the first call), and returns the rows whose conflicts changed, in
  // order. The adapters' own addresses are read at every call; when they
  // changed, every row is looked at again. Only the first `rows` devices
  // count (the rows the window shows of a list that runs ahead of them).
  // For a LineDeviceList's Chunks (the window's list) and a std::vector
  // (FindConflicts).
  template <typename Devices>
  std::vector<Change> Update(Devices& devices, const AdapterTable& adapters,
                             size_t rows = SIZE_MAX);
  // Devices on row `row`'s address as of the last Update (0: no address).
  size_t DevicesOnAddressOf(size_t row) const;

 private:
  static constexpr uint32_t kNoAddress = UINT32_MAX;
  bool full_ = true;
  size_t seen_ = 0;                              // rows looked at so far
  std::unordered_set<std::string> pcAddresses_;  // as of the last Update
  AddressCounts perIp_;
  std::vector<uint32_t> addressOf_;  // by row: the id of its address, or kNoAddress
  std::vector<size_t> firstRow_;     // by address id: the first row on it
  std::vector<size_t> touched_;
};

// Fills `conflicts` of every device: duplicate-ip when another listed device
// (another MAC) reports the same IP address (0.0.0.0 and empty texts
// excepted), pc-address when the address is one of any adapter's own IPv4
// addresses, multiple-adapters when it answered on more than one adapter,
// duplicate-mac when its MAC answered with two different settings.
// Returns the number of devices with at least one conflict.
size_t FindConflicts(std::vector<LineDevice>& devices, const AdapterTable& adapters);

}  // namespace brenlow
