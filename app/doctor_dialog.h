// The window's search diagnosis ("搜索诊断"): a small modal report that runs
// the discovery doctor on the adapter chosen in the main window (or on every
// adapter) and tells the operator, in Chinese, why a search found nothing:
// per adapter its link, IPv4 addresses, the capture right (with the setcap
// command when it is missing), whether the capture opened, what the search
// received, and a one-line verdict; an overall verdict last. "复制报告" puts
// the report's text on the clipboard; "重新搜索" closes the report with the
// result kSearchAgain, on which the window searches again.
//
// The doctor sends the probes and waits for replies, so it runs on a worker
// thread: the dialog shows "诊断中…" until the report arrives with a queued
// call. Closing the dialog asks the worker to stop (its wait ends at once)
// and joins it before the dialog goes, so nothing is delivered afterwards.
// The caller closes its own captures first: the doctor opens the adapters
// itself, and a packet library may refuse a second open of one adapter.
//
// Threading: UI thread; the worker runs the doctor on `library` and the
// host alone, and touches nothing of the dialog but the queued call.
#pragma once

#include <QDialog>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "discovery/doctor.h"
#include "platform/velmor_ex/packet_library.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace brenlow {

// The Chinese words of the doctor's report. Lines end with '\n'.
QString ChineseAdapterVerdict(const AdapterCheck& check, const DoctorReport& report);
QString ChineseOverallVerdict(const DoctorReport& report);
QString RenderChineseDoctorReport(const DoctorReport& report);

// What the window's doctor runs with.
struct DoctorSetup {
  // What the doctor reads from the machine; null: sysfs, getifaddrs and
  // this process's capabilities. Used on the worker thread only while a
  // report is made; must outlive the dialog.
  DoctorHost* host = nullptr;
  // How long each adapter waits for replies.
  std::chrono::milliseconds wait = std::chrono::seconds(3);
};

class DoctorDialog : public QDialog {
  Q_OBJECT

 public:
  // The dialog's result when the operator asked to search again.
  static constexpr int kSearchAgain = 2;

  // Starts the doctor on the adapter captioned `adapter` (empty: every
  // adapter). `library` must outlive the dialog and must have no capture
  // open that the doctor needs.
  DoctorDialog(PacketLibrary& library, const DoctorSetup& setup, const std::string& adapter,
               QWidget* parent = nullptr);
  // Stops the doctor and waits for its worker.
  ~DoctorDialog() override;

  // The report, once the doctor has finished.
  const std::optional<DoctorReport>& Report() const { return report_; }
  bool Finished() const { return report_.has_value(); }
  // The shown text: "诊断中…" while the doctor runs, then the report.
  QString ReportText() const;

 private slots:
  // The worker's report, on the UI thread.
  void TakeReport();

 private:
  void ShowReport(DoctorReport report);

  std::unique_ptr<DoctorHost> ownHost_;  // when the setup names none
  std::optional<DoctorReport> report_;
  std::mutex doneMutex_;
  std::optional<DoctorReport> done_;  // the worker's report until the UI thread takes it
  QLabel* state_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QPushButton* copy_ = nullptr;
  std::jthread worker_;  // last: joined before the members above go
};

}  // namespace brenlow
