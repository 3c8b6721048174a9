#include "widgets/template_dialog.h"

#include <QKeyEvent>
#include <QPushButton>

namespace brenlow {

TemplateDialog::TemplateDialog(QWidget* parent, int fontPoints, int widthUnits, int heightUnits,
                               const QString& caption)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      units_(TemplateFont(fontPoints)) {
  setFont(TemplateFont(fontPoints));
  setWindowTitle(caption);
  setFixedSize(units_.Size(widthUnits, heightUnits));
}

void TemplateDialog::PlaceWidget(QWidget* widget, int controlId, int x, int y, int width, int height) {
  widget->setParent(this);
  if (controlId > 0) widget->setObjectName(QString::number(controlId));
  widget->setGeometry(units_.Rect(x, y, width, height));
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
