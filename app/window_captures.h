// The main window's captures: one Discovery on the chosen adapter, and one
// per adapter (index = adapter index) while "全部网卡" searches. Each hands
// its replies to the sink tagged with the adapter they came from. Opens
// tell nobody of a failure: they return how many adapters would not open,
// and the window picks the message. A batch dialog may pause the captures
// (all close) and resume them (those that captured open again).
//
// Threading: UI thread, except the sink, which runs on the capture threads
// and the gateway lookups' workers (see discovery.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "control/credentials.h"
#include "discovery/discovery.h"

namespace brenlow {

class WindowCaptures {
 public:
  using Sink = std::function<void(const DeviceEntry&, int adapter, const ReplyDetails&)>;

  // `adapters` outlives this object; no capture reads it while it is
  // refilled (CloseAll first).
  WindowCaptures(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger, Sink sink);
  ~WindowCaptures();
  WindowCaptures(const WindowCaptures&) = delete;
  WindowCaptures& operator=(const WindowCaptures&) = delete;

  // Legacy replies have their gateway looked up with this login, while
  // `enabled` says so (null: always). Before any capture.
  void EnableLookups(std::function<Credentials()> credentials, std::function<bool()> enabled);

  // Captures on adapter `index` alone, closing "全部网卡"'s captures. Returns
  // 1 when the adapter failed to open now, 0 when it opened or was already
  // current (a failed adapter stays current and is not tried again).
  int OpenOne(int index);
  // Captures on each of the first `count` adapters, unless they already
  // do; returns how many failed to open now.
  int OpenEvery(int count);
  // Runs `send` on every capture of the running search.
  void ForEachSearching(const std::function<void(Discovery&)>& send);

  // The single adapter's Discovery; and the one a row from `adapter` came
  // through (the single one unless "全部网卡" found it).
  Discovery& Main() { return main_; }
  // The counter every request of the window takes its number from: the
  // captures' probes, the dialogs' set-network requests and a batch run's.
  SequenceCounter& Sequence() { return sequence_; }
  Discovery& For(int adapter);

  // Gateway lookups of the running search not yet ended, on every adapter.
  size_t PendingLookups() const;
  // Ends the running search's lookups on every adapter: none of its rows
  // reaches the sink afterwards.
  void EndSearches();
  // Closes every capture; no reply reaches the sink after it returns.
  void CloseAll();

  // Closes every capture, remembering those that captured; Resume opens
  // them again and returns how many of those failed that the operator is
  // to be told of (the single adapter's: "全部网卡"'s were told when the
  // search opened them).
  void Pause();
  int Resume();
  bool Paused() const { return paused_; }

 private:
  PacketLibrary& library_;
  AdapterTable& adapters_;
  Messenger& messenger_;
  Sink sink_;
  std::function<Credentials()> credentials_;
  std::function<bool()> lookupsEnabled_;
  std::atomic<int> mainAdapter_{-1};  // the adapter main_ captures on
  bool paused_ = false;
  // While paused: the adapter main_ captured on (-1: none) and those of
  // "全部网卡" that captured.
  int pausedMain_ = -1;
  std::vector<int> pausedEvery_;
  SequenceCounter sequence_;  // before the captures that take from it
  Discovery main_;
  std::vector<std::unique_ptr<Discovery>> every_;
};

}  // namespace brenlow
