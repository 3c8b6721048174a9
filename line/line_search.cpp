#include "line/line_search.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "devices/addresses.h"
#include "devices/mac_index.h"
#include "discovery/legacy_gateway.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/net_set.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

// Makes the pages of the list's reserved room present now, in one call,
// rather than one page fault at a time on the capture threads while the
// replies pour in (on a virtual machine a fault costs about as much as
// listing a device). The room is the allocator's: nothing in it is read or
// written. A kernel without MADV_POPULATE_WRITE refuses, and the pages
// come as they are touched, as before.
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

ProbeSchedule::ProbeSchedule(uint32_t seed) : random_(seed) {}

std::chrono::milliseconds ProbeSchedule::Next() {
  std::chrono::milliseconds base = base_;
  base_ = std::min(base_ * 2, kMaximum);
  std::uniform_int_distribution<long> jitter(0, base.count() / 4);
  return base + std::chrono::milliseconds(jitter(random_));
}

std::string AdapterName(const AdapterInfo& adapter) {
  return GbkToUtf8(ReadText(adapter.caption));
}

std::vector<int32_t> SelectAllAdapters(PacketLibrary& library, const AdapterTable& table,
                                       std::vector<SkippedAdapter>& skipped) {
  std::vector<int32_t> chosen;
  const int32_t count = std::min<int32_t>(table.count, kMaxAdapters);
  for (int32_t i = 0; i < count; ++i) {
    switch (library.LinkState(table.adapters[i])) {
      case AdapterLink::kUp:
      case AdapterLink::kUnknown:
        chosen.push_back(i);
        break;
      case AdapterLink::kDown:
        skipped.push_back({i, AdapterName(table.adapters[i]), "down"});
        break;
      case AdapterLink::kNoCarrier:
        skipped.push_back({i, AdapterName(table.adapters[i]), "no carrier"});
        break;
    }
  }
  return chosen;
}

bool SharesAddress(const std::string& ip) {
  return !ip.empty() && ip != "0.0.0.0";
}

LineSearch::LineSearch(PacketLibrary& library, Messenger& messenger, Options options)
    : library_(library), messenger_(messenger), options_(std::move(options)) {
  if (options_.captures) {
    captures_ = options_.captures;
  } else {
    library_.ListAdapters(ownAdapters_);
    ownCaptures_ = std::make_unique<SearchCaptures>(library_, ownAdapters_, messenger_);
    if (options_.legacyGatewayLookup) {
      LegacyLookupConfig config;
      config.credentials = [credentials = options_.credentials] { return credentials; };
      config.timeouts = options_.timeouts;
      ownCaptures_->EnableLookups(std::move(config));
    }
    captures_ = ownCaptures_.get();
  }
  const AdapterTable& adapters = captures_->Adapters();
  pcAddresses_ = PcAddresses(adapters);
  // Converted once here, not for every reply on the capture threads.
  for (int32_t i = 0; i < AdapterCount(adapters); ++i) {
    adapterNames_.push_back(AdapterName(adapters.adapters[i]));
  }
  subscription_ = captures_->Subscribe(
      [this](const DeviceEntry& entry, const ReplyDetails& details, int32_t adapter) {
        if (searching_[static_cast<size_t>(adapter)].load(std::memory_order_acquire))
          Handle(entry, details, adapter);
      });
}

LineSearch::~LineSearch() {
  Close();
  captures_->Unsubscribe(subscription_);
}

bool LineSearch::Open(int32_t index) {
  if (index < 0 || index >= kMaxAdapters) {
    messenger_.Inform("打开网络设备失败");
    return false;
  }
  const bool known = std::find(order_.begin(), order_.end(), index) != order_.end();
  // Listed from the moment it captures: replies to the first probe may come
  // before Open returns.
  searching_[static_cast<size_t>(index)].store(true, std::memory_order_release);
  const Discovery::OpenResult result = captures_->Open(index);
  if (result == Discovery::OpenResult::kFailed) {
    captures_->Close(index);
    if (!known) searching_[static_cast<size_t>(index)].store(false, std::memory_order_release);
    messenger_.Inform("打开网络设备失败");
    return false;
  }
  if (result == Discovery::OpenResult::kOpened && !ownCaptures_ &&
      std::find(openedHere_.begin(), openedHere_.end(), index) == openedHere_.end()) {
    openedHere_.push_back(index);
  }
  if (!known) order_.push_back(index);
  return true;
}

void LineSearch::Close(Discovery::PendingLookups pending) {
  if (ownCaptures_) {
    ownCaptures_->CloseAll(pending);
    return;
  }
  // A session given keeps its captures, but for those this search opened.
  for (int32_t index : openedHere_) captures_->Close(index, pending);
  openedHere_.clear();
}

Discovery* LineSearch::DiscoveryOf(int32_t adapter) {
  if (std::find(order_.begin(), order_.end(), adapter) == order_.end()) return nullptr;
  return captures_->OpenOn(adapter);
}

void LineSearch::SetReplyObserver(ReplyObserver observer) {
  std::lock_guard lock(mutex_);
  replyObserver_ = std::move(observer);
}

void LineSearch::SetDeviceObserver(DeviceObserver observer) {
  std::lock_guard lock(mutex_);
  deviceObserver_ = std::move(observer);
}

void LineSearch::Probe(LineProtocol protocol) {
  for (int32_t adapter : order_) {
    Discovery* open = captures_->OpenOn(adapter);
    if (!open) continue;
    Discovery& discovery = *open;
    switch (protocol) {
      case LineProtocol::kBoth: {
        // One buffer sent twice: 148 bytes, then its first 66.
        auto payload = BuildSearchProbe(NextSequence());
        discovery.SendFromCurrentAdapter(kBroadcastMac, payload.data(), kSearchProbeSize);
        discovery.SendFromCurrentAdapter(kBroadcastMac, payload.data(), kLegacyProbeSize);
        break;
      }
      case LineProtocol::kCurrent: {
        auto payload = BuildSearchProbe(NextSequence());
        discovery.SendFromCurrentAdapter(kBroadcastMac, payload.data(), kSearchProbeSize);
        break;
      }
      case LineProtocol::kLegacy: {
        uint8_t zeros[kLegacyProbeSize] = {};
        discovery.SendFromCurrentAdapter(kBroadcastMac, zeros, sizeof zeros);
        break;
      }
    }
  }
}

void LineSearch::Handle(const DeviceEntry& entry, const ReplyDetails& details, int32_t adapter) {
  const bool legacy = details.kind == ReplyKind::kLegacy;
  const std::string& name = adapterNames_[static_cast<size_t>(adapter)];
  const uint64_t key = MacKeyOf(entry.macAddress);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (replyObserver_) replyObserver_(entry, legacy, adapter);
    const LineDeviceList::Added added =
        list_.AddDevice(entry, legacy, adapter, name, details.gatewayNote);
    if (added.outcome == LineDeviceList::Outcome::kListed) {
      LineDevice& device = list_[added.row];
      if (expected_.Contains(key)) ++expectedListed_;
      const std::string ip = ReadText(entry.netParams.ipAddress);
      size_t sameIp = SharesAddress(ip) ? perIp_.CountOf(perIp_.Add(ip)) : 0;
      // Run is woken when its expectation is met, not by every device:
      // between rounds it looks at the count itself.
      wake = CompleteLocked();
      if (deviceObserver_) {
        // What is known now: an earlier device on this address, an address
        // of the PC. The list's devices carry no conflicts (FindConflicts
        // fills them), so they are set for the observer's call only, and
        // taken off again also when it throws.
        struct ObserverConflicts {
          LineDevice& device;
          ~ObserverConflicts() { device.conflicts = {}; }
        } observed{device};
        if (sameIp > 1) device.conflicts.push_back(kConflictDuplicateIp);
        if (pcAddresses_.count(ip)) device.conflicts.push_back(kConflictPcAddress);
        deviceObserver_(device);
      }
    }
  }
  if (wake) changed_.notify_all();
}

std::vector<LineDevice> LineSearch::Devices() const {
  std::lock_guard lock(mutex_);
  return list_.devices();
}

std::vector<LineDevice> LineSearch::TakeDevices() {
  std::lock_guard lock(mutex_);
  std::vector<LineDevice> devices = list_.Take();
  perIp_.Clear();
  expectedListed_ = 0;
  return devices;
}

std::optional<LineDevice> LineSearch::Find(const uint8_t* mac) const {
  std::lock_guard lock(mutex_);
  const std::optional<size_t> row = list_.RowOf(MacKeyOf(mac));
  if (!row) return std::nullopt;
  return list_[*row];
}

size_t LineSearch::Dropped() const {
  std::lock_guard lock(mutex_);
  return list_.Dropped();
}

bool LineSearch::CompleteLocked() const {
  if (!expecting_) return false;
  if (expectedCount_ && list_.size() < *expectedCount_) return false;
  if (!expectedIp_.empty() && perIp_.Count(expectedIp_) == 0) return false;
  return expectedListed_ >= expected_.Size();
}

LineSearchResult LineSearch::Run(LineProtocol protocol, std::chrono::milliseconds wait,
                                 const LineExpectation& expect) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + wait;
  LineSearchResult result;
  {
    std::lock_guard lock(mutex_);
    expecting_ = !expect.Empty();
    expectedCount_ = expect.count;
    expected_.Clear();
    expectedListed_ = 0;
    for (uint64_t key : expect.macs) {
      if (expected_.Insert(key)) expectedListed_ += list_.Contains(key);
    }
    expectedIp_ = expect.ip;
    // Room for what is expected, so that neither the list, its index nor
    // the count of devices per address is copied to a larger one (on a
    // capture thread) while the replies come in; at most 16,384 devices
    // (about 10 MB of address space, touched only as devices are listed),
    // since "every device" is asked for as the per-search cap.
    const size_t room = std::max(expect.count.value_or(0), expect.macs.size());
    constexpr size_t kRoomBound = 16384;
    list_.Reserve(std::min(room, kRoomBound));
    perIp_.Reserve(std::min(room, kRoomBound));
    // A count within the bound is devices on their way: their room is made
    // present before the probe. A larger one ("every device") says nothing
    // of how many will come, so its room stays untouched until used.
    if (room <= kRoomBound) PopulateRoom(list_.devices());
  }

  // One search for the gateway lookups, whatever the number of rounds: a
  // later round must not drop the lookups of an earlier one.
  if (protocol != LineProtocol::kCurrent && ownCaptures_) captures_->BeginLegacySearches();
  ProbeSchedule schedule;
  for (;;) {
    Probe(protocol);
    ++result.rounds;
    std::unique_lock lock(mutex_);
    if (expect.Empty()) {
      changed_.wait_until(lock, deadline, [] { return false; });
      break;
    }
    // The next round waits while the last one is still being answered: a
    // probe into a burst of replies only doubles the burst.
    bool complete = false;
    for (;;) {
      const size_t listed = list_.size();
      complete = changed_.wait_until(lock, std::min(Clock::now() + schedule.Next(), deadline),
                                     [&] { return CompleteLocked(); });
      if (complete || Clock::now() >= deadline || list_.size() == listed) break;
    }
    if (complete || Clock::now() >= deadline) break;
  }

  std::lock_guard lock(mutex_);
  result.complete = CompleteLocked();
  for (uint64_t key : expect.macs) {
    if (!list_.Contains(key)) result.missing.push_back(key);
  }
  if (expect.count && list_.size() < *expect.count) result.shortfall = *expect.count - list_.size();
  expecting_ = false;
  expectedCount_.reset();
  expected_.Clear();
  expectedListed_ = 0;
  expectedIp_.clear();
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

bool LineSearch::SendSetNetwork(int32_t adapter, const uint8_t* mac, const NetParams& params) {
  Discovery* discovery = DiscoveryOf(adapter);
  if (!discovery) return false;
  NoteChangeSent(mac);
  auto payload = BuildSetNetworkPayload(params, NextSequence());
  discovery->SendFromCurrentAdapter(mac, payload.data(), payload.size());
  return true;
}

bool LineSearch::SendChangeIp(int32_t adapter, const std::string& macText,
                              const std::string& ipText, const std::string& maskText) {
  Discovery* discovery = DiscoveryOf(adapter);
  if (!discovery) return false;
  DeviceEntry named = FromLegacyDeviceInfo([&] {
    LegacyDeviceInfo info{};
    WriteText(info.macText, macText);
    return info;
  }());
  NoteChangeSent(named.macAddress);
  auto payload = BuildChangeIpPayload(macText, ipText, maskText);
  discovery->SendFromCurrentAdapter(kBroadcastMac, payload.data(), payload.size());
  return true;
}

void LineSearch::NoteChangeSent(const uint8_t* mac) {
  std::lock_guard lock(mutex_);
  list_.NoteChangeSent(MacKeyOf(mac));
}

}  // namespace brenlow
