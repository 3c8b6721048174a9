#include "app/dlg_batch_address.h"

#include <QBrush>
#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "platform/text/csv.h"
#include "platform/text/fixed_text.h"
#include "platform/text/gbk.h"

namespace brenlow {

namespace {

QString Text(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// The adapter's name, or its index when the table has no such adapter.
QString AdapterText(LineSearch& search, int32_t adapter) {
  return adapter >= 0 && adapter < search.Adapters().count
             ? QString::fromStdString(AdapterName(search.Adapters().adapters[adapter]))
             : QString::number(adapter);
}

// Takes what the worker sends and says nothing: a run's failures are shown
// in the dialog, never as a box from the worker thread.
class SilentMessenger : public Messenger {
 public:
  void Inform(std::string_view) override {}
  bool Ask(std::string_view, std::string_view) override { return false; }
};

}  // namespace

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
  // Every column may be widened, and the result column grows to its
  // longest text, so no result is cut (the whole text is its tooltip too).
  planView_->header()->setStretchLastSection(false);
  planView_->header()->setSectionResizeMode(QHeaderView::Interactive);
  planView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  planView_->setColumnWidth(kMac, 150);
  planView_->setColumnWidth(kOldAddress, 120);
  planView_->setColumnWidth(kNewAddress, 120);
  planView_->setColumnWidth(kResult, 160);

  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("message"));
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setFormat(Text("%v / %m 台"));
  // Empty and still until a run starts (a range of 0 to 0 would animate).
  progress_->setRange(0, 1);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  skipped_ = new QLabel(this);
  skipped_->setObjectName(QStringLiteral("skipped"));
  skipped_->setWordWrap(true);
  skipped_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  skipped_->setVisible(false);

  start_ = new QPushButton(Text("开始"), this);
  start_->setObjectName(QStringLiteral("start"));
  start_->setAutoDefault(false);
  retry_ = new QPushButton(Text("重试失败项"), this);
  retry_->setObjectName(QStringLiteral("retry"));
  retry_->setToolTip(Text("按同一计划，只给未确认和失败的设备再发送一次"));
  retry_->setAutoDefault(false);
  retry_->setEnabled(false);
  export_ = new QPushButton(Text("导出结果"), this);
  export_->setObjectName(QStringLiteral("exportResults"));
  export_->setAutoDefault(false);
  export_->setEnabled(false);
  close_ = new QPushButton(Text("关闭"), this);
  close_->setObjectName(QStringLiteral("close"));
  close_->setAutoDefault(false);
  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(retry_, &QPushButton::clicked, this, [this] { OnRetry(); });
  connect(export_, &QPushButton::clicked, this, [this] { OnExport(); });
  connect(close_, &QPushButton::clicked, this, [this] { close(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(progress_, 1);
  buttons->addWidget(start_);
  buttons->addWidget(retry_);
  buttons->addWidget(export_);
  buttons->addWidget(close_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  heading_ = new QLabel(Text("计划（发送前预览）"), this);
  heading_->setObjectName(QStringLiteral("heading"));
  layout->addWidget(heading_);
  layout->addWidget(planView_, 1);
  layout->addWidget(skipped_);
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
  outcomes_.clear();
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
  ShowSkipped();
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
                  .arg(AddressText(low), AddressText(high)),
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
      item->setText(kNewAddress,
                    device.found ? AddressText(device.newAddress) : QStringLiteral("-"));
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
  progress_->setRange(0, 1);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  progress_->setStyleSheet(QString());
}

void CDlgBatchAddress::ShowSkipped() {
  if (!plan_) {
    skipped_->setVisible(false);
    return;
  }
  const std::vector<SkippedAddress> skipped =
      SkippedAddresses(services_.devices, request_, services_.pcAddresses, *plan_);
  skipped_->setVisible(!skipped.empty());
  skipped_->setText(Text("跳过的地址：%1").arg(SkippedText(skipped)));
  skipped_->setToolTip(SkippedDetail(skipped));
}

std::vector<size_t> CDlgBatchAddress::FailedRows() const {
  std::vector<size_t> rows;
  if (!plan_) return rows;
  for (size_t row = 0; row < outcomes_.size() && row < plan_->devices.size(); ++row) {
    if (plan_->devices[row].found && outcomes_[row] &&
        outcomes_[row]->step != PlanStep::kVerified && outcomes_[row]->step != PlanStep::kSent)
      rows.push_back(row);
  }
  return rows;
}

bool CDlgBatchAddress::ExportResults(const QString& path, QString* error) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  std::string text;
  auto line = [&text](const QStringList& cells) {
    for (qsizetype c = 0; c < cells.size(); ++c) {
      if (c > 0) text += ',';
      text += CsvField(cells[c].toStdString());
    }
    text += "\r\n";
  };
  QStringList headings;
  for (int c = 0; c < kColumns; ++c) headings << planView_->headerItem()->text(c);
  line(headings);
  for (int row = 0; row < planView_->topLevelItemCount(); ++row) {
    QStringList cells;
    for (int c = 0; c < kColumns; ++c) cells << planView_->topLevelItem(row)->text(c);
    line(cells);
  }
  // The byte order mark tells spreadsheet programs the file is UTF-8.
  file.write("\xEF\xBB\xBF");
  file.write(text.data(), static_cast<qint64>(text.size()));
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

void CDlgBatchAddress::OnExport() {
  const QString path =
      services_.chooseExportFile
          ? services_.chooseExportFile(this)
          : QFileDialog::getSaveFileName(this, Text("导出结果"), Text("批量设置结果.csv"),
                                         Text("CSV 文件 (*.csv)"));
  if (path.isEmpty()) return;
  QString error;
  if (!ExportResults(path, &error)) {
    ShowMessage(Text("导出失败：%1").arg(error), true);
    return;
  }
  ShowMessage(Text("已导出到 %1").arg(path), false);
}

void CDlgBatchAddress::OnRetry() {
  if (Running() || !plan_) return;
  const std::vector<size_t> rows = FailedRows();
  if (rows.empty()) return;
  StartRun(rows, false);
}

void CDlgBatchAddress::OnStart() {
  if (Running() || !plan_) return;
  std::vector<size_t> rows(plan_->devices.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  outcomes_.assign(plan_->devices.size(), std::nullopt);
  StartRun(rows, skipInUse_->isChecked());
}

void CDlgBatchAddress::StartRun(const std::vector<size_t>& rows, bool probeInUse) {
  results_.clear();
  refused_ = false;
  cancel_.store(false);
  for (QWidget* input : std::initializer_list<QWidget*>{from_, mask_, gateway_, dns_, skipInUse_})
    input->setEnabled(false);
  start_->setEnabled(false);
  retry_->setEnabled(false);
  export_->setEnabled(false);
  // The run's plan: the whole plan, or the same devices with the same
  // addresses for a retry.
  AddressPlan runPlan;
  runRows_ = rows;
  int sending = 0;
  for (size_t row : rows) {
    const PlannedDevice& device = plan_->devices[row];
    runPlan.devices.push_back(device);
    if (!device.found) continue;
    ++sending;
    QTreeWidgetItem* item = planView_->topLevelItem(static_cast<int>(row));
    item->setText(kResult, Text("等待"));
    item->setToolTip(kResult, QString());
    for (int c = 0; c < kColumns; ++c) item->setBackground(c, QBrush());
  }
  heading_->setText(Text("结果"));
  progress_->setStyleSheet(QString());
  progress_->setRange(0, std::max(1, sending));
  progress_->setValue(0);
  progress_->setFormat(Text("%v / %m 台"));
  progress_->setTextVisible(true);
  ShowMessage(probeInUse ? Text("正在探测已占用的地址…") : Text("正在发送并确认…"), false);
  if (services_.pauseCapture) services_.pauseCapture();
  paused_ = true;
  Job job{std::move(runPlan),    request_,   services_.devices,
          services_.pcAddresses, probeInUse, services_.verifyWait,
          services_.arpWait};
  worker_ = std::thread([this, job = std::move(job)]() mutable { Work(std::move(job)); });
}

void CDlgBatchAddress::Work(Job job) {
  auto post = [this](std::function<void()> call) { calls_.Post(std::move(call)); };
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
      const QString name = AdapterText(search, adapter);
      post([this, name] { OnRefused(Text("无法打开网卡 %1，未发送任何请求。").arg(name)); });
      post([this] { OnWorkerEnded(false); });
      return;
    }

    if (job.skipInUse) {
      // Probe the planned addresses per adapter, exclude those that answered
      // and plan again, until none answers.
      std::vector<uint32_t> skipped;
      const InUseSkipOutcome skip = SkipAddressesInUse(
          search, job.devices, job.request, job.pcAddresses, job.plan, job.arpWait, &cancel_,
          [&skipped](uint32_t address, int32_t) { skipped.push_back(address); });
      switch (skip.step) {
        case InUseSkipOutcome::Step::kPlanned:
          break;
        case InUseSkipOutcome::Step::kCancelled:
          post([this] { OnWorkerEnded(false); });
          return;
        case InUseSkipOutcome::Step::kRefused: {
          const QString text = PlanErrorText(skip.error);
          post([this, text] { OnRefused(text); });
          post([this] { OnWorkerEnded(false); });
          return;
        }
        case InUseSkipOutcome::Step::kProbeFailed: {
          const QString name = AdapterText(search, skip.adapter);
          post([this, name] {
            OnRefused(Text("无法打开网卡 %1 探测已占用的地址，未发送任何请求。").arg(name));
          });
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

void CDlgBatchAddress::OnPlanUpdated(const AddressPlan& plan,
                                     const std::vector<uint32_t>& skipped) {
  // Only a whole run probes, so the run's plan is the dialog's plan.
  plan_ = plan;
  request_.exclude.insert(skipped.begin(), skipped.end());
  ShowSkipped();
  for (int i = 0; i < planView_->topLevelItemCount(); ++i) {
    const PlannedDevice& device = plan_->devices[static_cast<size_t>(i)];
    if (device.found)
      planView_->topLevelItem(i)->setText(kNewAddress, AddressText(device.newAddress));
  }
  QStringList addresses;
  for (uint32_t address : skipped) addresses << AddressText(address);
  ShowMessage(addresses.isEmpty()
                  ? Text("计划中的地址都没有被占用。正在发送并确认…")
                  : Text("已跳过被占用的地址：%1。正在发送并确认…").arg(addresses.join(Text("，"))),
              false);
}

void CDlgBatchAddress::OnRefused(const QString& text) {
  refused_ = true;
  ShowMessage(text, true);
}

void CDlgBatchAddress::OnDeviceDone(const PlanResult& runResult) {
  if (runResult.index >= runRows_.size()) return;
  PlanResult result = runResult;
  result.index = runRows_[runResult.index];  // the plan row, also in a retry
  results_.push_back(result);
  if (result.index < outcomes_.size()) outcomes_[result.index] = result;
  if (result.index < static_cast<size_t>(planView_->topLevelItemCount())) {
    QTreeWidgetItem* item = planView_->topLevelItem(static_cast<int>(result.index));
    item->setText(kResult, PlanResultText(result));
    item->setToolTip(kResult, PlanResultText(result));
    QColor colour =
        result.step == PlanStep::kVerified ? QColor(0xC8, 0xEE, 0xC8) : QColor(0xFF, 0xB3, 0xB3);
    for (int c = 0; c < kColumns; ++c) item->setBackground(c, colour);
    planView_->resizeColumnToContents(kResult);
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
    // Counted over every device's latest outcome, so a retry's summary
    // covers the whole plan.
    int verified = 0, unverified = 0, missing = 0;
    for (const std::optional<PlanResult>& outcome : outcomes_) {
      if (!outcome) continue;
      const PlanResult& r = *outcome;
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
    // The bar: the confirmed share in green, the rest in red.
    const int failed = unverified + missing;
    progress_->setRange(0, std::max(1, verified + failed));
    progress_->setValue(verified);
    progress_->setFormat(failed > 0 ? Text("已确认 %1 台，失败 %2 台").arg(verified).arg(failed)
                                    : Text("已确认 %1 台").arg(verified));
    progress_->setStyleSheet(
        failed > 0 ? QStringLiteral("QProgressBar { background-color: #ffb3b3; }"
                                    " QProgressBar::chunk { background-color: #4caf50; }")
                   : QStringLiteral("QProgressBar::chunk { background-color: #4caf50; }"));
    retry_->setEnabled(!FailedRows().empty());
    export_->setEnabled(true);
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
