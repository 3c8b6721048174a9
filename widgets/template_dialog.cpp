/*
 * Lays out dialogs from dialog-unit rectangles and keeps anchored controls in step with the window
 * size. The constructor fixes the window at the template size, controls are then placed and, where
 * wanted, anchored, and MakeResizable lifts the fixed size. From then on each resize recomputes
 * the anchored rectangles.
 */
#include "widgets/template_dialog.h"

#include <QKeyEvent>
#include <QPushButton>

namespace brenlow {

TemplateDialog::TemplateDialog(QWidget* parent, int fontPoints, int widthUnits, int heightUnits,
                               const QString& caption)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      units_(TemplateFont(fontPoints)),
      templateSize_(units_.Size(widthUnits, heightUnits)) {
  // The same font units_ was measured from, so texts and rectangles scale together.
  setFont(TemplateFont(fontPoints));
  setWindowTitle(caption);
  setFixedSize(templateSize_);
}

void TemplateDialog::PlaceWidget(QWidget* widget, int controlId, int x, int y, int width,
                                 int height) {
  widget->setParent(this);
  if (controlId > 0) widget->setObjectName(QString::number(controlId));
  widget->setGeometry(units_.Rect(x, y, width, height));
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    // Enter is handled by keyPressEvent alone; no button looks like the
    // one it would press.
    button->setAutoDefault(false);
    button->setDefault(false);
  }
}

void TemplateDialog::MakeResizable(const QSize& available) {
  QSize smallest = templateSize_;
  if (available.isValid()) smallest = smallest.boundedTo(available);
  setMinimumSize(smallest);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // Changing a window flag hides a window that is already shown, so this belongs before the dialog
  // is shown.
  setWindowFlag(Qt::WindowMaximizeButtonHint, true);
  resize(templateSize_.boundedTo(available.isValid() ? available : templateSize_));
  // Called directly because resize sends no immediate event when the size is unchanged or the
  // dialog is still hidden.
  ApplyAnchors();
}

void TemplateDialog::AnchorControl(QWidget* widget, unsigned anchors) {
  // The rectangle is captured now, so the control must already be placed.
  anchored_.push_back({widget, widget->geometry(), anchors});
}

// Works from the stored rectangles, not the current ones, so repeated resizes never add up. With a
// template 400 wide and a window of 500, dx is 100: a right-following control at x 300 goes to
// 400. In a window smaller than the template dx is negative, hence the minimum of 1.
void TemplateDialog::ApplyAnchors() {
  const int dx = width() - templateSize_.width();
  const int dy = height() - templateSize_.height();
  for (const Anchored& a : anchored_) {
    QRect r = a.templateRect;
    if (a.anchors & kFollowRight) r.translate(dx, 0);
    if (a.anchors & kFollowBottom) r.translate(0, dy);
    if (a.anchors & kGrowWidth) r.setWidth(std::max(1, r.width() + dx));
    if (a.anchors & kGrowHeight) r.setHeight(std::max(1, r.height() + dy));
    a.widget->setGeometry(r);
  }
}

void TemplateDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ApplyAnchors();
}

void TemplateDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      button->click();
    } else {
      reject();
    }
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace brenlow
