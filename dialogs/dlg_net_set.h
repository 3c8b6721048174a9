// CDlgNetSet, the network settings dialog (template 132, "网络设置"): shows
// a current-protocol device's IP address (1004), subnet mask (1005), gateway
// (1007), DNS server (1006) and MAC address (1032), and on "提交" (1011)
// sends the set-network request built from the controls (net_set.h). It
// works on its own copy of the device record. UI thread only.
#pragma once

#include <QString>

#include "devices/records.h"
#include "discovery/discovery.h"
#include "platform/messenger/messenger.h"
#include "widgets/template_dialog.h"

class QLineEdit;

namespace brenlow {

class IpAddressEdit;

class CDlgNetSet : public TemplateDialog {
  Q_OBJECT

 public:
  enum ControlId {
    IDC_IP_ADDRESS = 1004,
    IDC_SUBNET_MASK = 1005,
    IDC_DNS_SERVER = 1006,
    IDC_GATEWAY = 1007,
    IDC_SUBMIT = 1011,
    IDC_MAC_TEXT = 1032,
  };

  CDlgNetSet(const DeviceEntry& device, Discovery& discovery, Messenger& messenger,
             QWidget* parent = nullptr);

  // The dialog's copy of the record, as the last submit left it.
  const DeviceEntry& Device() const { return m_device; }

 signals:
  // A submit has sent the request (before its message shows); `sent` is
  // the record with the addresses it carried.
  void Submitted(const DeviceEntry& sent);

 private:
  void CreateControls();
  // Moves the MAC text between member and edit 1032 (save: from the edit).
  void DoDataExchange(bool save);
  bool OnInitDialog();
  void OnSubmit();  // 1011

  DeviceEntry m_device;
  IpAddressEdit* m_ipAddress = nullptr;   // 1004
  IpAddressEdit* m_subnetMask = nullptr;  // 1005
  IpAddressEdit* m_gateway = nullptr;     // 1007
  IpAddressEdit* m_dnsServer = nullptr;   // 1006
  QString m_macText;                      // 1032

  QLineEdit* macEdit_ = nullptr;
  Discovery& discovery_;
  Messenger& messenger_;
};

}  // namespace brenlow
