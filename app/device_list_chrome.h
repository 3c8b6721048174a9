// What the main window's device list offers beyond its rows: the report
// view's settings, the header (sorting by a click, a third click returns to
// arrival order; the optional columns from its menu; columns that grow to
// their longest text unless the operator has sized them; the 状态 column
// shown once a row has a state), the find box (filter as typed, Enter
// selects the first shown row, Esc empties it), the rows' menu entries for
// copying and exporting as CSV, the status line and the remembered layout
// (the window's size, the header and the columns the operator sized).
//
// The window places the widgets at its template positions and keeps the
// commands; this class gives the widgets their behaviour. What the status
// line says about the search comes from the window (StatusFacts).
//
// UI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <functional>
#include <vector>

#include "app/device_list_model.h"
#include "app/device_view_model.h"

class QAction;
class QLabel;
class QLineEdit;
class QSettings;
class QTreeView;
class QWidget;

namespace brenlow {

class Messenger;

// The state of the window's search, as the status line tells it.
struct StatusFacts {
  bool searched = false;      // a search has been made since the adapters were read
  bool searching = false;     // the last search is still taking replies
  size_t pendingLookups = 0;  // gateway lookups not yet ended
  size_t pendingChecks = 0;   // address changes waiting for the device's report
  bool batchRunning = false;  // a batch run is using the window's captures
  // Frames the captures dropped since the search began: devices that
  // answered may be missing from the list.
  uint64_t droppedFrames = 0;
};

class DeviceListChrome : public QObject {
  Q_OBJECT

 public:
  struct Widgets {
    QTreeView* list;  // control 1002, its model already set to the view model
    QLineEdit* find;
    QLabel* status;
  };
  struct Services {
    Messenger& messenger;
    // The file to export to; an empty name cancels. Empty: a file dialog asks.
    std::function<QString(QWidget* parent)> chooseExportFile;
    // Where the layout is remembered; none: nothing is read or written.
    QSettings* settings = nullptr;
    std::function<StatusFacts()> facts;
  };

  DeviceListChrome(const Widgets& widgets, DeviceViewModel& view, Services services,
                   QObject* parent = nullptr);

  // The columns at their first widths, the optional ones hidden.
  void InsertColumns();
  // Reads the remembered size of `window` and the list's header; a new
  // session lists in arrival order.
  void RestoreLayout(QWidget& window);
  void SaveLayout(const QWidget& window) const;

  // A new search: arrival order, the 状态 column may show itself again, the
  // last note goes.
  void NewSearch();
  // A note the status line keeps until the next search (export, refresh).
  void SetNote(const QString& note) { note_ = note; }

  QString StatusText() const;
  // Sets the status line from the window's facts, then emits StatusUpdated.
  void UpdateStatus();

  // The lowest selected row (the topmost in the view) as a list model row,
  // -1 when none; all selected rows in view order.
  int SelectedSourceRow() const;
  std::vector<int> SelectedSourceRows() const;
  // The selected rows' texts of `column` (-1: whole rows of the shown
  // columns, tab-separated), one row per line, in view order.
  QString SelectedText(int column) const;
  // The shown rows as CSV (UTF-8 with a BOM, CRLF, every column); false
  // when the file cannot be written.
  bool ExportCsv(const QString& path, QString* error) const;

 signals:
  void StatusUpdated();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SetUpView();
  void CreateActions();
  void OnHeaderClicked(int section);
  void ShowHeaderMenu(const QPoint& where);
  void OnRowsShown();
  void ShowStateColumn();
  void FitColumns();
  void SelectFirstShownRow();
  void ExportFromMenu();

  QTreeView* list_;
  QLineEdit* find_;
  QLabel* status_;
  DeviceViewModel& view_;
  DeviceListModel& model_;
  Services services_;

  QString note_;  // last note of the status line (export, refresh)
  std::vector<bool> userSized_ = std::vector<bool>(DeviceListModel::kAllColumns, false);
  bool fitting_ = false;  // the header is being sized by the program, not the operator
  bool stateColumnShown_ = false;
};

}  // namespace brenlow
