// A Discovery with an open adapter on a recording library, for driving the
// address dialogs and reading the frames they send.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "platform/text/fixed_text.h"
#include "tests/support/recording_messenger.h"
#include "tests/support/recording_packet_library.h"
#include "widgets/ip_address_edit.h"

namespace brenlow::testing {

// Tests compare sent frames with this address as the source, at offset 6.
inline const std::vector<uint8_t> kAdapterMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class DialogFixture : public ::testing::Test {
 protected:
  // Opens adapter 0 before each test. `discovery` is built from the three members declared above
  // it, so it has to stay last.
  DialogFixture()
      : library({RecordingPacketLibrary::MakeAdapter(kAdapterMac, "eth-a")}),
        discovery(library, adapters, messenger, [](const DeviceEntry&, const ReplyDetails&) {}) {
    library.ListAdapters(adapters);
    discovery.OpenCapture(0);
    // Tests count frames from zero, so anything recorded during set-up is dropped.
    library.sent.clear();
  }

  // Controls carry their template id as object name, so 1005 is found as "1005". A missing one
  // records a failure and returns null.
  template <class W>
  static W* Find(QWidget* dialog, int id) {
    W* widget = dialog->findChild<W*>(QString::number(id));
    EXPECT_NE(widget, nullptr) << "control " << id;
    return widget;
  }
  static void Type(QWidget* dialog, int id, const char* address) {
    // "255.255.0." splits into four parts, the last empty, which blanks that field. value(i) also
    // gives an empty string for a part that is absent.
    QStringList parts = QString::fromLatin1(address).split('.');
    for (int i = 0; i < 4; ++i) Find<IpAddressEdit>(dialog, id)->Field(i)->setText(parts.value(i));
  }
  static QString Shown(QWidget* dialog, int id) {
    QStringList parts;
    for (int i = 0; i < 4; ++i) parts << Find<IpAddressEdit>(dialog, id)->Field(i)->text();
    return parts.join('.');
  }

  RecordingPacketLibrary library;
  AdapterTable adapters{};
  RecordingMessenger messenger;
  Discovery discovery;
};

// `text` followed by its NUL, then `tail` up to `width` bytes.
inline std::vector<uint8_t> Field(const std::string& text, const std::vector<uint8_t>& tail,
                                  size_t width) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  // `tail` is indexed by position in the whole field: "ab" with width 5 gives a, b, 0, tail[3],
  // tail[4]. Text that fills the width is not cut.
  for (size_t i = bytes.size(); i < width; ++i) bytes.push_back(tail.at(i));
  return bytes;
}

}  // namespace brenlow::testing
