// The context every device dialog runs in.
#pragma once

#include <string>

#include "discovery/discovery.h"
#include "platform/messenger/messenger.h"

class QWidget;

namespace brenlow {

// What every device dialog is given besides its record. UI thread only.
struct DialogContext {
  QWidget* parent;       // the main window
  Discovery& discovery;  // current adapter and sequence counter
  Messenger& messenger;
  const std::string& executableDirectory;  // without a trailing separator
};

}  // namespace brenlow
