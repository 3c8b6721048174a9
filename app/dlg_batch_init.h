// CDlgBatchInit, "批量初始化": provisions the cameras selected in the main
// window end to end, several at a time, with the procedure of
// `brenlow-cli provision` (line/provision.h). The operator ticks the steps
// (型号, 序列号, MAC 自动, 校时, 摄像机类型, 坏点校正, 重新启动), gives the
// model and camera type, and takes serial numbers from a plan file or from
// each unit's MAC address. The preview lists each unit with its serial
// number and steps before anything is sent; "开始" runs them with a
// progress bar and shows each unit's result in its row ("完成",
// "失败：step：message", "已完成，跳过"); the results can be exported as CSV.
//
// Threading: the dialog lives on the UI thread. The run goes on a worker
// thread of its own (the line search, then ProvisionRun's workers), which
// hands its results back as calls run on the UI thread (WorkerCalls). Closing the dialog during a
// run cancels the units that have not begun and closes once those on the wire have ended.
#pragma once

#include <QDialog>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/worker_calls.h"
#include "ledger/ledger.h"
#include "line/line_search.h"
#include "line/provision.h"
#include "platform/velmor_ex/packet_library.h"
#include "provisioning/init_session.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace brenlow {

struct BatchInitServices {
  PacketLibrary& library;
  // The selected devices, in the window's order.
  std::vector<LineDevice> devices = {};
  // Login, counter files, clock and time-outs of the units' sessions.
  InitSessionOptions session = {};
  // Opens the production ledger (null with the reason when it cannot);
  // called on the worker thread.
  std::function<std::unique_ptr<Ledger>(std::string& error)> openLedger = {};
  RunContext context = {};  // station, operator, version
  std::chrono::milliseconds comeBack{60000};
  std::chrono::milliseconds searchWait{1000};
  size_t jobs = 8;
  // The window's search session, whose captures the run searches on; none:
  // a session of the run's own.
  SearchSession* searchSession = nullptr;
  // UI thread, around a run; may be empty.
  std::function<void()> runStarted = {};
  std::function<void()> runEnded = {};
};

// The services as the main window gives them: the stored login, the
// counter file beside the executable and the configured production ledger
// (BRENLOW_LEDGER or the setting), read when the dialog opens.
BatchInitServices BatchInitFromWindow(PacketLibrary& library, std::vector<LineDevice> devices,
                                      Credentials credentials,
                                      const std::string& executableDirectory);

// The result column's text for one unit.
QString UnitResultText(const UnitOutcome& outcome);

class CDlgBatchInit : public QDialog {
  Q_OBJECT

 public:
  enum Column { kMac, kAddress, kSerial, kSteps, kResult, kColumns };

  explicit CDlgBatchInit(BatchInitServices services, QWidget* parent = nullptr);
  ~CDlgBatchInit() override;

  // The units the preview shows.
  const std::vector<ProvisionUnit>& Units() const { return units_; }
  bool Running() const { return worker_.joinable(); }
  // Outcomes of the last run, in the order they came.
  const std::vector<UnitOutcome>& Results() const { return results_; }
  // Writes the preview with its results as CSV (UTF-8); false when the
  // file cannot be written.
  bool ExportCsv(const QString& path) const;

  void reject() override;

 signals:
  void RunFinished();

 private:
  void CreateControls();
  // The settings the controls give; false with the reason shown.
  bool Settings(ProvisionSettings& settings, std::optional<ProvisionPlan>& plan);
  void Rebuild();
  void OnStart();
  void OnExport();
  // Worker thread: `previewUnits` are the units the preview showed.
  void Work(ProvisionSettings settings, std::optional<ProvisionPlan> plan,
            std::vector<ProvisionUnit> previewUnits);
  void OnUnitDone(const UnitOutcome& outcome);
  void OnWorkerEnded(const QString& message);
  void ShowMessage(const QString& text, bool error);

  BatchInitServices services_;
  std::vector<ProvisionUnit> units_;
  std::vector<UnitOutcome> results_;
  bool closeRequested_ = false;
  bool started_ = false;  // runStarted was called, runEnded not yet

  QCheckBox* model_ = nullptr;
  QCheckBox* serial_ = nullptr;
  QCheckBox* mac_ = nullptr;
  QCheckBox* clock_ = nullptr;
  QCheckBox* cameraType_ = nullptr;
  QCheckBox* badPixels_ = nullptr;
  QCheckBox* reboot_ = nullptr;
  QLineEdit* modelText_ = nullptr;
  QComboBox* cameraTypeCombo_ = nullptr;
  QComboBox* serialSource_ = nullptr;
  QLineEdit* planPath_ = nullptr;
  QTreeWidget* preview_ = nullptr;
  QLabel* message_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* export_ = nullptr;
  QPushButton* close_ = nullptr;

  WorkerCalls calls_{*this};  // the run's results, handed to the UI thread

  std::atomic<bool> cancel_{false};
  std::thread worker_;  // last member: ended before the rest goes
};

}  // namespace brenlow
