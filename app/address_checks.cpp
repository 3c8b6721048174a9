#include "app/address_checks.h"

#include <cstring>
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

QString UnconfirmedNote(const VerifyResult& result) {
  if (!result.answered) return QString::fromUtf8("未确认：提交后设备没有应答");
  const NetParams& p = result.lastReported.netParams;
  QString text = QString::fromUtf8("未确认：设备最后报告 IP %1，子网掩码 %2")
                     .arg(Shown(p.ipAddress), Shown(p.subnetMask));
  if (!ReadText(p.gateway).empty()) text += QString::fromUtf8("，网关 %1").arg(Shown(p.gateway));
  if (!ReadText(p.dnsServer).empty()) text += QString::fromUtf8("，DNS %1").arg(Shown(p.dnsServer));
  return text;
}

QString ConfirmedNote() {
  return QString::fromUtf8("已确认：设备已报告新的设置");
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
  tick_.stop();
  std::lock_guard lock(mutex_);
  watched_.clear();
  replies_.clear();
  watching_.store(0);
}

void AddressChecks::Observe(const DeviceEntry& entry) {
  if (watching_.load() == 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!watched_.count(MacKeyOf(entry.macAddress))) return;
    wake = replies_.empty();
    replies_.push_back(entry);
  }
  if (wake) QMetaObject::invokeMethod(this, "TakeReplies", Qt::QueuedConnection);
}

void AddressChecks::TakeReplies() {
  std::vector<DeviceEntry> replies;
  {
    std::lock_guard lock(mutex_);
    replies.swap(replies_);
  }
  for (const DeviceEntry& entry : replies) OnReply(entry);
}

void AddressChecks::OnReply(const DeviceEntry& entry) {
  const uint64_t key = MacKeyOf(entry.macAddress);
  auto found = checks_.find(key);
  if (found == checks_.end()) return;  // ended meanwhile
  Check& check = found->second;
  check.result.answered = true;
  check.result.lastReported = entry;
  if (!Reports(entry, check.expected)) return;
  check.result.verified = true;
  Finish(key, true);
}

void AddressChecks::OnTick() {
  const Clock::time_point now = Clock::now();
  std::vector<uint64_t> expired;
  for (auto& [key, check] : checks_) {
    if (now >= check.deadline) {
      expired.push_back(key);
    } else if (now >= check.nextProbe) {
      Probe(check);
    }
  }
  for (uint64_t key : expired) Finish(key, false);
  if (checks_.empty()) tick_.stop();
}

void AddressChecks::Probe(Check& check) {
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
  const VerifyResult result = found->second.result;
  checks_.erase(found);
  Unwatch(key);
  uint8_t mac[6];
  MacOfKey(key, mac);
  const int row = model_.RowOfMac(mac);
  if (row >= 0) {
    const std::optional<DeviceEntry> shown = model_.Entry(row);
    if (confirmed) {
      model_.UpdateEntry(row, ReportedRowEntry(result.lastReported, shown), RowCheck::kConfirmed,
                         ConfirmedNote());
    } else if (shown) {
      model_.UpdateEntry(row,
                         result.answered ? ReportedRowEntry(result.lastReported, shown) : *shown,
                         RowCheck::kUnconfirmed, UnconfirmedNote(result));
    }
  }
  emit Finished(QString::fromStdString(FormatMac(mac)), confirmed);
}

void AddressChecks::Unwatch(uint64_t key) {
  std::lock_guard lock(mutex_);
  watched_.erase(key);
  watching_.store(watched_.size());
}

}  // namespace brenlow
