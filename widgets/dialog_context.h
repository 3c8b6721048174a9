// The context every device dialog runs in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "discovery/discovery.h"
#include "platform/messenger/messenger.h"

class QWidget;

namespace brenlow {

// An address change a dialog has sent: the device and the settings it was
// sent. Empty texts were not part of the change (the legacy change-IP frame
// carries no gateway or DNS server).
struct AddressChange {
  uint8_t mac[6]{};
  bool legacy = false;  // sent as the legacy change-IP frame
  std::string ipAddress;
  std::string subnetMask;
  std::string gateway;
  std::string dnsServer;
};

// What every device dialog is given besides its record. UI thread only.
struct DialogContext {
  QWidget* parent;       // the main window
  Discovery& discovery;  // current adapter and sequence counter
  Messenger& messenger;
  const std::string& executableDirectory;  // without a trailing separator
  // Told, on the UI thread, each time an address dialog has sent a change
  // and says so; may be empty. The main window checks the change with it.
  std::function<void(const AddressChange&)> changeSubmitted = {};
};

}  // namespace brenlow
