// The Messenger of the GUI: a modal message box with no icon, the
// application's name (the executable's file name without extension) as
// caption and an OK button (Yes and No for a question). The box is owned by
// the window that is modal at that moment (the main window or the device
// dialog over it). UI thread only.
#pragma once

#include <QString>

#include "platform/messenger/messenger.h"

namespace brenlow {

// The executable's file name without its extension.
QString ApplicationName();

class MessageBoxMessenger : public Messenger {
 public:
  void Inform(std::string_view text) override;
  bool Ask(std::string_view text, std::string_view caption) override;
};

}  // namespace brenlow
