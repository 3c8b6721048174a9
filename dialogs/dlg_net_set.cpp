/*
 * Builds the network settings dialog on its own copy of a device record, fills it from that copy
 * and sends the edited addresses on submit. The constructor creates the controls before loading
 * them, because loading dereferences the control pointers. On submit the four address controls are
 * read and passed to SubmitNetSet, whose callback raises Submitted with the dialog's record.
 */
#include "dialogs/dlg_net_set.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "netdialogs/net_set.h"
#include "widgets/ip_address_edit.h"

namespace brenlow {

CDlgNetSet::CDlgNetSet(const DeviceEntry& device, Discovery& discovery, Messenger& messenger,
                       QWidget* parent)
    : TemplateDialog(parent, 8, 350, 161, QString::fromUtf8("网络设置")),
      m_device(device),
      discovery_(discovery),
      messenger_(messenger) {
  CreateControls();
  OnInitDialog();
}

void CDlgNetSet::CreateControls() {
  // Template 132, in template (tab) order.
  Place(new QGroupBox(QString::fromUtf8("网络设置")), 0, 21, 15, 310, 104);
  Place(new QLabel(QStringLiteral("ip")), 0, 33, 30, 8, 8);
  m_ipAddress = Place(new IpAddressEdit, IDC_IP_ADDRESS, 70, 27, 100, 15);
  Place(new QLabel(QString::fromUtf8("子网掩码")), 0, 32, 58, 34, 8);
  m_subnetMask = Place(new IpAddressEdit, IDC_SUBNET_MASK, 70, 55, 100, 15);
  Place(new QLabel(QStringLiteral("DNS")), 0, 183, 29, 14, 8);
  m_dnsServer = Place(new IpAddressEdit, IDC_DNS_SERVER, 207, 27, 100, 15);
  Place(new QLabel(QString::fromUtf8("网关")), 0, 184, 57, 21, 8);
  m_gateway = Place(new IpAddressEdit, IDC_GATEWAY, 208, 54, 100, 15);
  Place(new QLabel(QStringLiteral("mac")), 0, 32, 88, 16, 8);
  macEdit_ = Place(new QLineEdit, IDC_MAC_TEXT, 70, 85, 102, 14);
  // Display only, disabled as in the template: it takes no focus, so Enter
  // never reaches the dialog from it.
  macEdit_->setEnabled(false);
  QPushButton* submit =
      Place(new QPushButton(QString::fromUtf8("提交")), IDC_SUBMIT, 142, 129, 62, 14);
  connect(submit, &QPushButton::clicked, this, [this] { OnSubmit(); });
}

void CDlgNetSet::DoDataExchange(bool save) {
  if (save) {
    m_macText = macEdit_->text();
  } else {
    macEdit_->setText(m_macText);
  }
}

bool CDlgNetSet::OnInitDialog() {
  // Writes the still empty m_macText to the edit; the MAC shows only after the second exchange
  // below, which must follow the assignment to m_macText.
  DoDataExchange(false);
  NetSetView view = NetSetInitialView(m_device);
  m_ipAddress->SetAddress(view.ipAddress);
  m_subnetMask->SetAddress(view.subnetMask);
  m_gateway->SetAddress(view.gateway);
  m_dnsServer->SetAddress(view.dnsServer);
  m_macText = QString::fromStdString(view.macText);
  DoDataExchange(false);
  return true;
}

void CDlgNetSet::OnSubmit() {
  DoDataExchange(true);
  // The four fields share one type and go by position: address, mask, gateway, DNS. The tab order
  // has DNS before the gateway, so a swap here would still compile and send the wrong values.
  SubmitNetSet(
      m_device,
      {m_ipAddress->Fields(), m_subnetMask->Fields(), m_gateway->Fields(), m_dnsServer->Fields()},
      discovery_, messenger_, [this] { emit Submitted(m_device); });
}

}  // namespace brenlow
