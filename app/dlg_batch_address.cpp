#include "app/dlg_batch_address.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

QString Text(const char* utf8) {
  return QString::fromUtf8(utf8);
}
QString Address(uint32_t address) {
  return QString::fromStdString(FormatIpv4(address));
}

// Takes what the worker sends and says nothing: a run's failures are shown
// in the dialog, never as a box from the worker thread.
class SilentMessenger : public Messenger {
 public:
  void Inform(std::string_view) override {}
  bool Ask(std::string_view, std::string_view) override { return false; }
};

}  // namespace

QString PlanErrorText(const std::string& error) {
  static const QRegularExpression runsOut(QStringLiteral(
      "^the address range runs out of the subnet (\\S+)/(\\S+) after (\\d+) of (\\d+) devices$"));
  static const QRegularExpression noMask(
      QStringLiteral("^(\\S+) reports no usable subnet mask \\((.*)\\); give one$"));
  const QString text = QString::fromStdString(error);
  if (QRegularExpressionMatch m = runsOut.match(text); m.hasMatch()) {
    return Text(
               "地址不够：从起始地址起，子网 %1/%2 内只能再分配 %3 台（共 %4 台）。"
               "请换一个起始地址或子网掩码。未发送任何请求。")
        .arg(m.captured(1), m.captured(2), m.captured(3), m.captured(4));
  }
  if (QRegularExpressionMatch m = noMask.match(text); m.hasMatch()) {
    return Text("设备 %1 的子网掩码不可用（%2），请填写子网掩码。")
        .arg(m.captured(1), m.captured(2));
  }
  if (error == "the subnet mask is not a contiguous mask") return Text("子网掩码无效。");
  if (error == "no devices named") return Text("没有选中的设备。");
  return Text("无法生成地址计划：%1").arg(text);
}

QString PlanResultText(const PlanResult& result) {
  switch (result.step) {
    case PlanStep::kNotFound:
      return Text("未找到");
    case PlanStep::kSendFailed:
      return Text("未发送：网卡没有打开");
    case PlanStep::kSent:
      return Text("已发送");
    case PlanStep::kCancelled:
      return Text("已取消：未发送");
    case PlanStep::kVerified:
      return Text("已确认");
    case PlanStep::kNotVerified:
      break;
  }
  if (!result.verification.answered) return Text("未找到：发送后设备没有应答");
  const NetParams& p = result.verification.lastReported.netParams;
  return Text("未确认：设备报告 IP %1，子网掩码 %2")
      .arg(QString::fromStdString(GbkToUtf8(ReadText(p.ipAddress))),
           QString::fromStdString(GbkToUtf8(ReadText(p.subnetMask))));
}

// What the worker runs with: copies, so it shares nothing with the dialog
// but the cancel flag.
struct CDlgBatchAddress::Job {
  AddressPlan plan;
  AddressPlanRequest request;
  std::vector<LineDevice> devices;
  std::vector<uint32_t> pcAddresses;
  bool skipInUse = false;
  std::chrono::milliseconds verifyWait;
  std::chrono::milliseconds arpWait;
};

CDlgBatchAddress::CDlgBatchAddress(BatchAddressServices services, QWidget* parent)
    : QDialog(parent), services_(std::move(services)) {
  setWindowTitle(Text("批量设置"));
  CreateControls();
  Rebuild();
}

CDlgBatchAddress::~CDlgBatchAddress() {
  // The worker ends within a probe step; its queued calls die with this
  // object. The window takes its capture up again itself when the dialog
  // is gone.
  cancel_.store(true);
  if (worker_.joinable()) worker_.join();
}

void CDlgBatchAddress::CreateControls() {
  auto field = [this](const char* name, const char* placeholder) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(Text(placeholder));
    connect(edit, &QLineEdit::textChanged, this, [this] { Rebuild(); });
    return edit;
  };
  from_ = field("from", "例如 192.168.1.100");
  mask_ = field("mask", "留空：保持设备原有的掩码");
  gateway_ = field("gateway", "留空：保持设备原有的网关");
  dns_ = field("dns", "留空：保持设备原有的DNS");
  skipInUse_ = new QCheckBox(Text("跳过已占用的地址"), this);
  skipInUse_->setObjectName(QStringLiteral("skipInUse"));
  skipInUse_->setToolTip(Text("开始后先用ARP探测计划中的地址，已有主机应答的地址不分配"));

  auto* form = new QFormLayout;
  form->addRow(Text("起始地址"), from_);
  form->addRow(Text("子网掩码"), mask_);
  form->addRow(Text("网关"), gateway_);
  form->addRow(Text("DNS"), dns_);
  form->addRow(QString(), skipInUse_);

  planView_ = new QTreeWidget(this);
  planView_->setObjectName(QStringLiteral("plan"));
  planView_->setRootIsDecorated(false);
  planView_->setUniformRowHeights(true);
  planView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  planView_->setHeaderLabels({Text("MAC地址"), Text("原地址"), Text("新地址"), Text("结果")});
  planView_->header()->setStretchLastSection(true);
  planView_->setColumnWidth(kMac, 150);
  planView_->setColumnWidth(kOldAddress, 120);
  planView_->setColumnWidth(kNewAddress, 120);

  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("message"));
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setFormat(Text("%v / %m 台"));
  progress_->setValue(0);

  start_ = new QPushButton(Text("开始"), this);
  start_->setObjectName(QStringLiteral("start"));
  start_->setAutoDefault(false);
  close_ = new QPushButton(Text("关闭"), this);
  close_->setObjectName(QStringLiteral("close"));
  close_->setAutoDefault(false);
  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(close_, &QPushButton::clicked, this, [this] { close(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(progress_, 1);
  buttons->addWidget(start_);
  buttons->addWidget(close_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(new QLabel(Text("计划（发送前预览）"), this));
  layout->addWidget(planView_, 1);
  layout->addWidget(message_);
  layout->addLayout(buttons);
  resize(620, 460);
}

void CDlgBatchAddress::ShowMessage(const QString& text, bool error) {
  message_->setText(text);
  message_->setStyleSheet(error ? QStringLiteral("color: #b00000;") : QString());
}

void CDlgBatchAddress::Rebuild() {
  if (Running()) return;
  plan_.reset();
  results_.clear();
  start_->setEnabled(false);
  AddressPlanRequest request;
  request.macs = services_.selected;
  const QString from = from_->text().trimmed();
  bool fieldsOk = true;
  QString problem;
  if (from.isEmpty()) {
    problem = Text("请输入起始地址。");
    fieldsOk = false;
  } else if (!ParseIpv4(from.toStdString(), request.from)) {
    problem = Text("起始地址不是有效的IP地址。");
    fieldsOk = false;
  }
  for (auto [edit, target, name] : {std::tuple{mask_, &request.mask, "子网掩码"},
                                    std::tuple{gateway_, &request.gateway, "网关"},
                                    std::tuple{dns_, &request.dnsServer, "DNS"}}) {
    const QString text = edit->text().trimmed();
    if (text.isEmpty() || !fieldsOk) continue;
    uint32_t value = 0;
    if (!ParseIpv4(text.toStdString(), value)) {
      problem = Text("%1不是有效的IP地址。").arg(Text(name));
      fieldsOk = false;
      continue;
    }
    *target = value;
  }
  if (fieldsOk) {
    AddressPlan plan;
    std::string error;
    if (BuildAddressPlan(services_.devices, request, services_.pcAddresses, plan, error)) {
      plan_ = std::move(plan);
      request_ = request;
    } else {
      problem = PlanErrorText(error);
    }
  }
  ShowPlan();
  if (!plan_) {
    ShowMessage(problem, fieldsOk);
    return;
  }
  uint32_t low = 0, high = 0;
  bool any = false;
  for (const PlannedDevice& device : plan_->devices) {
    if (!device.found) continue;
    low = any ? std::min(low, device.newAddress) : device.newAddress;
    high = any ? std::max(high, device.newAddress) : device.newAddress;
    any = true;
  }
  ShowMessage(Text("计划：%1 台设备，新地址 %2 – %3。按“开始”发送。")
                  .arg(plan_->Found())
                  .arg(Address(low), Address(high)),
              false);
  start_->setEnabled(plan_->Found() > 0);
}

void CDlgBatchAddress::ShowPlan() {
  planView_->clear();
  std::map<uint64_t, const LineDevice*> byMac;
  for (const LineDevice& device : services_.devices)
    byMac.emplace(MacKeyOf(device.entry.macAddress), &device);
  QList<QTreeWidgetItem*> items;
  if (plan_) {
    for (const PlannedDevice& device : plan_->devices) {
      auto* item = new QTreeWidgetItem;
      item->setText(kMac, QString::fromStdString(FormatMac(device.mac)));
      item->setText(kOldAddress, QString::fromStdString(GbkToUtf8(device.oldAddress)));
      item->setText(kNewAddress, device.found ? Address(device.newAddress) : QStringLiteral("-"));
      if (!device.found) item->setText(kResult, Text("未找到"));
      items << item;
    }
  } else {
    // No plan: the devices with their addresses, and no new ones.
    for (uint64_t key : services_.selected) {
      auto* item = new QTreeWidgetItem;
      uint8_t mac[6];
      MacOfKey(key, mac);
      item->setText(kMac, QString::fromStdString(FormatMac(mac)));
      if (auto found = byMac.find(key); found != byMac.end()) {
        item->setText(
            kOldAddress,
            QString::fromStdString(GbkToUtf8(ReadText(found->second->entry.netParams.ipAddress))));
      }
      item->setText(kNewAddress, QStringLiteral("-"));
      items << item;
    }
  }
  planView_->addTopLevelItems(items);
  progress_->setRange(0, plan_ ? static_cast<int>(plan_->Found()) : 0);
  progress_->setValue(0);
}

void CDlgBatchAddress::OnStart() {
  if (Running() || !plan_) return;
  results_.clear();
  refused_ = false;
  cancel_.store(false);
  for (QWidget* input : std::initializer_list<QWidget*>{from_, mask_, gateway_, dns_, skipInUse_})
    input->setEnabled(false);
  start_->setEnabled(false);
  for (int i = 0; i < planView_->topLevelItemCount(); ++i) {
    if (plan_->devices[static_cast<size_t>(i)].found)
      planView_->topLevelItem(i)->setText(kResult, Text("等待"));
  }
  progress_->setValue(0);
  ShowMessage(skipInUse_->isChecked() ? Text("正在探测已占用的地址…") : Text("正在发送并确认…"),
              false);
  if (services_.pauseCapture) services_.pauseCapture();
  paused_ = true;
  Job job{*plan_,
          request_,
          services_.devices,
          services_.pcAddresses,
          skipInUse_->isChecked(),
          services_.verifyWait,
          services_.arpWait};
  worker_ = std::thread([this, job = std::move(job)]() mutable { Work(std::move(job)); });
}

void CDlgBatchAddress::Work(Job job) {
  auto post = [this](std::function<void()> call) { Post(std::move(call)); };
  bool sent = false;
  {
    SilentMessenger silent;
    LineSearch::Options options;
    options.legacyGatewayLookup = false;  // the plan knows every device already
    LineSearch search(services_.library, silent, options);
    std::set<int32_t> adapters;
    for (const PlannedDevice& device : job.plan.devices) {
      if (device.found) adapters.insert(device.adapter);
    }
    for (int32_t adapter : adapters) {
      if (search.Open(adapter)) continue;
      const QString name =
          adapter >= 0 && adapter < search.Adapters().count
              ? QString::fromStdString(AdapterName(search.Adapters().adapters[adapter]))
              : QString::number(adapter);
      post([this, name] { OnRefused(Text("无法打开网卡 %1，未发送任何请求。").arg(name)); });
      post([this] { OnWorkerEnded(false); });
      return;
    }

    if (job.skipInUse) {
      // As `assign --skip-in-use`: probe the planned addresses per adapter,
      // exclude those that answered and plan again, until none answers.
      std::map<int32_t, std::set<uint32_t>> probed;
      std::vector<uint32_t> skipped;
      for (;;) {
        std::map<int32_t, std::vector<uint32_t>> toProbe;
        for (const PlannedDevice& device : job.plan.devices) {
          if (device.found && probed[device.adapter].insert(device.newAddress).second)
            toProbe[device.adapter].push_back(device.newAddress);
        }
        bool answered = false;
        for (const auto& [adapter, addresses] : toProbe) {
          if (cancel_.load()) break;
          for (uint32_t address : ProbeAddressesInUse(search, adapter, addresses, job.arpWait)) {
            job.request.exclude.insert(address);
            skipped.push_back(address);
            answered = true;
          }
        }
        if (cancel_.load()) {
          post([this] { OnWorkerEnded(false); });
          return;
        }
        if (!answered) break;
        std::string error;
        if (!BuildAddressPlan(job.devices, job.request, job.pcAddresses, job.plan, error)) {
          const QString text = PlanErrorText(error);
          post([this, text] { OnRefused(text); });
          post([this] { OnWorkerEnded(false); });
          return;
        }
      }
      post([this, plan = job.plan, skipped] { OnPlanUpdated(plan, skipped); });
    }

    PlanRunOptions run;
    run.verifyWait = job.verifyWait;
    run.cancel = &cancel_;
    run.abandonOnCancel = true;
    RunAddressPlan(search, job.plan, run, [&](const PlanResult& result) {
      if (result.step != PlanStep::kNotFound && result.step != PlanStep::kCancelled) sent = true;
      post([this, result] { OnDeviceDone(result); });
    });
  }  // captures closed before the window takes its own up again
  post([this, sent] { OnWorkerEnded(sent); });
}

void CDlgBatchAddress::Post(std::function<void()> call) {
  bool wake = false;
  {
    std::lock_guard lock(callsMutex_);
    wake = calls_.empty();
    calls_.push_back(std::move(call));
  }
  if (wake) QMetaObject::invokeMethod(this, "TakeCalls", Qt::QueuedConnection);
}

void CDlgBatchAddress::TakeCalls() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(callsMutex_);
    calls.swap(calls_);
  }
  for (auto& call : calls) call();
}

void CDlgBatchAddress::OnPlanUpdated(const AddressPlan& plan,
                                     const std::vector<uint32_t>& skipped) {
  plan_ = plan;
  for (int i = 0; i < planView_->topLevelItemCount(); ++i) {
    const PlannedDevice& device = plan_->devices[static_cast<size_t>(i)];
    if (device.found) planView_->topLevelItem(i)->setText(kNewAddress, Address(device.newAddress));
  }
  QStringList addresses;
  for (uint32_t address : skipped) addresses << Address(address);
  ShowMessage(addresses.isEmpty()
                  ? Text("计划中的地址都没有被占用。正在发送并确认…")
                  : Text("已跳过被占用的地址：%1。正在发送并确认…").arg(addresses.join(Text("，"))),
              false);
}

void CDlgBatchAddress::OnRefused(const QString& text) {
  refused_ = true;
  ShowMessage(text, true);
}

void CDlgBatchAddress::OnDeviceDone(const PlanResult& result) {
  results_.push_back(result);
  if (result.index < static_cast<size_t>(planView_->topLevelItemCount())) {
    QTreeWidgetItem* item = planView_->topLevelItem(static_cast<int>(result.index));
    item->setText(kResult, PlanResultText(result));
    item->setToolTip(kResult, PlanResultText(result));
    QColor colour =
        result.step == PlanStep::kVerified ? QColor(214, 245, 214) : QColor(255, 232, 186);
    for (int c = 0; c < kColumns; ++c) item->setBackground(c, colour);
  }
  if (result.step != PlanStep::kNotFound) progress_->setValue(progress_->value() + 1);
  if (services_.deviceDone && plan_ && result.index < plan_->devices.size())
    services_.deviceDone(plan_->devices[result.index], result);
}

void CDlgBatchAddress::OnWorkerEnded(bool sent) {
  if (worker_.joinable()) worker_.join();
  if (paused_ && services_.resumeCapture) services_.resumeCapture();
  paused_ = false;
  if (sent || !results_.empty()) {
    int verified = 0, unverified = 0, missing = 0;
    for (const PlanResult& r : results_) {
      if (r.step == PlanStep::kVerified) {
        ++verified;
      } else if (r.step == PlanStep::kNotFound ||
                 (r.step == PlanStep::kNotVerified && !r.verification.answered)) {
        ++missing;
      } else {
        ++unverified;
      }
    }
    ShowMessage(Text("完成：已确认 %1 台，未确认 %2 台，未找到 %3 台。")
                    .arg(verified)
                    .arg(unverified)
                    .arg(missing),
                unverified + missing > 0);
  } else if (refused_) {
    // Nothing was sent: the fields may be changed and the run started again.
    for (QWidget* input : std::initializer_list<QWidget*>{from_, mask_, gateway_, dns_, skipInUse_})
      input->setEnabled(true);
  } else {
    ShowMessage(Text("已取消，未发送任何请求。"), false);
  }
  close_->setEnabled(true);
  emit RunFinished();
  if (closeRequested_) done(QDialog::Rejected);
}

bool CDlgBatchAddress::MayClose() {
  if (!Running()) return true;
  cancel_.store(true);
  closeRequested_ = true;
  close_->setEnabled(false);
  ShowMessage(Text("正在停止…"), false);
  return false;
}

// The close box and Esc both come here (QDialog's close event rejects).
void CDlgBatchAddress::reject() {
  if (MayClose()) QDialog::reject();
}

}  // namespace brenlow
