/*
 * Turns a finished doctor report into Chinese text and shows it in a modal dialog. The rendered
 * report has one block per adapter and a closing line; both take their wording from the verdict
 * functions, so a report judged as one adapter reads the same in both places. The constructor
 * builds the widgets, then starts a worker thread that runs the doctor, stores the result under a
 * mutex and queues TakeReport, which takes it over on the UI thread for display. The destructor
 * stops and joins that worker.
 */
#include "app/doctor_dialog.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "devices/addresses.h"
#include "platform/text/fixed_text.h"

namespace brenlow {

namespace {

QString Text(const char* utf8) {
  return QString::fromUtf8(utf8);
}
QString Utf8(const std::string& text) {
  return QString::fromStdString(text);
}

QString YesNo(bool value) {
  return Text(value ? "是" : "否");
}
// An empty optional means the machine gave no answer, which is shown as unknown and never as the
// `no` word.
QString Known(const std::optional<bool>& value, const char* yes, const char* no) {
  return value ? Text(*value ? yes : no) : Text("未知");
}

// "192.168.1.10/24"
QString Cidr(const Ipv4Subnet& subnet) {
  int length = 0;
  while (length < 32 && (subnet.mask & (0x80000000u >> length)) != 0) ++length;
  return QString::fromStdString(FormatIpv4(subnet.address)) + QStringLiteral("/%1").arg(length);
}

// The kernel's operstate words, for the operator.
QString OperState(const std::string& state) {
  static const std::pair<const char*, const char*> kWords[] = {
      {"up", "已连通"},         {"down", "未连通"},
      {"dormant", "休眠"},      {"lowerlayerdown", "下层未连通"},
      {"notpresent", "不存在"}, {"testing", "测试中"},
      {"unknown", "未知"}};
  for (const auto& [word, chinese] : kWords) {
    if (state == word) return Text(chinese);
  }
  // A word outside the table still reaches the operator in its raw form, inside the brackets.
  return Text("未知（%1）").arg(Utf8(state));
}

// Yields an empty string when nothing was dropped, so callers append it without a test; otherwise
// the text starts with its own separator to follow a finished clause.
QString Dropped(const AdapterCheck& check) {
  const uint64_t drops = check.CaptureDrops();
  return drops > 0 ? Text("；抓包丢失 %1 帧，可能漏掉部分设备").arg(drops) : QString();
}

}  // namespace

QString ChineseAdapterVerdict(const AdapterCheck& check, const DoctorReport& report) {
  switch (FindingOf(check, report)) {
    case AdapterFinding::kSwitchedOff:
      return Text("网卡已被禁用：请启用该网卡（ip link set %1 up）").arg(Utf8(check.name));
    case AdapterFinding::kNoLink:
      return Text("网卡没有连接：请插好网线，并检查交换机是否通电");
    case AdapterFinding::kNoCaptureRight:
      return Text("本程序没有抓包权限：请以管理员身份运行 %1").arg(Utf8(report.setcapCommand));
    case AdapterFinding::kCaptureNotOpened:
      return Text("无法在该网卡上抓包：网卡已不存在或不允许抓包");
    case AdapterFinding::kDevicesAnswered: {
      QString verdict = Text("%1 台设备应答").arg(check.devicesAnswered);
      // With 3 devices answering and 1 outside the subnets the sentence reads "3 台设备应答，其中 1 台不在…";
      // with none outside, the second clause is left out.
      if (check.devicesOutsideSubnets > 0) {
        verdict += Text("，其中 %1 台不在本网卡的网段内（仍可用“设置”修改其地址）")
                       .arg(check.devicesOutsideSubnets);
      }
      return verdict + Dropped(check);
    }
    case AdapterFinding::kForeignFramesOnly:
      return Text("没有设备应答；收到其他设备的 %1 个搜索帧，但都不是给本网卡的回复")
                 .arg(check.framesReceived) +
             Dropped(check);
    case AdapterFinding::kNothingAnswered:
      break;
  }
  // Reached through the break above rather than from inside the switch, so the function returns a
  // text on every path.
  return Text("没有设备应答：请检查设备是否通电，网线是否接在同一台交换机上") + Dropped(check);
}

QString ChineseOverallVerdict(const DoctorReport& report) {
  switch (OverallFindingOf(report)) {
    case OverallFinding::kNoAdapter:
      return Text("没有可检查的网卡");
    case OverallFinding::kOneAdapter:
      // front() needs a non-empty list, so OverallFindingOf may return kOneAdapter only when the
      // report holds an adapter.
      return ChineseAdapterVerdict(report.adapters.front(), report);
    case OverallFinding::kDevicesAnswered: {
      // Names just the adapters that had answers: with 2 on eth0, 0 on eth1 and 1 on eth2 the
      // brackets hold "eth0、eth2". The total is the report's own figure, not a sum made here.
      QStringList where;
      for (const AdapterCheck& check : report.adapters) {
        if (check.devicesAnswered > 0) where << Utf8(check.name);
      }
      return Text("共 %1 台设备应答（%2）")
          .arg(report.DevicesAnswered())
          .arg(where.join(Text("、")));
    }
    case OverallFinding::kNoCaptureRight:
      return Text("本程序没有抓包权限：请以管理员身份运行 %1").arg(Utf8(report.setcapCommand));
    case OverallFinding::kNothingAnswered:
      break;
  }
  return Text("%1 个网卡上都没有设备应答").arg(report.adapters.size());
}

QString RenderChineseDoctorReport(const DoctorReport& report) {
  QString out;
  switch (report.captureRight) {
    case CaptureRight::kCapability:
      out += Text("抓包权限：有（已授权）\n");
      break;
    case CaptureRight::kRoot:
      out += Text("抓包权限：有（管理员）\n");
      break;
    case CaptureRight::kMissing:
      out += Text("抓包权限：无；授权命令：%1\n").arg(Utf8(report.setcapCommand));
      break;
  }
  for (const AdapterCheck& check : report.adapters) {
    out += Text("\n网卡 %1（%2）\n").arg(Utf8(check.name), Utf8(check.macAddress));
    // Without a carrier the driver reports the last or the highest speed,
    // which says nothing about a link: no speed then.
    QString speed;
    // An unknown carrier counts as no carrier here. The speed text brings its own leading comma,
    // so leaving it empty removes the whole item from the line below.
    if (check.link.carrier.value_or(false)) {
      speed = Text("，速率：%1")
                  .arg(check.link.speedMbps ? Text("%1 Mb/s").arg(*check.link.speedMbps)
                                            : Text("未知"));
    }
    // One arg() call with four strings replaces %1 to %4 in a single pass; chained calls would
    // search the already inserted text for markers again.
    out += Text("  链路：%1，已启用：%2，网线：%3%4\n")
               .arg(OperState(check.link.operState), Known(check.link.adminUp, "是", "否"),
                    Known(check.link.carrier, "已连接", "未连接"), speed);
    QStringList addresses;
    for (const Ipv4Subnet& address : check.addresses) addresses << Cidr(address);
    out += Text("  IPv4地址：%1\n").arg(addresses.isEmpty() ? Text("无") : addresses.join(' '));
    out += Text("  抓包已打开：%1\n").arg(YesNo(check.captureOpened));
    // The counters mean something only after a search; without one the block says so instead of
    // showing zeros that would read as "nothing answered".
    if (check.searched) {
      out += Text("  收到设备搜索帧：%1\n").arg(check.framesReceived);
      out += Text("  回复：新版协议 %1，老版协议 %2\n")
                 .arg(check.currentReplies)
                 .arg(check.legacyReplies);
      out += Text("  应答设备：%1 台，不在本网卡网段内：%2 台\n")
                 .arg(check.devicesAnswered)
                 .arg(check.devicesOutsideSubnets);
      // Without capture statistics the loss is shown as unknown, since a 0 would claim that no
      // frame was lost.
      out += Text("  抓包丢帧：%1\n")
                 .arg(check.capture ? QString::number(check.CaptureDrops()) : Text("未知"));
    } else {
      out += Text("  搜索：未进行\n");
    }
    out += Text("  结论：%1\n").arg(ChineseAdapterVerdict(check, report));
  }
  out += Text("\n总体结论：%1\n").arg(ChineseOverallVerdict(report));
  return out;
}

DoctorDialog::DoctorDialog(PacketLibrary& library, const DoctorSetup& setup,
                           const std::string& adapter, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(Text("搜索诊断"));
  setModal(true);
  resize(560, 420);

  state_ = new QLabel(Text("诊断中…"));
  state_->setObjectName(QStringLiteral("doctorState"));
  state_->setWordWrap(true);
  state_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_ = new QPlainTextEdit;
  text_->setObjectName(QStringLiteral("doctorReport"));
  text_->setReadOnly(true);
  text_->setPlainText(Text("诊断中…"));
  copy_ = new QPushButton(Text("复制报告"));
  copy_->setObjectName(QStringLiteral("copyReport"));
  // Disabled until ShowReport, so the placeholder text cannot be copied as if it were a report.
  copy_->setEnabled(false);
  // With autoDefault off here and on the search button, Enter falls to "关闭", the one button that
  // keeps a dialog's usual autoDefault.
  copy_->setAutoDefault(false);
  auto* close = new QPushButton(Text("关闭"));
  close->setObjectName(QStringLiteral("closeDoctor"));
  auto* searchAgain = new QPushButton(Text("重新搜索"));
  searchAgain->setObjectName(QStringLiteral("searchAgain"));
  searchAgain->setToolTip(Text("关闭报告，在同一网卡上重新搜索"));
  searchAgain->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(searchAgain);
  buttons->addWidget(copy_);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(state_);
  layout->addWidget(text_, 1);
  layout->addLayout(buttons);

  connect(copy_, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(text_->toPlainText()); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  // kSearchAgain is 2, apart from QDialog's Rejected (0) and Accepted (1), so the caller can tell
  // the three endings of exec() apart.
  connect(searchAgain, &QPushButton::clicked, this, [this] { done(kSearchAgain); });

  DoctorHost* host = setup.host;
  if (host == nullptr) {
    // Kept in a member, not a local: the worker uses the host after this constructor has returned.
    ownHost_ = std::make_unique<SystemDoctorHost>();
    host = ownHost_.get();
  }
  const std::chrono::milliseconds wait = setup.wait;
  // The adapter name and the wait are copied because the constructor's parameters may be gone
  // while the thread still runs; the library is captured by reference and has to outlive it.
  // std::jthread passes its own stop token as the argument.
  worker_ = std::jthread([this, &library, host, adapter, wait](std::stop_token stop) {
    DiscoveryDoctor doctor(library, *host);
    std::vector<int32_t> indices;
    const AdapterTable& adapters = doctor.Adapters();
    for (int32_t i = 0; i < adapters.count; ++i) {
      // An empty name selects each adapter. Otherwise the caption must match exactly, and a name
      // that matches none leaves `indices` empty for Run.
      if (adapter.empty() || ReadText(adapters.adapters[i].caption) == adapter)
        indices.push_back(i);
    }
    DoctorReport report = doctor.Run(indices, wait, stop);
    if (stop.stop_requested()) return;  // the dialog is going; nobody reads it
    {
      // The inner block releases the mutex before the call is queued, so TakeReport does not have
      // to wait for this thread.
      std::lock_guard lock(doneMutex_);
      done_ = std::move(report);
    }
    // Posted by name: the queued call carries no data of ours, the report
    // crosses the threads through done_ and its mutex. Qt drops the call
    // should the dialog go before it runs.
    QMetaObject::invokeMethod(this, "TakeReport", Qt::QueuedConnection);
  });
}

DoctorDialog::~DoctorDialog() {
  // The stop request must precede the join, or closing the dialog would block the UI thread for
  // the doctor's full wait. After the join no other thread uses done_, its mutex or ownHost_.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

void DoctorDialog::TakeReport() {
  std::optional<DoctorReport> report;
  {
    std::lock_guard lock(doneMutex_);
    // The swap leaves done_ empty and keeps the lock short, with the rendering done outside it. A
    // call that finds no report does nothing.
    report.swap(done_);
  }
  if (report) ShowReport(std::move(*report));
}

void DoctorDialog::ShowReport(DoctorReport report) {
  text_->setPlainText(RenderChineseDoctorReport(report));
  state_->setText(Text("诊断完成：%1").arg(ChineseOverallVerdict(report)));
  copy_->setEnabled(true);
  // Moved last, since both texts above still read `report`; Finished() therefore turns true only
  // once the widgets show the result.
  report_ = std::move(report);
}

QString DoctorDialog::ReportText() const {
  return text_->toPlainText();
}

}  // namespace brenlow
