// An IP address control: four number fields of 0 to 255 separated by dots
// in one bordered box. It is set from one 32-bit value (field 0 in the top
// byte) and read as four fields, a blank field reading 0. Typing '.' or a
// third digit moves to the next field; a number above 255 becomes 255.
#pragma once

#include <QFrame>
#include <array>
#include <cstdint>

#include "netdialogs/dotted_quad.h"

class QLineEdit;

namespace brenlow {

class IpAddressEdit : public QFrame {
  Q_OBJECT

 public:
  explicit IpAddressEdit(QWidget* parent = nullptr);

  // Shows the four bytes of `address`, field 0 from bits 24 to 31.
  void SetAddress(uint32_t address);
  // The four fields; a blank field reads 0.
  AddressFields Fields() const;
  // Field `index` (0 to 3), for typing into it.
  QLineEdit* Field(int index) const { return fields_[static_cast<size_t>(index)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnEdited(int index);

  std::array<QLineEdit*, 4> fields_{};
};

}  // namespace brenlow
