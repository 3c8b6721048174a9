/*
 * Builds a framed row of four line edits with dots between them and converts between their texts
 * and address bytes. Keystrokes reach eventFilter first, which handles the dot and Backspace
 * across fields; what it lets through is checked by the validator, and OnEdited then caps the
 * number and moves the focus on. The texts are the only state, so Fields parses them on each call.
 */
#include "widgets/ip_address_edit.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <algorithm>

namespace brenlow {

IpAddressEdit::IpAddressEdit(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 0, 2, 0);
  layout->setSpacing(0);
  // The pattern limits only the characters and the length, so 300 gets through here and is lowered
  // in OnEdited.
  auto* validator =
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      auto* dot = new QLabel(QStringLiteral("."), this);
      dot->setAlignment(Qt::AlignCenter);
      layout->addWidget(dot);
    }
    auto* field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("field%1").arg(i));
    field->setFrame(false);
    field->setAlignment(Qt::AlignCenter);
    field->setValidator(validator);
    field->setMaxLength(3);
    field->installEventFilter(this);
    // textEdited fires for user edits but not for setText, so SetAddress moves no focus and the
    // cap in OnEdited does not call itself again.
    connect(field, &QLineEdit::textEdited, this, [this, i] { OnEdited(i); });
    layout->addWidget(field, 1);
    fields_[static_cast<size_t>(i)] = field;
  }
  setFocusProxy(fields_[0]);
}

void IpAddressEdit::SetAddress(uint32_t address) {
  AddressFields bytes = UnpackAddress(address);
  for (size_t i = 0; i < 4; ++i) fields_[i]->setText(QString::number(bytes[i]));
}

AddressFields IpAddressEdit::Fields() const {
  AddressFields result{};
  for (size_t i = 0; i < 4; ++i) {
    int value = fields_[i]->text().toInt();  // blank reads 0
    // The cap comes before the narrowing cast, which would otherwise turn 300 into 44.
    result[i] = static_cast<uint8_t>(std::min(value, 255));
  }
  return result;
}

void IpAddressEdit::OnEdited(int index) {
  QLineEdit* field = fields_[static_cast<size_t>(index)];
  if (field->text().toInt() > 255) field->setText(QStringLiteral("255"));
  // Runs after the cap, so 300 becomes 255, still three digits, and moves on. The next field is
  // selected so that typing replaces its old number.
  if (field->text().size() == 3 && index < 3) {
    fields_[static_cast<size_t>(index + 1)]->setFocus();
    fields_[static_cast<size_t>(index + 1)]->selectAll();
  }
}

bool IpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    for (int i = 0; i < 4; ++i) {
      if (watched != fields_[static_cast<size_t>(i)]) continue;
      if (key->key() == Qt::Key_Period) {
        if (i < 3) {
          fields_[static_cast<size_t>(i + 1)]->setFocus();
          fields_[static_cast<size_t>(i + 1)]->selectAll();
        }
        return true;  // the dot itself is never typed into a field
      }
      // Backspace at the very start of a field, with nothing selected, steps back to the end of
      // the previous field. It deletes nothing there; the next Backspace does.
      if (key->key() == Qt::Key_Backspace && i > 0 &&
          fields_[static_cast<size_t>(i)]->cursorPosition() == 0 &&
          !fields_[static_cast<size_t>(i)]->hasSelectedText()) {
        fields_[static_cast<size_t>(i - 1)]->setFocus();
        fields_[static_cast<size_t>(i - 1)]->end(false);
        return true;
      }
    }
  }
  return QFrame::eventFilter(watched, event);
}

}  // namespace brenlow
