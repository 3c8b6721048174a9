// Base of every dialog built from a numbered template: a modal dialog in
// the template font whose controls sit at their template positions (dialog
// units), carry their control number as objectName and are created in
// template order, which is also the tab order.
//
// The dialog has the template's size and keeps it, unless it is made
// resizable: then the template size is its smallest size (or the screen's,
// when the screen is smaller), and anchored controls follow the right and
// bottom edges or grow with the window. At the template size every control
// is exactly at its template rectangle.
//
// Keyboard as in the original dialogs: Esc ends the dialog as the close box
// does; Enter clicks the push button that has the focus and, when no push
// button has it, ends the dialog the same way. No push button is drawn as
// the default button, since Enter never presses a button that lacks the
// focus.
#pragma once

#include <QDialog>
#include <QRect>
#include <QString>
#include <vector>

#include "widgets/dialog_units.h"

namespace brenlow {

class TemplateDialog : public QDialog {
  Q_OBJECT

 public:
  TemplateDialog(QWidget* parent, int fontPoints, int widthUnits, int heightUnits,
                 const QString& caption);

  // The template's size in pixels.
  QSize TemplateSize() const { return templateSize_; }

  // How an anchored control follows a resize (flags, combined with |).
  enum Anchor : unsigned {
    kFollowRight = 1,   // moves with the right edge
    kFollowBottom = 2,  // moves with the bottom edge
    kGrowWidth = 4,     // widens with the window
    kGrowHeight = 8,    // grows taller with the window
  };

 protected:
  const DialogUnits& Units() const { return units_; }

  // Places a control at its template rectangle; a control number (> 0)
  // becomes its objectName.
  template <class Widget>
  Widget* Place(Widget* widget, int controlId, int x, int y, int width, int height) {
    PlaceWidget(widget, controlId, x, y, width, height);
    return widget;
  }

  // Makes the window resizable: its smallest size is the template size, or
  // `available` where that is smaller (a screen narrower than the template).
  void MakeResizable(const QSize& available);
  // Anchors a placed control; its present geometry is its template geometry.
  void AnchorControl(QWidget* widget, unsigned anchors);

  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PlaceWidget(QWidget* widget, int controlId, int x, int y, int width, int height);
  void ApplyAnchors();

  struct Anchored {
    QWidget* widget;
    QRect templateRect;
    unsigned anchors;
  };

  DialogUnits units_;
  QSize templateSize_;
  std::vector<Anchored> anchored_;
};

}  // namespace brenlow
