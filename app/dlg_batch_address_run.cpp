// CDlgBatchAddress's run: starting it on the worker thread, the worker
// itself (the line search, the in-use probes, the sends and their
// verification), and the outcomes it hands back to the dialog, with the
// closing of a dialog whose run is still going.
#include <QBrush>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <set>

#include "app/dlg_batch_address.h"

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
  if (services_.runStarted) services_.runStarted();
  started_ = true;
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
    options.session = services_.searchSession;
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
        case InUseSkipOutcome::Step::kProbeFailed:
        case InUseSkipOutcome::Step::kResumeFailed: {
          const QString text = Text(skip.step == InUseSkipOutcome::Step::kProbeFailed
                                        ? "无法打开网卡 %1 探测已占用的地址，未发送任何请求。"
                                        : "探测已占用的地址后无法重新打开网卡 %1，未发送任何请求。")
                                   .arg(AdapterText(search, skip.adapter));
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
  if (started_ && services_.runEnded) services_.runEnded();
  started_ = false;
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
