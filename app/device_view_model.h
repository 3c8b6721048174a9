// What the device list view shows: the rows of DeviceListModel in arrival
// order, or sorted by one column, and only those that match the find text;
// with the six list columns followed by the optional columns (device name,
// DNS server, protocol, adapter), which the view hides until the operator
// asks for them.
//
// Sorting and finding work on the row keys the list model keeps (numbers
// for addresses, prepared texts), so a sort or a keystroke over 100,000 rows
// costs a few milliseconds. Ties keep arrival order. Rows arriving while the
// view is sorted are appended and then moved to their places in one layout
// change; while a find text is set only matching rows are appended.
//
// UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "app/device_list_model.h"

namespace brenlow {

class DeviceViewModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit DeviceViewModel(DeviceListModel& source, QObject* parent = nullptr);

  DeviceListModel& Source() const { return source_; }
  // The list model's row shown in view row `row`; -1 when none.
  int SourceRow(int row) const;
  // The view row showing the list model's row, -1 when it is filtered out.
  int ViewRow(int sourceRow) const;

  // Sorts by `column` (-1: arrival order).
  void Sort(int column, Qt::SortOrder order);
  int SortColumn() const { return sortColumn_; }
  Qt::SortOrder SortOrder() const { return sortOrder_; }
  // Shows only rows whose IP address, MAC address or device name contains
  // `text` (case does not matter; '-' matches the MAC's ':'). Empty: all.
  void SetFind(const QString& text);
  const std::string& Find() const { return find_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  bool Matches(int sourceRow) const;
  bool Less(int a, int b) const;
  // The sort column's value of a row when it is a number (addresses, MAC,
  // protocol, adapter); false for text columns.
  bool NumericKey(int row, uint64_t& key) const;
  // Puts the rows in [first, last) in the order of the sort column
  // (arrival order without one).
  void SortRange(std::vector<int>::iterator first, std::vector<int>::iterator last) const;
  // rows_: the rows that match the find text, in view order.
  void FilterRows();
  // Runs `reorder` on rows_ inside a layout change; persistent indexes
  // (the selection, the current row) follow their rows.
  template <class Reorder>
  void Relayout(Reorder reorder);
  void Rebuild();
  void OnSourceInserted(int first, int last);

  DeviceListModel& source_;
  std::vector<int> rows_;   // view row -> list model row
  std::vector<int> order_;  // while sorted: every list model row, in order
  int sortColumn_ = -1;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  std::string find_;  // lower case, ':' for '-'
};

}  // namespace brenlow
