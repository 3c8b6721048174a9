#include "discovery/legacy_gateway.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "control/blocks.h"
#include "control/records.h"
#include "control/server.h"
#include "devices/addresses.h"
#include "platform/text/fixed_text.h"

namespace brenlow {

bool IsOnLinkAddress(std::string_view address, const std::vector<Ipv4Subnet>& subnets) {
  uint32_t host = 0;
  if (!ParseCanonicalIpv4(address, host)) return false;
  for (const Ipv4Subnet& subnet : subnets) {
    if (subnet.mask == 0 || !subnet.Contains(host)) continue;
    // On /31 and /32 every address is a host; below that the all-zeros and
    // all-ones host parts are the network and broadcast addresses.
    const uint32_t hostPart = host & ~subnet.mask;
    if ((~subnet.mask) > 1 && (hostPart == 0 || hostPart == ~subnet.mask)) continue;
    return true;
  }
  return false;
}

std::string LookUpLegacyGateway(DeviceEntry& entry, const LegacyDeviceInfo& info,
                                const std::vector<Ipv4Subnet>& subnets,
                                const Credentials& credentials, const ControlTimeouts& timeouts) {
  const std::string address = ReadText(info.ipAddress);
  if (!IsOnLinkAddress(address, subnets)) {
    return "its address is not a host of the adapter's own IPv4 subnets";
  }

  // The device's own control port is ignored: legacy devices listen on 5198.
  boost::shared_ptr<server> connection =
      server::Create(address, static_cast<uint16_t>(kControlPort), credentials, timeouts);
  if (!connection->Connect()) {
    return "no login on " + address + ":5198 (refused, not answered in time, or login refused)";
  }

  std::string why;
  uint8_t config[kNetworkConfigSize] = {};
  if (connection->GetNetworkConfig(config)) {
    // The text ends at its NUL (the buffer was zeroed, so a short reply ends
    // it early) and is cut to 31 characters to fit the field.
    const std::string gateway = NetworkConfigGateway(config, sizeof config);
    WriteText(entry.netParams.gateway, gateway);
    if (gateway.empty()) why = "the device's network configuration holds no gateway";
  } else {
    why = "the device refused or did not answer the network configuration read";
  }
  connection->Disconnect();
  return why;
}

LegacyGatewayLookups::LegacyGatewayLookups(LegacyLookupConfig config, Delivery delivery)
    : config_(std::move(config)), delivery_(std::move(delivery)) {}

LegacyGatewayLookups::~LegacyGatewayLookups() {
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(mutex_);
    EndSearchLocked(lock, false);
    stopping_ = true;
    workers.swap(workers_);
  }
  work_.notify_all();
  for (std::thread& worker : workers) worker.join();
}

void LegacyGatewayLookups::BeginSearch(std::vector<Ipv4Subnet> subnets) {
  if (config_.enabled && !config_.enabled()) {
    std::unique_lock lock(mutex_);
    EndSearchLocked(lock, false);
    off_ = true;
    return;
  }
  auto context = std::make_shared<SearchContext>();
  // Read outside the mutex: the source may ask a secret store.
  if (config_.credentials) context->credentials = config_.credentials();
  context->subnets = std::move(subnets);
  std::unique_lock lock(mutex_);
  EndSearchLocked(lock, false);
  context_ = std::move(context);
  deliverable_ = ++lastSearch_;
  searching_ = true;
  off_ = false;
}

void LegacyGatewayLookups::EndSearch(bool finish) {
  std::unique_lock lock(mutex_);
  EndSearchLocked(lock, finish);
}

void LegacyGatewayLookups::EndSearchLocked(std::unique_lock<std::mutex>& lock, bool finish) {
  searching_ = false;
  off_ = false;
  if (deliverable_ == 0) return;
  if (finish) {
    // Every reply already taken is listed. A queued lookup that a free
    // worker is about to take counts as started and is waited for; the ones
    // behind all workers are listed at once without their gateway.
    SpawnWorkersLocked();
    const size_t free = workers_.size() > running_ ? workers_.size() - running_ : 0;
    while (queue_.size() > free) {
      delivery_(queue_.back().entry, "the search ended before its lookup started");
      held_.erase(MacKeyOf(queue_.back().entry.macAddress));
      queue_.pop_back();
    }
    finished_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  }
  queue_.clear();
  running_ = 0;
  deliverable_ = 0;
  context_.reset();
  started_ = 0;
  addresses_.clear();
  held_.clear();
  heldCount_.store(0, std::memory_order_release);
}

bool LegacyGatewayLookups::Offer(const DeviceEntry& entry, const LegacyDeviceInfo& info,
                                 std::string& why) {
  std::lock_guard lock(mutex_);
  if (!searching_) {
    why = off_ ? "" : "no legacy search of ours was running";
    return false;
  }
  const std::string address = ReadText(info.ipAddress);
  uint32_t host = 0;
  if (!IsOnLinkAddress(address, context_->subnets) || !ParseCanonicalIpv4(address, host)) {
    why = "its address is not a host of the adapter's own IPv4 subnets";
    return false;
  }
  if (started_ >= config_.perSearch) {
    why = "this search reached its limit of " + std::to_string(config_.perSearch) + " lookups";
    return false;
  }
  if (!addresses_.insert(host).second) {
    why = "another reply of this search named the same address";
    return false;
  }
  ++started_;
  held_.insert(MacKeyOf(entry.macAddress));
  heldCount_.store(held_.size(), std::memory_order_release);
  queue_.push_back(Job{deliverable_, context_, entry, info});
  SpawnWorkersLocked();
  work_.notify_one();
  return true;
}

void LegacyGatewayLookups::SpawnWorkersLocked() {
  // Workers not running a lookup are idle or about to be.
  while (queue_.size() > workers_.size() - std::min(running_, workers_.size()) &&
         workers_.size() < config_.workers) {
    try {
      workers_.emplace_back(&LegacyGatewayLookups::WorkerLoop, this);
    } catch (const std::system_error&) {
      return;  // no thread now: the job waits for a worker, or for EndSearch
    }
  }
}

bool LegacyGatewayLookups::Holds(const uint8_t* mac) {
  if (heldCount_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mutex_);
  return held_.count(MacKeyOf(mac)) != 0;
}

void LegacyGatewayLookups::WorkerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    std::string why = LookUpLegacyGateway(job.entry, job.info, job.context->subnets,
                                          job.context->credentials, config_.timeouts);
    lock.lock();
    // A search that was dropped meanwhile wants no result; its counters
    // were reset when it ended.
    if (job.search != deliverable_) continue;
    delivery_(job.entry, why);
    held_.erase(MacKeyOf(job.entry.macAddress));
    heldCount_.store(held_.size(), std::memory_order_release);
    --running_;
    finished_.notify_all();
  }
}

}  // namespace brenlow
