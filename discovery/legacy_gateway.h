// The legacy gateway lookup: a legacy search reply has no gateway field, so
// the device is asked over a short control connection (Connect,
// GetNetworkConfig, Disconnect) and the gateway text at offset 68 of the
// reply goes into entry.netParams.gateway.
//
// The login sends the stored password in the clear to an address taken from
// an unauthenticated frame, so a lookup is made only when everything below
// holds (the frame checks are Discovery's, the rest LegacyGatewayLookups'):
// - a search of ours that sent the legacy probe is running;
// - the reply came unicast to the capturing adapter's MAC (not broadcast);
// - its Ethernet source is the MAC the reply names in its macText;
// - the address it names is strict dotted-decimal IPv4, a host of one of
//   the adapter's own IPv4 subnets as they were when the search began;
// - no other lookup of this search went to that address;
// - fewer than kLegacyLookupsPerSearch lookups were made in this search.
// Any other legacy reply is handed on at once with an empty gateway.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "control/credentials.h"
#include "control/timeouts.h"
#include "devices/records.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

// Lookups that run at the same time; a device that accepts the connection
// and never answers holds one for its reply waits.
inline constexpr size_t kLegacyLookupWorkers = 16;
// Lookups one search may start. A legacy reply beyond it is listed without
// a gateway, so a segment full of forged replies costs a bounded number of
// connections.
inline constexpr size_t kLegacyLookupsPerSearch = 256;

// True when `address` is strict dotted-decimal IPv4 inside one of `subnets`,
// and not the network or broadcast address of a subnet with a mask shorter
// than /31.
bool IsOnLinkAddress(std::string_view address, const std::vector<Ipv4Subnet>& subnets);

// Looks the device of `info` up on port 5198 and fills the gateway of
// `entry` when the read succeeds. `subnets`: the capturing adapter's own
// IPv4 subnets; an address outside them gets no connection. Shows nothing.
// Returns why the gateway stayed empty, or "" when it was filled.
std::string LookUpLegacyGateway(DeviceEntry& entry, const LegacyDeviceInfo& info,
                                const std::vector<Ipv4Subnet>& subnets,
                                const Credentials& credentials,
                                const ControlTimeouts& timeouts = ControlTimeouts::Production());

struct LegacyLookupConfig {
  // The login, read at the start of every search that makes lookups (on the
  // thread that starts the search), so a changed login applies at once.
  std::function<Credentials()> credentials;
  // Whether lookups are on, read at the start of every search (null: on).
  // A search begun while they are off makes none, and gives no reason.
  std::function<bool()> enabled;
  ControlTimeouts timeouts = ControlTimeouts::Production();
  size_t workers = kLegacyLookupWorkers;
  size_t perSearch = kLegacyLookupsPerSearch;
};

// The lookups of one Discovery: a bounded pool of worker threads that run
// them off the capture thread, one search at a time.
//
// Threading contract
// - BeginSearch, EndSearch and the destructor run on the thread that owns
//   the Discovery (the UI thread or the CLI's main thread).
// - Offer and Holds run on the capture thread.
// - The delivery callback runs on a worker thread (a finished lookup) or on
//   the thread that called Offer or EndSearch, always with this object's
//   mutex held: it must not call back into this object. Once EndSearch has
//   returned, no delivery of that search runs any more.
class LegacyGatewayLookups {
 public:
  // `note` says why the gateway stayed empty ("" when it was read).
  using Delivery = std::function<void(const DeviceEntry& entry, std::string_view note)>;

  LegacyGatewayLookups(LegacyLookupConfig config, Delivery delivery);
  // Drops what is pending and joins the workers, which ends once their
  // running lookups reach their time-outs.
  ~LegacyGatewayLookups();
  LegacyGatewayLookups(const LegacyGatewayLookups&) = delete;
  LegacyGatewayLookups& operator=(const LegacyGatewayLookups&) = delete;

  // Starts a search (ending the previous one as EndSearch(false) does):
  // reads the login and keeps `subnets` for the on-link rule.
  void BeginSearch(std::vector<Ipv4Subnet> subnets);
  // Ends the search. `finish` false: queued lookups are dropped and the
  // results of running ones discarded. `finish` true: queued entries are
  // delivered at once without a gateway and the running lookups are waited
  // for (bounded by their time-outs) and delivered. No-op without a search.
  void EndSearch(bool finish);

  // Takes a legacy reply whose frame passed Discovery's checks. True when a
  // lookup was queued: the entry is delivered when it ends. False, with the
  // reason in `why`, when the caller hands the entry on at once.
  bool Offer(const DeviceEntry& entry, const LegacyDeviceInfo& info, std::string& why);
  // True while a lookup of this search for `mac` is queued or running: a
  // later reply from that MAC is then dropped, since the first one wins.
  bool Holds(const uint8_t* mac);
  // Lookups of the running search not yet ended (queued or running); any
  // thread, without the mutex.
  size_t Pending() const { return heldCount_.load(std::memory_order_acquire); }

 private:
  // What every lookup of one search uses.
  struct SearchContext {
    Credentials credentials;
    std::vector<Ipv4Subnet> subnets;
  };
  struct Job {
    uint64_t search;
    std::shared_ptr<const SearchContext> context;
    DeviceEntry entry;
    LegacyDeviceInfo info;
  };
  void EndSearchLocked(std::unique_lock<std::mutex>& lock, bool finish);
  void WorkerLoop();
  // Starts workers while queued lookups outnumber the free ones, up to
  // config_.workers.
  void SpawnWorkersLocked();

  const LegacyLookupConfig config_;
  const Delivery delivery_;

  std::mutex mutex_;                  // guards everything below; held while delivering
  std::condition_variable work_;      // a job was queued, or stopping_
  std::condition_variable finished_;  // a running lookup ended
  bool stopping_ = false;
  bool searching_ = false;  // Offer may queue lookups
  bool off_ = false;        // the running search was begun with lookups off
  uint64_t lastSearch_ = 0;
  // The search whose results are still wanted (0 = none): a lookup of any
  // other search ends without a delivery.
  uint64_t deliverable_ = 0;
  std::shared_ptr<const SearchContext> context_;
  size_t started_ = 0;                      // lookups taken in this search
  std::unordered_set<uint32_t> addresses_;  // addresses looked up in this search
  std::unordered_set<uint64_t> held_;       // MACs with a queued or running lookup
  std::atomic<size_t> heldCount_{0};        // held_.size(), read by Holds without the mutex
  std::deque<Job> queue_;
  size_t running_ = 0;  // lookups of the deliverable search being made
  std::vector<std::thread> workers_;
};

}  // namespace brenlow
