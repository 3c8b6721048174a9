/*
 * Turns the address fields into a plan, previews it in a list and writes that list out as CSV.
 * Each edit of a field goes through Rebuild, which drops the old plan and its outcomes, tries to
 * build a new one and then refreshes the list, the skipped addresses and the message. The rows of
 * the list, plan_->devices and outcomes_ share one order, so a row number means the same device in
 * all three. While the worker runs, the plan stays frozen, because results refer to it by row.
 */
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

}  // namespace

// CreateControls must come before Rebuild, which reads the fields and writes to the list, the
// labels and the buttons. The first Rebuild finds an empty start address, so the dialog opens
// listing the selected devices without new addresses.
CDlgBatchAddress::CDlgBatchAddress(BatchAddressServices services, QWidget* parent)
    : QDialog(parent), services_(std::move(services)) {
  setWindowTitle(Text("批量设置"));
  CreateControls();
  Rebuild();
}

CDlgBatchAddress::~CDlgBatchAddress() {
  // The worker ends within a probe step; its queued calls die with this
  // object. The window learns that the run ended itself when the dialog
  // is gone.
  cancel_.store(true);
  // The flag has to be set before the join, or the join would wait for the run to finish by
  // itself. The join cannot be left out: destroying a std::thread that is still joinable calls
  // std::terminate.
  if (worker_.joinable()) worker_.join();
}

void CDlgBatchAddress::CreateControls() {
  auto field = [this](const char* name, const char* placeholder) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(Text(placeholder));
    // Connected per keystroke, so half-typed addresses reach Rebuild as a matter of course and
    // must be handled there as an ordinary state.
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
  // The labels must stay in the order of the Column enum (kMac is 0, kResult is 3), which
  // addresses the cells and also the exported columns.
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
  // Push buttons in a QDialog are auto-default unless told otherwise, so Enter in an address field
  // could press one. With this off on all four buttons, Enter does not start a run.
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
  // The empty style sheet is needed for ordinary messages, otherwise the red of an earlier error
  // would remain.
  message_->setStyleSheet(error ? QStringLiteral("color: #b00000;") : QString());
}

void CDlgBatchAddress::Rebuild() {
  // Running() is true until the worker has been joined. Replacing plan_ before that would leave
  // arriving results pointing at rows of a different plan.
  if (Running()) return;
  plan_.reset();
  results_.clear();
  outcomes_.clear();
  // Stays disabled on every early way out; only a plan with at least one found device enables it
  // again at the end.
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
  // An empty field leaves its target in the request untouched. Once one field has failed, the
  // later ones are skipped, so the message names the first problem from the top: with a bad mask
  // and a bad gateway, only the mask is reported.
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
  // The plan is built in a local and stored only on success, together with its request. So
  // whenever plan_ is set, request_ is the request that produced it, which ShowSkipped relies on;
  // without a plan, request_ may be out of date.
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
    // The second argument makes the text red only when the fields were fine but BuildAddressPlan
    // refused them. An empty or unreadable field gives plain text, so the message does not flash
    // red while an address is being typed.
    ShowMessage(problem, fieldsOk);
    return;
  }
  // Lowest and highest new address among the found devices. The first one seeds both values
  // through `any`; otherwise low would stay at 0. Addresses ending in .100, .101 and .103 show as
  // .100 – .103 with a count of 3, so the range can be wider than the count.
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
  // The map points into services_.devices and lives only for this call. emplace keeps the first
  // entry if a MAC is listed twice.
  std::map<uint64_t, const LineDevice*> byMac;
  for (const LineDevice& device : services_.devices)
    byMac.emplace(MacKeyOf(device.entry.macAddress), &device);
  QList<QTreeWidgetItem*> items;
  if (plan_) {
    for (const PlannedDevice& device : plan_->devices) {
      auto* item = new QTreeWidgetItem;
      item->setText(kMac, QString::fromStdString(FormatMac(device.mac)));
      // Addresses held in device records are treated as GBK bytes and converted before they reach
      // a QString.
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
      // A selected device missing from services_.devices still gets a row, with its old address
      // left blank.
      if (auto found = byMac.find(key); found != byMac.end()) {
        item->setText(
            kOldAddress,
            QString::fromStdString(GbkToUtf8(ReadText(found->second->entry.netParams.ipAddress))));
      }
      item->setText(kNewAddress, QStringLiteral("-"));
      items << item;
    }
  }
  // The tree takes ownership of the items here, and the clear() at the top deletes those of the
  // previous call.
  planView_->addTopLevelItems(items);
  // Brings the bar back to its idle look, including any colour set on it, because a new preview
  // has no progress yet.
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

// Rows that were not found or have no outcome yet are left out, and kSent counts as done just like
// kVerified. For three found rows with kVerified, no outcome and some other step, the result is
// {2}. After Rebuild outcomes_ is empty, and so is the result.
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
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
  // export leaves an existing file as it was. It also remembers write errors and makes commit()
  // fail, which is why the writes below are not checked one by one.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  std::string text;
  auto line = [&text](const QStringList& cells) {
    for (qsizetype c = 0; c < cells.size(); ++c) {
      if (c > 0) text += ',';
      // toStdString gives UTF-8, matching the byte order mark written ahead of the text.
      text += CsvField(cells[c].toStdString());
    }
    text += "\r\n";
  };
  QStringList headings;
  for (int c = 0; c < kColumns; ++c) headings << planView_->headerItem()->text(c);
  line(headings);
  // Cells come from the list itself rather than from outcomes_, so the file holds the texts on
  // screen, and exporting without any outcomes gives the bare preview.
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
  // An empty name means the operator cancelled; the current message is left standing.
  if (path.isEmpty()) return;
  QString error;
  if (!ExportResults(path, &error)) {
    ShowMessage(Text("导出失败：%1").arg(error), true);
    return;
  }
  ShowMessage(Text("已导出到 %1").arg(path), false);
}

}  // namespace brenlow
