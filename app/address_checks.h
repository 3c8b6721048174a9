// Checks of the address changes the device dialogs send. After a dialog has
// sent a change (and says "提交成功"), the device is searched for on the
// window's own capture: probes go out through the Discovery the dialog sent
// with, in rounds (ProbeSchedule), and the replies the window receives
// anyway are watched for the device's MAC. When it reports the settings it
// was sent, its row shows its reply and is marked confirmed; when the wait
// ends first, the row is marked 未确认 with what the device last reported.
//
// Replies are judged by probe round as the line's verification judges them
// (ChangeReplies, verify.h): every probe of any check opens a round. When
// the MAC answers one round after the first with two different settings,
// two units answer as it and which of them took the change cannot be told:
// the row is marked 未确认 with both answers and as a duplicate-mac
// conflict. A reply with the new settings confirms the change once a later
// round has been probed and kVerifySettle has passed since that round.
//
// Every time it reads (the wait, the probe intervals, the settle time) is
// the WaitClock it was given; a timer looks at them every 50 ms.
//
// The check shares the window's capture instead of opening a second one on
// the same adapter (which the virtual packet library refuses and libpcap
// would duplicate), so it works alike on both and the dialog, still open,
// keeps sending through the same adapter.
//
// Threading contract: everything runs on the UI thread except Observe, which
// runs on the capture threads (and legacy lookup workers): under mutex_ it
// reads the set of watched MACs and queues a watched device's reply, and
// wakes the UI thread with a queued TakeReplies when the queue was empty. The owner stops every
// capture before it destroys this object; posted calls die with it.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/device_list_model.h"
#include "discovery/discovery.h"
#include "line/line_search.h"
#include "line/verify.h"
#include "platform/time/wait_clock.h"
#include "widgets/dialog_context.h"

namespace brenlow {

// The tooltip of a row whose change was not confirmed: what the device last
// reported (a legacy device reports no gateway or DNS server), that it did
// not answer, or the two settings the MAC answered with.
QString UnconfirmedNote(const VerifyResult& result);
// The tooltip of a row whose change was confirmed.
QString ConfirmedNote();
// What a row shows for a device's reply after a change: the reply, with the
// gateway and DNS server the row showed when the reply has none (a legacy
// reply carries neither, and the change-IP frame does not touch them).
DeviceEntry ReportedRowEntry(const DeviceEntry& reply, const std::optional<DeviceEntry>& shown);
// Shows the outcome of a checked change in `row` (none: -1): 已确认 with
// the device's reply, or 未确认 with what it last reported; a row whose MAC
// answered with two settings keeps what it showed and gets the
// duplicate-mac conflict too.
void ShowCheckedChange(DeviceListModel& model, int row, const VerifyResult& result, bool confirmed);

class AddressChecks : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  AddressChecks(DeviceListModel& model, std::chrono::milliseconds wait,
                const WaitClock& clock = WaitClock::Steady(), QObject* parent = nullptr);

  // Starts checking `change`, probing through `discovery` (which must stay
  // alive until the check ends or CancelAll). A running check of the same
  // MAC is replaced: the latest change is the one to confirm.
  void Start(const AddressChange& change, Discovery& discovery);
  // Ends every check; their rows keep what they show.
  void CancelAll();
  size_t Pending() const { return checks_.size(); }

  // Capture threads: a reply the window received (`legacy`: a legacy reply).
  void Observe(const DeviceEntry& entry, bool legacy);
  // UI thread: handles the queued replies.
  Q_INVOKABLE void TakeReplies();

 signals:
  // A check ended: confirmed, or not within the wait.
  void Finished(const QString& mac, bool confirmed);

 private:
  struct Check {
    bool legacy = false;
    Discovery* discovery = nullptr;
    WaitClock::time_point nextProbe;
    ProbeSchedule schedule;
    ChangeReplies replies;
  };
  struct Reply {
    DeviceEntry entry;
    bool legacy = false;
  };
  void OnReply(const Reply& reply);
  void OnTick();
  void Probe(Check& check);
  void Finish(uint64_t key);
  void Unwatch(uint64_t key);

  DeviceListModel& model_;
  std::chrono::milliseconds wait_;
  const WaitClock& clock_;
  QTimer tick_;
  // UI thread only: the checks, and the probe rounds of every check (the
  // latest and when it went out).
  std::unordered_map<uint64_t, Check> checks_;
  uint64_t round_ = 0;
  WaitClock::time_point roundAt_{};

  std::mutex mutex_;  // guards watched_ and replies_
  std::unordered_set<uint64_t> watched_;
  std::vector<Reply> replies_;
  std::atomic<size_t> watching_{0};  // watched_.size(), read without the lock
};

}  // namespace brenlow
