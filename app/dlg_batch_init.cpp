#include "app/dlg_batch_init.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "appsettings/credential_settings.h"
#include "ledger/run_identity.h"
#include "platform/text/csv.h"
#include "platform/text/fixed_text.h"
#include "provisioning/camera_type.h"

namespace brenlow {

namespace {

QString Text(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Operator messages of the worker's search: the dialog shows the run's
// failures itself, never a box from the worker thread.
class SilentMessenger : public Messenger {
 public:
  void Inform(std::string_view) override {}
  // A question from the search is answered no at once, so the worker cannot hang waiting for an
  // operator.
  bool Ask(std::string_view, std::string_view) override { return false; }
};

// Looks the step up in a short table. A step without an entry is shown under its own identifier,
// so a step added elsewhere still appears in the preview and results.
QString StepName(std::string_view step) {
  namespace s = provision_step;
  static const std::pair<std::string_view, const char*> kNames[] = {
      {s::kSearch, "搜索"},
      {s::kRecord, "生产记录"},
      {s::kAddress, "IP地址"},
      {s::kLogin, "登录"},
      {s::kModel, "型号"},
      {s::kSerial, "序列号"},
      {s::kMac, "MAC"},
      {s::kClock, "校时"},
      {s::kCameraType, "摄像机类型"},
      {s::kBadPixels, "坏点校正"},
      {s::kReboot, "重新启动"},
      {s::kComeBack, "回连检查"},
  };
  for (const auto& [name, chinese] : kNames) {
    if (name == step) return Text(chinese);
  }
  return QString::fromStdString(std::string(step));
}

// Joins the names in the unit's step order, for example "序列号、校时"; a unit with no steps gives an
// empty cell.
QString StepsText(const ProvisionUnit& unit) {
  QStringList names;
  for (std::string_view step : unit.steps) names << StepName(step);
  return names.join(Text("、"));
}

}  // namespace

// Reads the settings here, on the caller's thread, and leaves the ledger closed: the services
// carry just a function that opens it later on the worker.
BatchInitServices BatchInitFromWindow(PacketLibrary& library, std::vector<LineDevice> devices,
                                      Credentials credentials,
                                      const std::string& executableDirectory) {
  BatchInitServices services{library, std::move(devices)};
  services.session.credentials = std::move(credentials);
  services.session.macFiles = MacCounterFiles::ForExecutableDirectory(executableDirectory);
  std::unique_ptr<QSettings> settings = OpenApplicationSettings();
  // A key that is not set comes back as an empty string, which is how the station falls back to
  // the host name below.
  auto value = [&settings](std::string_view key) {
    return settings->value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())))
        .toString()
        .toStdString();
  };
  const std::string location = ConfiguredLedger(value(kLedgerSettingKey));
  const std::string station = value(kStationSettingKey);
  services.context =
      RunContext{station.empty() ? HostName() : station, OperatorName(), ProgramVersion(), {}};
  // The location is captured by value because the settings object is gone by the time the worker
  // calls this.
  services.openLedger = [location](std::string& error) -> std::unique_ptr<Ledger> {
    std::optional<LedgerLocation> parsed = ParseLedgerLocation(location, error);
    if (!parsed) return nullptr;
    std::unique_ptr<Ledger> ledger = OpenLedger(*parsed, error);
    // The reason ends up in the dialog's message line, so the location in it is redacted first.
    if (!ledger) error = RedactLocation(error);
    return ledger;
  };
  return services;
}

// Finished and skipped units return straight from the switch; a failure drops out of it to have
// its step and message put together. A search failure with "not found" becomes "失败：搜索：未找到设备".
QString UnitResultText(const UnitOutcome& outcome) {
  switch (outcome.result) {
    case UnitResult::kDone:
      return Text("完成");
    case UnitResult::kSkipped:
      return Text("已完成，跳过");
    case UnitResult::kFailed:
      break;
  }
  QString message = QString::fromStdString(outcome.message);
  if (outcome.step == provision_step::kSearch && outcome.message == "not found") {
    message = Text("未找到设备");
  }
  // Both texts go in through one arg call, so a "%1" inside a device's message is not taken for a
  // placeholder.
  return Text("失败：%1：%2").arg(StepName(outcome.step), message);
}

CDlgBatchInit::CDlgBatchInit(BatchInitServices services, QWidget* parent)
    : QDialog(parent), services_(std::move(services)) {
  setWindowTitle(Text("批量初始化"));
  CreateControls();
  // Fills the first preview from the default ticks, so it has to follow CreateControls.
  Rebuild();
}

// Blocks until the worker has ended, since the worker uses this object's members and a std::thread
// may not be destroyed while joinable. If OnWorkerEnded has not run by then, started_ is still set
// and runEnded is called here, which keeps it paired with runStarted.
CDlgBatchInit::~CDlgBatchInit() {
  cancel_.store(true);
  if (worker_.joinable()) worker_.join();
  if (started_ && services_.runEnded) services_.runEnded();
}

// Signals that lead to Rebuild are connected after the starting values are set. Rebuild uses
// nearly all the controls, so a signal during construction would reach pointers that are still
// null.
void CDlgBatchInit::CreateControls() {
  auto check = [this](const char* caption, const char* name, bool on) {
    auto* box = new QCheckBox(Text(caption), this);
    box->setObjectName(QString::fromLatin1(name));
    box->setChecked(on);
    connect(box, &QCheckBox::toggled, this, [this] { Rebuild(); });
    return box;
  };
  model_ = check("型号", "stepModel", false);
  serial_ = check("序列号", "stepSerial", true);
  mac_ = check("MAC 自动", "stepMac", true);
  clock_ = check("校时", "stepClock", true);
  cameraType_ = check("摄像机类型", "stepCameraType", false);
  badPixels_ = check("坏点校正", "stepBadPixels", false);
  reboot_ = check("重新启动", "stepReboot", true);

  modelText_ = new QLineEdit(this);
  modelText_->setObjectName(QStringLiteral("model"));
  connect(modelText_, &QLineEdit::textChanged, this, [this] {
    // Typed letters become capitals, as in the initialisation dialog.
    const QString upper = modelText_->text().toUpper();
    // Setting the text fires this handler again from within; the second pass finds the text
    // already in capitals and so the recursion ends there.
    if (upper != modelText_->text()) modelText_->setText(upper);
    Rebuild();
  });
  cameraTypeCombo_ = new QComboBox(this);
  cameraTypeCombo_->setObjectName(QStringLiteral("cameraType"));
  // Items are added in table order, because Settings passes on the selected index and not the
  // name.
  for (const CameraTypeRow& row : kCameraTypes) {
    cameraTypeCombo_->addItem(
        QString::fromUtf8(row.name.data(), static_cast<int>(row.name.size())));
  }
  serialSource_ = new QComboBox(this);
  serialSource_->setObjectName(QStringLiteral("serialSource"));
  // The order of these two entries matters: Settings takes index 1 to mean the plan file.
  serialSource_->addItem(Text("由MAC地址生成（SN+MAC）"));
  serialSource_->addItem(Text("计划文件"));
  planPath_ = new QLineEdit(this);
  planPath_->setObjectName(QStringLiteral("planFile"));
  planPath_->setPlaceholderText(Text("计划文件（CSV：mac,serial,model,cameraType,ip）"));
  auto* browse = new QPushButton(Text("浏览…"), this);
  browse->setObjectName(QStringLiteral("browsePlan"));
  connect(browse, &QPushButton::clicked, this, [this] {
    QString path =
        QFileDialog::getOpenFileName(this, Text("选择计划文件"), {}, Text("CSV (*.csv)"));
    if (!path.isEmpty()) planPath_->setText(path);
  });
  // Connected after the items above were added, as adding the first item to an empty combo box
  // changes its current index.
  connect(serialSource_, &QComboBox::currentIndexChanged, this, [this] { Rebuild(); });
  connect(planPath_, &QLineEdit::textChanged, this, [this] { Rebuild(); });
  connect(cameraTypeCombo_, &QComboBox::currentIndexChanged, this, [this] { Rebuild(); });

  preview_ = new QTreeWidget(this);
  preview_->setObjectName(QStringLiteral("preview"));
  preview_->setRootIsDecorated(false);
  preview_->setColumnCount(kColumns);
  preview_->setHeaderLabels(
      {Text("MAC地址"), Text("IP地址"), Text("序列号"), Text("步骤"), Text("结果")});
  preview_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("message"));
  message_->setWordWrap(true);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setValue(0);
  start_ = new QPushButton(Text("开始"), this);
  start_->setObjectName(QStringLiteral("start"));
  export_ = new QPushButton(Text("导出CSV…"), this);
  export_->setObjectName(QStringLiteral("export"));
  export_->setEnabled(false);
  close_ = new QPushButton(Text("关闭"), this);
  close_->setObjectName(QStringLiteral("close"));
  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(export_, &QPushButton::clicked, this, [this] { OnExport(); });
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });

  auto* steps = new QGridLayout;
  steps->addWidget(model_, 0, 0);
  steps->addWidget(modelText_, 0, 1, 1, 3);
  steps->addWidget(serial_, 1, 0);
  steps->addWidget(serialSource_, 1, 1);
  steps->addWidget(planPath_, 1, 2);
  steps->addWidget(browse, 1, 3);
  steps->addWidget(cameraType_, 2, 0);
  steps->addWidget(cameraTypeCombo_, 2, 1);
  auto* flags = new QHBoxLayout;
  for (QCheckBox* box : {mac_, clock_, badPixels_, reboot_}) flags->addWidget(box);
  flags->addStretch();
  steps->addLayout(flags, 3, 0, 1, 4);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(progress_, 1);
  buttons->addWidget(start_);
  buttons->addWidget(export_);
  buttons->addWidget(close_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(steps);
  layout->addWidget(preview_, 1);
  layout->addWidget(message_);
  layout->addLayout(buttons);
  resize(760, 420);
}

void CDlgBatchInit::ShowMessage(const QString& text, bool error) {
  message_->setText(text);
  // An empty style sheet brings back the normal text colour after an error.
  message_->setStyleSheet(error ? QStringLiteral("color: #b00020") : QString());
}

// Starts from default settings and no plan, so nothing is left over from an earlier call. It also
// has effects on the dialog: it enables or disables the plan path and shows the reason when it
// returns false.
bool CDlgBatchInit::Settings(ProvisionSettings& settings, std::optional<ProvisionPlan>& plan) {
  settings = ProvisionSettings{};
  plan.reset();
  settings.jobs = services_.jobs;
  settings.comeBack = services_.comeBack;
  if (model_->isChecked()) {
    ModelRequest request;
    const std::string text = modelText_->text().toStdString();
    // The request is built just to check that the text can be encoded; the settings keep the text
    // itself.
    if (text.empty() || !BuildModelRequest(text, request)) {
      ShowMessage(Text("请填写型号（GBK 不超过 63 字节）。"), true);
      return false;
    }
    settings.model = text;
  }
  if (cameraType_->isChecked()) settings.cameraType = cameraTypeCombo_->currentIndex();
  settings.mac = mac_->isChecked() ? MacMode::kAuto : MacMode::kKeep;
  settings.clock = clock_->isChecked() ? ClockMode::kLocal : ClockMode::kNone;
  settings.badPixels = badPixels_->isChecked();
  settings.reboot = reboot_->isChecked();
  const bool fromPlan = serialSource_->currentIndex() == 1;
  planPath_->setEnabled(fromPlan);
  // With the serial number unticked neither branch runs and the default source stays in place.
  if (serial_->isChecked() && !fromPlan) settings.serial = SerialSource::kFromMac;
  if (serial_->isChecked() && fromPlan) {
    // The file is read afresh on each call, so OnStart works with its contents at that moment.
    QFile file(planPath_->text());
    if (planPath_->text().isEmpty() || !file.open(QIODevice::ReadOnly)) {
      ShowMessage(Text("请选择计划文件。"), true);
      return false;
    }
    const QByteArray text = file.readAll();
    PlanError error;
    plan.emplace();
    if (!ParseProvisionPlan(std::string_view(text.constData(), static_cast<size_t>(text.size())),
                            *plan, error)) {
      ShowMessage(Text("计划文件第 %1 行有误：%2")
                      .arg(error.line)
                      .arg(QString::fromStdString(error.reason)),
                  true);
      // Drops the rows parsed before the faulty line, so a caller that gets false holds no partial
      // plan.
      plan.reset();
      return false;
    }
    settings.serial = SerialSource::kPlan;
  }
  return true;
}

// Leaves everything alone during a run, because the outcomes still to come are matched to the
// preview by row number. Otherwise the old preview is cleared first, so invalid settings leave an
// empty list and a disabled start button.
void CDlgBatchInit::Rebuild() {
  if (Running()) return;
  ProvisionSettings settings;
  std::optional<ProvisionPlan> plan;
  preview_->clear();
  units_.clear();
  const bool ok = Settings(settings, plan);
  start_->setEnabled(ok);
  if (!ok) return;
  // Planned against an empty history, so the preview does not take account of work the ledger
  // already records; Work plans again with the real history.
  units_ = PlanUnits(plan, services_.devices, settings, ProvisionHistory{});
  for (const ProvisionUnit& unit : units_) {
    auto* item = new QTreeWidgetItem(preview_);
    item->setText(kMac, QString::fromStdString(FormatMac(unit.mac)));
    // A plan row may name a camera that is not among the selected devices; it stays listed, marked
    // as not selected.
    item->setText(kAddress, unit.found ? QString::fromStdString(
                                             ReadText(unit.device.entry.netParams.ipAddress))
                                       : Text("未选中"));
    item->setText(kSerial, QString::fromStdString(unit.serial));
    item->setText(kSteps, StepsText(unit));
  }
  // Valid settings are not enough: with no units there is nothing to start.
  start_->setEnabled(!units_.empty());
  ShowMessage(units_.empty() ? Text("选中的设备中没有IP摄像机。")
                             : Text("共 %1 台，按“开始”执行。").arg(units_.size()),
              false);
}

// Reads the controls again instead of keeping Rebuild's settings, then locks them for the run. The
// close button stays enabled so that the run can be stopped.
void CDlgBatchInit::OnStart() {
  if (Running()) return;
  ProvisionSettings settings;
  std::optional<ProvisionPlan> plan;
  if (!Settings(settings, plan) || units_.empty()) return;
  results_.clear();
  cancel_.store(false);
  // A provisional range from the preview; Work sets it again once it has planned the units, whose
  // number may differ.
  progress_->setRange(0, static_cast<int>(units_.size()));
  progress_->setValue(0);
  for (int i = 0; i < preview_->topLevelItemCount(); ++i) {
    preview_->topLevelItem(i)->setText(kResult, QString());
  }
  for (QWidget* w : std::initializer_list<QWidget*>{start_, export_, model_, serial_, mac_, clock_,
                                                    cameraType_, badPixels_, reboot_, modelText_,
                                                    cameraTypeCombo_, serialSource_, planPath_}) {
    w->setEnabled(false);
  }
  ShowMessage(Text("正在执行…"), false);
  // Called before the thread starts, so whatever the window does to make way for the run is done
  // before the worker opens an adapter.
  if (services_.runStarted) services_.runStarted();
  started_ = true;
  // The worker gets copies, because units_ is replaced on the UI thread while the run is going.
  worker_ = std::thread([this, settings, plan, units = units_] { Work(settings, plan, units); });
}

void CDlgBatchInit::Work(ProvisionSettings settings, std::optional<ProvisionPlan> plan,
                         std::vector<ProvisionUnit> previewUnits) {
  SilentMessenger messenger;
  LineSearch::Options options;
  options.legacyGatewayLookup = false;
  options.credentials = services_.session.credentials;
  options.timeouts = services_.session.timeouts;
  options.session = services_.searchSession;
  LineSearch search(services_.library, messenger, options);
  std::set<int32_t> adapters;
  LineExpectation expect;
  for (const LineDevice& device : services_.devices) {
    if (device.adapter >= 0) adapters.insert(device.adapter);
    expect.macs.push_back(MacKeyOf(device.entry.macAddress));
  }
  for (int32_t adapter : adapters) search.Open(adapter);
  if (search.OpenAdapters().empty()) {
    calls_.Post([this] { OnWorkerEnded(Text("打开网络设备失败")); });
    return;
  }
  std::string error;
  std::unique_ptr<Ledger> ledger = services_.openLedger ? services_.openLedger(error) : nullptr;
  if (!ledger) {
    calls_.Post([this, error] {
      OnWorkerEnded(
          Text("无法打开生产记录，未发送任何命令：%1").arg(QString::fromStdString(error)));
    });
    return;
  }
  std::optional<std::vector<RunRecord>> records = ledger->Records(RecordFilter{}, error);
  if (!records) {
    calls_.Post([this, error] {
      OnWorkerEnded(
          Text("无法读取生产记录，未发送任何命令：%1").arg(QString::fromStdString(error)));
    });
    return;
  }
  search.Run(LineProtocol::kCurrent, services_.searchWait, expect);
  // Only the selected devices (or, resumed, the addresses they were given).
  std::vector<LineDevice> found = search.Devices();
  ProvisionHistory history(*records);
  if (!plan) {
    // The units of the preview, by the MAC each had when it was selected; a
    // unit done before may answer with the address it was given since.
    plan.emplace();
    for (const ProvisionUnit& unit : previewUnits) {
      ProvisionPlanRow row;
      std::copy(std::begin(unit.mac), std::end(unit.mac), row.mac);
      plan->rows.push_back(row);
    }
  }
  std::vector<ProvisionUnit> units = PlanUnits(plan, found, settings, history);
  calls_.Post([this, units] {
    units_ = units;
    preview_->clear();
    for (const ProvisionUnit& unit : units_) {
      auto* item = new QTreeWidgetItem(preview_);
      item->setText(kMac, QString::fromStdString(FormatMac(unit.mac)));
      item->setText(kAddress, unit.found ? QString::fromStdString(
                                               ReadText(unit.device.entry.netParams.ipAddress))
                                         : QString());
      item->setText(kSerial, QString::fromStdString(unit.serial));
      item->setText(kSteps, StepsText(unit));
    }
    progress_->setRange(0, static_cast<int>(units_.size()));
  });

  ProvisionEnvironment environment{search, ledger.get(), std::string(), services_.context,
                                   services_.session};
  environment.session.recorder = nullptr;
  environment.now = services_.session.now;
  ProvisionRun run(std::move(environment), settings);
  run.Run(
      units,
      [this](const UnitOutcome& outcome) { calls_.Post([this, outcome] { OnUnitDone(outcome); }); },
      &cancel_);
  calls_.Post([this] { OnWorkerEnded(QString()); });
}

// Outcomes come in the order units finish, so the row is taken from the index and the progress
// from the number received. If the third unit ends first, row 2 is filled and the bar stands at 1.
void CDlgBatchInit::OnUnitDone(const UnitOutcome& outcome) {
  results_.push_back(outcome);
  if (QTreeWidgetItem* item = preview_->topLevelItem(static_cast<int>(outcome.index))) {
    item->setText(kResult, UnitResultText(outcome));
    // The address may have changed during provisioning; an outcome without one leaves the cell as
    // it was.
    if (!outcome.ip.empty()) item->setText(kAddress, QString::fromStdString(outcome.ip));
  }
  progress_->setValue(static_cast<int>(results_.size()));
}

// Joins first, which makes Running() false before the controls are enabled or the dialog closes.
// Posting this call is the worker's last act, so the wait is just for its locals to be destroyed.
void CDlgBatchInit::OnWorkerEnded(const QString& message) {
  if (worker_.joinable()) worker_.join();
  if (started_ && services_.runEnded) services_.runEnded();
  started_ = false;
  size_t done = 0, failed = 0, skipped = 0;
  for (const UnitOutcome& outcome : results_) {
    if (outcome.result == UnitResult::kDone) ++done;
    if (outcome.result == UnitResult::kFailed) ++failed;
    if (outcome.result == UnitResult::kSkipped) ++skipped;
  }
  if (!message.isEmpty()) {
    ShowMessage(message, true);
  } else {
    // Relies on at most one outcome per unit, as the subtraction is unsigned. With 10 units and 7
    // outcomes, 3 are reported as not begun.
    const size_t notBegun = units_.size() - results_.size();
    QString text = Text("完成 %1 台，失败 %2 台，跳过 %3 台").arg(done).arg(failed).arg(skipped);
    if (notBegun > 0) text += Text("，未开始 %1 台（已取消）").arg(notBegun);
    ShowMessage(text, failed > 0);
  }
  // Includes close_, which reject() disables while it waits for the run; export_ is left out
  // because it depends on there being results.
  for (QWidget* w : std::initializer_list<QWidget*>{
           start_, model_, serial_, mac_, clock_, cameraType_, badPixels_, reboot_, modelText_,
           cameraTypeCombo_, serialSource_, planPath_, close_}) {
    w->setEnabled(true);
  }
  export_->setEnabled(!results_.empty());
  emit RunFinished();
  // Carries out the close that reject() put off, after listeners have had RunFinished.
  if (closeRequested_) QDialog::reject();
}

// Writes the cells as shown rather than results_, so units without an outcome are included with an
// empty result. The header's names must keep the order of the Column enum.
bool CDlgBatchInit::ExportCsv(const QString& path) const {
  // Binary mode keeps the explicit "\r\n" from being expanded again on Windows.
  std::ofstream file(path.toStdString(), std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file << "mac,ip,serial,steps,result\r\n";
  for (int i = 0; i < preview_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = preview_->topLevelItem(i);
    for (int column = 0; column < kColumns; ++column) {
      std::string text = item->text(column).toStdString();
      // A field a spreadsheet would take for a formula is quoted as text.
      if (!text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos) {
        // A cell reading "-5" is written as "'-5"; the mark goes in before CsvField so that it
        // lies inside any quoting.
        text.insert(text.begin(), '\'');
      }
      file << (column ? "," : "") << CsvField(text);
    }
    file << "\r\n";
  }
  // Pushes buffered data out now, so that a write error such as a full disk shows in the returned
  // state.
  file.flush();
  return static_cast<bool>(file);
}

void CDlgBatchInit::OnExport() {
  const QString path = QFileDialog::getSaveFileName(this, Text("导出CSV"), Text("批量初始化.csv"),
                                                    Text("CSV (*.csv)"));
  // An empty path means the operator cancelled the file dialog.
  if (path.isEmpty()) return;
  if (!ExportCsv(path)) ShowMessage(Text("无法写入文件：%1").arg(path), true);
}

// The close box, Esc and "关闭" come here: during a run the units that have
// not begun are cancelled and the dialog closes when those on the wire end.
void CDlgBatchInit::reject() {
  if (!Running()) {
    QDialog::reject();
    return;
  }
  cancel_.store(true);
  // OnWorkerEnded looks at this flag after joining the worker and closes the dialog then, which
  // leaves the UI thread free to show the outcomes still coming in.
  closeRequested_ = true;
  close_->setEnabled(false);
  ShowMessage(Text("正在停止：未开始的设备已取消，等待进行中的设备完成…"), false);
}

}  // namespace brenlow
