// CDlgChangeIP, the legacy change-IP dialog (template 130, "修改IP"): shows a
// device summary's IP address (1004), subnet mask (1005) and MAC text
// (1006), and on "提交" (1007) broadcasts the legacy change-IP frame unless
// neither address changed since it opened or since the last send
// (change_ip.h). It works on its own copy of the summary. UI thread only.
#pragma once

#include "devices/records.h"
#include "discovery/discovery.h"
#include "platform/messenger/messenger.h"
#include "widgets/template_dialog.h"

class QLineEdit;

namespace brenlow {

class IpAddressEdit;

class CDlgChangeIP : public TemplateDialog {
  Q_OBJECT

 public:
  enum ControlId {
    IDC_IP_ADDRESS = 1004,
    IDC_SUBNET_MASK = 1005,
    IDC_MAC_TEXT = 1006,
    IDC_SUBMIT = 1007,
  };

  CDlgChangeIP(const LegacyDeviceInfo& summary, Discovery& discovery, Messenger& messenger,
               QWidget* parent = nullptr);

  // The dialog's copy of the summary; it holds the values last sent.
  const LegacyDeviceInfo& Summary() const { return m_summary; }

 signals:
  // A submit has broadcast the change (before its message shows); `sent`
  // is the summary with the address and mask it carried.
  void Submitted(const LegacyDeviceInfo& sent);

 private:
  void CreateControls();
  bool OnInitDialog();
  void OnSubmit();  // 1007

  IpAddressEdit* m_ipAddress = nullptr;   // 1004
  IpAddressEdit* m_subnetMask = nullptr;  // 1005
  QLineEdit* m_macText = nullptr;         // 1006
  LegacyDeviceInfo m_summary;

  Discovery& discovery_;
  Messenger& messenger_;
};

}  // namespace brenlow
