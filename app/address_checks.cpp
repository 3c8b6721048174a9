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

using Clock = std::chrono::steady_clock;

template <size_t N>
QString Shown(const char (&field)[N]) {
  return QString::fromStdString(GbkToUtf8(ReadText(field)));
}

}  // namespace

DeviceEntry ReportedRowEntry(const DeviceEntry& reply, const std::optional<DeviceEntry>& shown) {
  DeviceEntry entry = reply;
  if (!shown) return entry;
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
  QString text =
      QString::fromUtf8("IP %1，子网掩码 %2").arg(Shown(p.ipAddress), Shown(p.subnetMask));
  if (!ReadText(p.gateway).empty()) text += QString::fromUtf8("，网关 %1").arg(Shown(p.gateway));
  if (!ReadText(p.dnsServer).empty()) text += QString::fromUtf8("，DNS %1").arg(Shown(p.dnsServer));
  return text;
}

}  // namespace

QString UnconfirmedNote(const VerifyResult& result) {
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
    model.UpdateEntry(row, result.answered ? ReportedRowEntry(result.lastReported, shown) : *shown,
                      RowCheck::kUnconfirmed, UnconfirmedNote(result));
  }
}

AddressChecks::AddressChecks(DeviceListModel& model, std::chrono::milliseconds wait,
                             QObject* parent)
    : QObject(parent), model_(model), wait_(wait) {
  tick_.setInterval(50);
  connect(&tick_, &QTimer::timeout, this, [this] { OnTick(); });
}

void AddressChecks::Start(const AddressChange& change, Discovery& discovery) {
  const uint64_t key = MacKeyOf(change.mac);
  Check check;
  check.legacy = change.legacy;
  check.expected = {change.ipAddress, change.subnetMask, change.gateway, change.dnsServer};
  check.discovery = &discovery;
  check.deadline = Clock::now() + wait_;
  check.firstRound = round_ + 1;  // opened by the probe below
  Check& running = checks_[key] = std::move(check);
  {
    std::lock_guard lock(mutex_);
    watched_.insert(key);
    watching_.store(watched_.size());
  }
  Probe(running);
  if (!tick_.isActive()) tick_.start();
}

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
  if (watching_.load() == 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!watched_.count(MacKeyOf(entry.macAddress))) return;
    wake = replies_.empty();
    replies_.push_back({entry, legacy});
  }
  if (wake) QMetaObject::invokeMethod(this, "TakeReplies", Qt::QueuedConnection);
}

void AddressChecks::TakeReplies() {
  std::vector<Reply> replies;
  {
    std::lock_guard lock(mutex_);
    replies.swap(replies_);
  }
  for (const Reply& reply : replies) OnReply(reply);
}

void AddressChecks::OnReply(const Reply& reply) {
  const uint64_t key = MacKeyOf(reply.entry.macAddress);
  auto found = checks_.find(key);
  if (found == checks_.end()) return;  // ended meanwhile
  Check& check = found->second;
  check.result.answered = true;
  if (check.replyRound != round_) {
    check.replyRound = round_;
    check.roundFirst = reply.entry;
    check.roundFirstLegacy = reply.legacy;
  } else if (round_ > check.firstRound &&
             AnswersDiffer(check.roundFirst, check.roundFirstLegacy, reply.entry, reply.legacy)) {
    check.result.twoDevices = true;
    check.result.otherReported = check.roundFirst;
    check.result.lastReported = reply.entry;
    Finish(key, false);
    return;
  }
  check.result.lastReported = reply.entry;
  if (!check.matchedAt && Reports(reply.entry, check.expected)) check.matchedAt = Clock::now();
}

void AddressChecks::OnTick() {
  const Clock::time_point now = Clock::now();
  // Each check that ended, and whether its change was confirmed.
  std::vector<std::pair<uint64_t, bool>> ended;
  for (auto& [key, check] : checks_) {
    if (check.matchedAt && check.laterRoundAt &&
        now >= std::max(*check.laterRoundAt, *check.matchedAt) + kVerifySettle) {
      ended.emplace_back(key, true);
    } else if (now >= check.deadline) {
      // A change seen, though not yet over a later round, counts as seen.
      ended.emplace_back(key, check.matchedAt.has_value());
    } else if (now >= check.nextProbe) {
      Probe(check);
    }
  }
  for (const auto& [key, confirmed] : ended) Finish(key, confirmed);
  if (checks_.empty()) tick_.stop();
}

void AddressChecks::Probe(Check& check) {
  // A round for every check: the replies from here on answer this probe.
  ++round_;
  const Clock::time_point now = Clock::now();
  for (auto& [key, other] : checks_) {
    if (round_ > other.firstRound && !other.laterRoundAt) other.laterRoundAt = now;
  }
  if (check.legacy) {
    // The legacy probe on its own: sent this way it starts no gateway
    // lookup search, so the window's running lookups are left alone.
    const uint8_t zeros[kLegacyProbeSize] = {};
    check.discovery->SendFromCurrentAdapter(kBroadcastMac, zeros, sizeof zeros);
  } else {
    check.discovery->SendSearchProbe();
  }
  check.nextProbe = Clock::now() + check.schedule.Next();
}

void AddressChecks::Finish(uint64_t key, bool confirmed) {
  auto found = checks_.find(key);
  if (found == checks_.end()) return;
  VerifyResult result = found->second.result;
  result.verified = confirmed;
  checks_.erase(found);
  Unwatch(key);
  uint8_t mac[6];
  MacOfKey(key, mac);
  ShowCheckedChange(model_, model_.RowOfMac(mac), result, confirmed);
  emit Finished(QString::fromStdString(FormatMac(mac)), confirmed);
}

void AddressChecks::Unwatch(uint64_t key) {
  std::lock_guard lock(mutex_);
  watched_.erase(key);
  watching_.store(watched_.size());
}

}  // namespace brenlow
