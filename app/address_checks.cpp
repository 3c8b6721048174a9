/*
 * Follows each sent address change until the device's own replies confirm it or the wait runs out,
 * then writes the outcome into the device's row. Replies come in on capture threads through
 * Observe, cross to the UI thread in a locked queue, and are judged in OnReply against the probe
 * round then current. A timer ends checks or sends their next probe. Both paths close a check
 * through Finish, which updates the list and emits Finished.
 */
#include "app/address_checks.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "discovery/frames.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

template <size_t N>
QString Shown(const char (&field)[N]) {
  return QString::fromStdString(GbkToUtf8(ReadText(field)));
}

}  // namespace

DeviceEntry ReportedRowEntry(const DeviceEntry& reply, const std::optional<DeviceEntry>& shown) {
  DeviceEntry entry = reply;
  if (!shown) return entry;
  // Gateway and DNS server are filled in separately: a reply with a gateway but no DNS server
  // keeps its own gateway and takes only the DNS server from the row.
  if (ReadText(entry.netParams.gateway).empty())
    std::memcpy(entry.netParams.gateway, shown->netParams.gateway, sizeof entry.netParams.gateway);
  if (ReadText(entry.netParams.dnsServer).empty()) {
    std::memcpy(entry.netParams.dnsServer, shown->netParams.dnsServer,
                sizeof entry.netParams.dnsServer);
  }
  return entry;
}

namespace {

// "IP A，子网掩码 M" and the gateway and DNS server when reported.
QString Settings(const NetParams& p) {
  // Both values go in with one arg call, so a percent sign in text sent by a device is not taken
  // for a place marker.
  QString text =
      QString::fromUtf8("IP %1，子网掩码 %2").arg(Shown(p.ipAddress), Shown(p.subnetMask));
  if (!ReadText(p.gateway).empty()) text += QString::fromUtf8("，网关 %1").arg(Shown(p.gateway));
  if (!ReadText(p.dnsServer).empty()) text += QString::fromUtf8("，DNS %1").arg(Shown(p.dnsServer));
  return text;
}

}  // namespace

QString UnconfirmedNote(const VerifyResult& result) {
  // Tested first because two devices also count as an answer, and the last line would then name
  // only one of the two settings.
  if (result.twoDevices) {
    return QString::fromUtf8("未确认：两台设备以同一MAC地址应答（%1；%2），无法确认哪一台已修改")
        .arg(Settings(result.otherReported.netParams), Settings(result.lastReported.netParams));
  }
  if (!result.answered) return QString::fromUtf8("未确认：提交后设备没有应答");
  return QString::fromUtf8("未确认：设备最后报告 ") + Settings(result.lastReported.netParams);
}

QString ConfirmedNote() {
  return QString::fromUtf8("已确认：设备已报告新的设置");
}

void ShowCheckedChange(DeviceListModel& model, int row, const VerifyResult& result,
                       bool confirmed) {
  // A row that is no longer in the list gives no entry, and the outcome is then not shown
  // anywhere.
  const std::optional<DeviceEntry> shown = model.Entry(row);
  if (!shown) return;
  if (confirmed) {
    model.UpdateEntry(row, ReportedRowEntry(result.lastReported, shown), RowCheck::kConfirmed,
                      ConfirmedNote());
  } else if (result.twoDevices) {
    // Which unit is which cannot be told: the row keeps what it showed.
    model.UpdateEntry(row, *shown, RowCheck::kUnconfirmed, UnconfirmedNote(result));
    model.NoteDuplicateMac(row, result.otherReported);
  } else {
    // Without an answer there is no reply to show, so the row's own entry is written back and just
    // its mark and note change.
    model.UpdateEntry(row, result.answered ? ReportedRowEntry(result.lastReported, shown) : *shown,
                      RowCheck::kUnconfirmed, UnconfirmedNote(result));
  }
}

AddressChecks::AddressChecks(DeviceListModel& model, std::chrono::milliseconds wait,
                             const WaitClock& clock, QObject* parent)
    : QObject(parent), model_(model), wait_(wait), clock_(clock) {
  tick_.setInterval(50);
  connect(&tick_, &QTimer::timeout, this, [this] { OnTick(); });
}

void AddressChecks::Start(const AddressChange& change, Discovery& discovery) {
  const uint64_t key = MacKeyOf(change.mac);
  Check check;
  check.legacy = change.legacy;
  check.discovery = &discovery;
  // Its first round is the one the probe below opens.
  check.replies =
      ChangeReplies({change.ipAddress, change.subnetMask, change.gateway, change.dnsServer},
                    round_ + 1, clock_.Now() + wait_);
  // Assigning over an existing key drops the older check of that MAC, with its schedule and
  // replies. The reference stays valid for Probe below. With round_ at 4 the check is built for
  // round 5, and Probe then raises round_ to 5, so no other probe may come between.
  Check& running = checks_[key] = std::move(check);
  {
    // The MAC is watched before the probe goes out; otherwise Observe could drop a quick reply.
    std::lock_guard lock(mutex_);
    watched_.insert(key);
    watching_.store(watched_.size());
  }
  Probe(running);
  if (!tick_.isActive()) tick_.start();
}

// Ends the checks without emitting Finished. A TakeReplies call already posted finds the queue
// empty and does nothing.
void AddressChecks::CancelAll() {
  checks_.clear();
  round_ = 0;
  tick_.stop();
  std::lock_guard lock(mutex_);
  watched_.clear();
  replies_.clear();
  watching_.store(0);
}

void AddressChecks::Observe(const DeviceEntry& entry, bool legacy) {
  // Spares the capture threads the lock while no check is running.
  if (watching_.load() == 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!watched_.count(MacKeyOf(entry.macAddress))) return;
    // One posted call drains the whole queue, so just the reply that finds it empty posts one:
    // three replies before the UI thread runs cause a single TakeReplies.
    wake = replies_.empty();
    replies_.push_back({entry, legacy});
  }
  if (wake) QMetaObject::invokeMethod(this, "TakeReplies", Qt::QueuedConnection);
}

void AddressChecks::TakeReplies() {
  std::vector<Reply> replies;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short and frees it before the replies are handled. OnReply can reach
    // Unwatch, which locks mutex_ again, and a std::mutex must not be locked twice by one thread.
    replies.swap(replies_);
  }
  for (const Reply& reply : replies) OnReply(reply);
}

void AddressChecks::OnReply(const Reply& reply) {
  const uint64_t key = MacKeyOf(reply.entry.macAddress);
  auto found = checks_.find(key);
  if (found == checks_.end()) return;  // ended meanwhile
  Check& check = found->second;
  check.replies.OnReply(reply.entry, reply.legacy, round_, clock_.Now());
  // Two settings from one MAC settle the outcome, so the check ends here without using up its
  // wait.
  if (check.replies.TwoDevices()) Finish(key);
}

void AddressChecks::OnTick() {
  const WaitClock::time_point now = clock_.Now();
  // Keys are collected first because Finish erases from checks_, which would break the loop
  // running over it.
  std::vector<uint64_t> ended;
  for (auto& [key, check] : checks_) {
    if (check.replies.Ended(now, round_, roundAt_)) {
      ended.push_back(key);
    } else if (now >= check.nextProbe) {
      Probe(check);
    }
  }
  for (uint64_t key : ended) Finish(key);
  // A check finished by OnReply leaves the timer running; the next tick finds the map empty and
  // stops it here.
  if (checks_.empty()) tick_.stop();
}

void AddressChecks::Probe(Check& check) {
  // A round for every check: the replies from here on answer this probe.
  ++round_;
  roundAt_ = clock_.Now();
  if (check.legacy) {
    // The legacy probe on its own: sent this way it starts no gateway
    // lookup search, so the window's running lookups are left alone.
    const uint8_t zeros[kLegacyProbeSize] = {};
    check.discovery->SendFromCurrentAdapter(kBroadcastMac, zeros, sizeof zeros);
  } else {
    check.discovery->SendSearchProbe();
  }
  check.nextProbe = clock_.Now() + check.schedule.Next();
}

void AddressChecks::Finish(uint64_t key) {
  auto found = checks_.find(key);
  if (found == checks_.end()) return;
  // The result is copied out before the erase destroys the check. The erase comes before the row
  // update and the signal, so a slot that calls Pending() no longer counts this check.
  const VerifyResult result = found->second.replies.Result();
  const bool confirmed = result.verified;
  checks_.erase(found);
  Unwatch(key);
  uint8_t mac[6];
  MacOfKey(key, mac);
  // The row is looked up by MAC now, not remembered from Start, since rows can change while a
  // check runs.
  ShowCheckedChange(model_, model_.RowOfMac(mac), result, confirmed);
  emit Finished(QString::fromStdString(FormatMac(mac)), confirmed);
}

// The count is stored under the same lock as the erase, so it cannot be overwritten by an older
// size.
void AddressChecks::Unwatch(uint64_t key) {
  std::lock_guard lock(mutex_);
  watched_.erase(key);
  watching_.store(watched_.size());
}

}  // namespace brenlow
