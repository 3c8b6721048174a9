// The pieces a command-line run shares: a Messenger that prints, and one
// search on one adapter with the system's Discovery, the device table and
// the legacy gateway step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "control/credentials.h"
#include "devices/device_table.h"
#include "discovery/discovery.h"
#include "platform/messenger/messenger.h"

namespace brenlow::cli {

// Prints each message on its own line. There is no one to ask on a command
// line, so a question is answered No (the commands never ask: the camera
// type is sent without its confirmation).
class PrintingMessenger : public Messenger {
 public:
  explicit PrintingMessenger(std::ostream& out) : out_(out) {}
  void Inform(std::string_view text) override;
  bool Ask(std::string_view text, std::string_view caption) override;
  void Print(std::string_view text) { Inform(text); }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// One device the search found, in arrival order. `legacy` is set when the
// entry was built from a legacy reply (the sink says so), so a
// current-protocol device that calls itself "unknown" still counts as
// current.
struct FoundDevice {
  DeviceEntry entry;
  bool legacy = false;
  std::string gatewayNote;  // a legacy device without gateway: why
};

// Threading: Open, Probe, WaitUntil, Close and Found run on the calling
// thread; replies arrive on the packet library's capture thread (and, for
// looked-up legacy replies, on a lookup worker) and are added to the table
// under this object's mutex.
class SearchSession {
 public:
  // `gatewayLookups`: whether legacy replies have their gateway looked up
  // with `credentials`.
  SearchSession(Environment& env, PrintingMessenger& messenger, const Credentials& credentials,
                bool gatewayLookups = true);
  // Closes the capture and drops pending lookups, so no reply is handled
  // after this object went.
  ~SearchSession();
  SearchSession(const SearchSession&) = delete;
  SearchSession& operator=(const SearchSession&) = delete;

  // OpenCapture on adapter `index`; false when the adapter could not be
  // opened ("打开网络设备失败" has been printed).
  bool Open(int32_t index);
  // The probes of the combined, current-protocol or legacy search.
  void Probe(SearchProtocol protocol);
  // Waits until `wait` has passed, or earlier once `done` holds for the
  // devices found so far.
  void WaitUntil(std::chrono::milliseconds wait,
                 const std::function<bool(const std::vector<FoundDevice>&)>& done = {});
  // Stops the capture, then waits for the legacy lookups already started
  // (bounded by their own time-outs); replies whose lookup had not started
  // are listed without a gateway. No reply that was taken is lost.
  void Close();
  std::vector<FoundDevice> Found() const;
  // Replies refused because the search reached kMaxDevicesPerSearch devices.
  size_t Dropped() const;

  Discovery& discovery() { return *discovery_; }

 private:
  void Add(const DeviceEntry& entry, const ReplyDetails& details);

  AdapterTable adapters_{};
  std::ostream& err_;
  mutable std::mutex mutex_;  // guards table_ together with details_
  std::condition_variable added_;
  DeviceTable table_;
  struct RowDetails {
    bool legacy;
    std::string gatewayNote;
  };
  std::vector<RowDetails> details_;  // per table row
  std::unique_ptr<Discovery> discovery_;
};

}  // namespace brenlow::cli
