// CDlgBatchAddress, "批量设置": gives the devices selected in the main window
// consecutive addresses in one go, with the procedures `brenlow-cli assign`
// uses. The operator enters a start address and, optionally, a subnet
// mask, gateway and DNS server (empty: each device keeps its own), and may
// have addresses that answer an ARP probe skipped. The plan (MAC, old
// address, new address) is built with BuildAddressPlan as the fields change
// and shown before anything is sent; a range that runs out of the subnet is
// refused there. "开始" sends each device its change on the adapter it
// answered on, several at a time, verifies each (RunAddressPlan) and shows
// the outcome per device as it comes, with a progress bar that stays empty
// until then. The preview names every address the plan passes over and why
// (已占用, 本机地址, 网关, ...). After a run the list is headed 结果, the bar
// turns red when a device failed, "重试失败项" runs the same plan again for
// the devices not confirmed, and "导出结果" writes the list as CSV (as the
// window's export: UTF-8 with a byte order mark, CRLF).
//
// The run searches and sends on the captures it is given (the window's own,
// which keep listing replies meanwhile), or on captures of its own; the
// window learns when a run starts (runStarted) and ends (runEnded).
//
// Threading: the dialog lives on the UI thread. The run goes on a worker
// thread of its own (the line search, ARP probes, sends and verification);
// it shares only the cancel flag with the dialog and hands everything else
// back as calls run on the UI thread in order (WorkerCalls). Closing the dialog during a run
// cancels it: nothing more is sent, the devices already sent are no longer waited for, and the
// dialog closes when the worker has ended (within a tenth of a second or so), so no call of the run
// reaches a destroyed dialog.
#pragma once

#include <QDialog>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/batch_address_texts.h"
#include "app/worker_calls.h"
#include "line/address_plan.h"
#include "line/line_search.h"
#include "line/plan_skips.h"
#include "platform/velmor_ex/packet_library.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace brenlow {

struct BatchAddressServices {
  PacketLibrary& library;
  // Every device the window lists (their addresses are never handed out)
  // and the MACs of those to change, in the window's order (MacKeyOf).
  std::vector<LineDevice> devices = {};
  std::vector<uint64_t> selected = {};
  // The PC's own addresses, never handed out.
  std::vector<uint32_t> pcAddresses = {};
  std::chrono::milliseconds verifyWait{10000};
  std::chrono::milliseconds arpWait{300};
  // The window's search session, whose captures the run searches and
  // sends on (their request sequence counter numbers its set-network
  // requests); none: a session of the run's own, counting from 0.
  SearchSession* searchSession = nullptr;
  // UI thread, around a run; may be empty.
  std::function<void()> runStarted = {};
  std::function<void()> runEnded = {};
  // UI thread: one device's outcome, as it comes; may be empty.
  std::function<void(const PlannedDevice&, const PlanResult&)> deviceDone = {};
  // The file to export the results to; an empty name cancels. Empty: a
  // file dialog asks.
  std::function<QString(QWidget* parent)> chooseExportFile = {};
};

class CDlgBatchAddress : public QDialog {
  Q_OBJECT

 public:
  enum Column { kMac, kOldAddress, kNewAddress, kResult, kColumns };

  explicit CDlgBatchAddress(BatchAddressServices services, QWidget* parent = nullptr);
  // Ends a run still going (cancel, then wait for the worker).
  ~CDlgBatchAddress() override;

  // The plan the preview shows; empty when the fields give none.
  const std::optional<AddressPlan>& Plan() const { return plan_; }
  bool Running() const { return worker_.joinable(); }
  // Outcomes of the last run, in the order they came (PlanResult::index
  // into Plan()->devices, also after a retry).
  const std::vector<PlanResult>& Results() const { return results_; }
  // The latest outcome of each planned device (none: not run).
  const std::vector<std::optional<PlanResult>>& Outcomes() const { return outcomes_; }
  // Plan rows whose latest outcome is not confirmed (what a retry sends).
  std::vector<size_t> FailedRows() const;
  // Writes the plan with its results as CSV; false with `error` when the
  // file cannot be written.
  bool ExportResults(const QString& path, QString* error) const;

  void reject() override;

 signals:
  // The run has ended (also when refused or cancelled).
  void RunFinished();

 private:
  struct Job;
  void CreateControls();
  // Builds the plan from the fields and shows it (or why there is none).
  void Rebuild();
  void ShowPlan();
  void ShowMessage(const QString& text, bool error);
  void OnStart();
  // Starts the worker on `rows` of the plan (all found devices, or a retry).
  void StartRun(const std::vector<size_t>& rows, bool probeInUse);
  void OnRetry();
  void OnExport();
  void ShowSkipped();
  // Worker thread.
  void Work(Job job);
  // Queued from the worker.
  void OnPlanUpdated(const AddressPlan& plan, const std::vector<uint32_t>& skipped);
  void OnRefused(const QString& text);
  void OnDeviceDone(const PlanResult& result);
  void OnWorkerEnded(bool sent);
  // Whether a close can go ahead now; during a run, cancels it and closes
  // once the worker has ended.
  bool MayClose();

  BatchAddressServices services_;
  std::optional<AddressPlan> plan_;
  AddressPlanRequest request_;
  std::vector<PlanResult> results_;
  std::vector<std::optional<PlanResult>> outcomes_;  // by plan row
  std::vector<size_t> runRows_;                      // plan row of each device of the running plan
  bool closeRequested_ = false;
  bool refused_ = false;
  bool started_ = false;  // runStarted was called, runEnded not yet

  QLineEdit* from_ = nullptr;
  QLineEdit* mask_ = nullptr;
  QLineEdit* gateway_ = nullptr;
  QLineEdit* dns_ = nullptr;
  QCheckBox* skipInUse_ = nullptr;
  QTreeWidget* planView_ = nullptr;
  QLabel* heading_ = nullptr;
  QLabel* skipped_ = nullptr;
  QLabel* message_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* close_ = nullptr;

  WorkerCalls calls_{*this};  // the run's results, handed to the UI thread

  std::atomic<bool> cancel_{false};
  std::thread worker_;  // last member: ended before the rest goes
};

}  // namespace brenlow
