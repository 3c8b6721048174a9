// Base of every dialog built from a numbered template: a fixed-size modal
// dialog in the template font whose controls sit at their template
// positions (dialog units), carry their control number as objectName and
// are created in template order, which is also the tab order.
//
// Keyboard as in the original dialogs: Esc ends the dialog as the close box
// does; Enter clicks the push button that has the focus and, when no push
// button has it, ends the dialog the same way.
#pragma once

#include <QDialog>
#include <QString>

#include "widgets/dialog_units.h"

namespace brenlow {

class TemplateDialog : public QDialog {
  Q_OBJECT

 public:
  TemplateDialog(QWidget* parent, int fontPoints, int widthUnits, int heightUnits,
                 const QString& caption);

 protected:
  const DialogUnits& Units() const { return units_; }

  // Places a control at its template rectangle; a control number (> 0)
  // becomes its objectName.
  template <class Widget>
  Widget* Place(Widget* widget, int controlId, int x, int y, int width, int height) {
    PlaceWidget(widget, controlId, x, y, width, height);
    return widget;
  }

  void keyPressEvent(QKeyEvent* event) override;

 private:
  void PlaceWidget(QWidget* widget, int controlId, int x, int y, int width, int height);

  DialogUnits units_;
};

}  // namespace brenlow
