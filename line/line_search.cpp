#include "line/line_search.h"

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

ProbeSchedule::ProbeSchedule(uint32_t seed) : random_(seed) {}

std::chrono::milliseconds ProbeSchedule::Next() {
  std::chrono::milliseconds base = base_;
  base_ = std::min(base_ * 2, kMaximum);
  std::uniform_int_distribution<long> jitter(0, base.count() / 4);
  return base + std::chrono::milliseconds(jitter(random_));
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

LineSearch::LineSearch(PacketLibrary& library, Messenger& messenger, Options options)
    : library_(library), messenger_(messenger), options_(std::move(options)) {
  if (options_.session) {
    captures_ = &options_.session->Captures();
    ownDevices_ = std::make_unique<SessionDevices>();
    ownDevices_->SetAdapters(captures_->Adapters());
    devices_ = ownDevices_.get();
    // The session hands on the replies of all its adapters; this search
    // lists those of the adapters it opened.
    subscription_ = captures_->Subscribe([this](const DeviceEntry& entry,
                                                const ReplyDetails& details, int32_t adapter) {
      if (searching_[static_cast<size_t>(adapter)].load(std::memory_order_acquire))
        ownDevices_->Add(entry, details.kind == ReplyKind::kLegacy, adapter, details.gatewayNote);
    });
  } else {
    library_.ListAdapters(ownAdapters_);
    ownSession_ = std::make_unique<SearchSession>(library_, ownAdapters_, messenger_);
    captures_ = &ownSession_->Captures();
    devices_ = &ownSession_->Devices();
    if (options_.legacyGatewayLookup) {
      LegacyLookupConfig config;
      config.credentials = [credentials = options_.credentials] { return credentials; };
      config.timeouts = options_.timeouts;
      captures_->EnableLookups(std::move(config));
    }
  }
  expectation_ = devices_->Observe([this](const SessionDevices::Event& event) { Observe(event); });
}

LineSearch::~LineSearch() {
  Close();
  if (subscription_) captures_->Unsubscribe(subscription_);
  for (SessionDevices::Observation* observation : {&expectation_, &replies_, &listed_})
    Reobserve(*observation, nullptr);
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
  if (result == Discovery::OpenResult::kOpened && !ownSession_ &&
      std::find(openedHere_.begin(), openedHere_.end(), index) == openedHere_.end()) {
    openedHere_.push_back(index);
  }
  if (!known) order_.push_back(index);
  return true;
}

void LineSearch::Close(Discovery::PendingLookups pending) {
  if (ownSession_) {
    captures_->CloseAll(pending);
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

void LineSearch::Reobserve(SessionDevices::Observation& observation,
                           SessionDevices::Observer observer) {
  if (observation) devices_->Unobserve(observation);
  observation = observer ? devices_->Observe(std::move(observer)) : 0;
}

void LineSearch::SetReplyObserver(ReplyObserver observer) {
  if (!observer) return Reobserve(replies_, nullptr);
  Reobserve(replies_, [observer = std::move(observer)](const SessionDevices::Event& event) {
    observer(*event.reply, event.legacy, event.adapter);
  });
}

void LineSearch::SetDeviceObserver(DeviceObserver observer) {
  if (!observer) return Reobserve(listed_, nullptr);
  Reobserve(listed_, [observer = std::move(observer)](const SessionDevices::Event& event) {
    if (event.outcome == LineDeviceList::Outcome::kListed) observer(*event.device);
  });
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

void LineSearch::Observe(const SessionDevices::Event& event) {
  if (!expecting_ || event.outcome != LineDeviceList::Outcome::kListed) return;
  if (expected_.Contains(MacKeyOf(event.reply->macAddress))) ++expectedListed_;
  if (!expectedIp_.empty() && ReadText(event.reply->netParams.ipAddress) == expectedIp_)
    expectedIpListed_ = true;
  // Run is woken when its expectation is met, not by every device: between
  // rounds it looks at the count itself.
  if (CompleteLocked(*event.list)) changed_.notify_all();
}

bool LineSearch::CompleteLocked(const LineDeviceList& list) const {
  if (!expecting_) return false;
  if (expectedCount_ && list.size() < *expectedCount_) return false;
  if (!expectedIp_.empty() && !expectedIpListed_) return false;
  return expectedListed_ >= expected_.Size();
}

void LineSearch::ClearExpectationLocked() {
  expecting_ = false;
  expectedCount_.reset();
  expected_.Clear();
  expectedListed_ = 0;
  expectedIp_.clear();
  expectedIpListed_ = false;
}

LineSearchResult LineSearch::Run(LineProtocol protocol, std::chrono::milliseconds wait,
                                 const LineExpectation& expect) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + wait;
  LineSearchResult result;
  // Room for what is expected, so that neither the list, its index nor the
  // count of devices per address is copied to a larger one (on a capture
  // thread) while the replies come in; at most 16,384 devices (about 10 MB
  // of address space, touched only as devices are listed), since "every
  // device" is asked for as the per-search cap. A count within the bound is
  // devices on their way: their room is made present before the probe. A
  // larger one ("every device") says nothing of how many will come, so its
  // room stays untouched until used.
  const size_t room = std::max(expect.count.value_or(0), expect.macs.size());
  constexpr size_t kRoomBound = 16384;
  devices_->Reserve(std::min(room, kRoomBound), room <= kRoomBound);
  devices_->WithLock([&](std::unique_lock<std::mutex>&, const LineDeviceList& list) {
    ClearExpectationLocked();
    expecting_ = !expect.Empty();
    expectedCount_ = expect.count;
    for (uint64_t key : expect.macs) {
      if (expected_.Insert(key)) expectedListed_ += list.Contains(key);
    }
    expectedIp_ = expect.ip;
    if (!expectedIp_.empty()) {
      for (size_t row = 0; row < list.size() && !expectedIpListed_; ++row)
        expectedIpListed_ = ReadText(list[row].entry.netParams.ipAddress) == expectedIp_;
    }
  });

  // One search for the gateway lookups, whatever the number of rounds: a
  // later round must not drop the lookups of an earlier one.
  if (protocol != LineProtocol::kCurrent && ownSession_) captures_->BeginLegacySearches();
  ProbeSchedule schedule;
  for (;;) {
    Probe(protocol);
    ++result.rounds;
    const bool done =
        devices_->WithLock([&](std::unique_lock<std::mutex>& lock, const LineDeviceList& list) {
          if (expect.Empty()) {
            changed_.wait_until(lock, deadline, [] { return false; });
            return true;
          }
          // The next round waits while the last one is still being answered:
          // a probe into a burst of replies only doubles the burst.
          bool complete = false;
          for (;;) {
            const size_t listed = list.size();
            complete = changed_.wait_until(lock, std::min(Clock::now() + schedule.Next(), deadline),
                                           [&] { return CompleteLocked(list); });
            if (complete || Clock::now() >= deadline || list.size() == listed) break;
          }
          return complete || Clock::now() >= deadline;
        });
    if (done) break;
  }

  devices_->WithLock([&](std::unique_lock<std::mutex>&, const LineDeviceList& list) {
    result.complete = CompleteLocked(list);
    for (uint64_t key : expect.macs) {
      if (!list.Contains(key)) result.missing.push_back(key);
    }
    if (expect.count && list.size() < *expect.count) result.shortfall = *expect.count - list.size();
    ClearExpectationLocked();
  });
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

}  // namespace brenlow
