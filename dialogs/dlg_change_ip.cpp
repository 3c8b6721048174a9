/*
 * Lets the operator edit a device's IP address and subnet mask and send the change. The
 * constructor builds the controls first and then fills them from the dialog's copy of the summary,
 * since OnInitDialog writes to widgets that CreateControls makes. A click on the submit button
 * hands that copy and both edited addresses to SubmitChangeIp, whose callback becomes the
 * Submitted signal.
 */
#include "dialogs/dlg_change_ip.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "netdialogs/change_ip.h"
#include "platform/text/gbk.h"
#include "widgets/ip_address_edit.h"

namespace brenlow {

CDlgChangeIP::CDlgChangeIP(const LegacyDeviceInfo& summary, Discovery& discovery,
                           Messenger& messenger, QWidget* parent)
    : TemplateDialog(parent, 8, 193, 118, QString::fromUtf8("修改IP")),
      m_summary(summary),
      discovery_(discovery),
      messenger_(messenger) {
  CreateControls();
  OnInitDialog();
}

void CDlgChangeIP::CreateControls() {
  // Template 130, in template (tab) order.
  Place(new QGroupBox(QString::fromUtf8("修改IP ")), 0, 7, 7, 179, 104);
  Place(new QLabel(QString::fromUtf8("IP地址")), 0, 14, 20, 24, 8);
  Place(new QLabel(QString::fromUtf8("子网掩码")), 0, 14, 45, 33, 8);
  m_ipAddress = Place(new IpAddressEdit, IDC_IP_ADDRESS, 60, 18, 94, 15);
  m_subnetMask = Place(new IpAddressEdit, IDC_SUBNET_MASK, 60, 40, 94, 15);
  Place(new QLabel(QString::fromUtf8("mac地址")), 0, 14, 68, 30, 8);
  m_macText = Place(new QLineEdit, IDC_MAC_TEXT, 60, 65, 95, 14);
  // Display only, disabled as in the template: it takes no focus, so Enter
  // never reaches the dialog from it.
  m_macText->setEnabled(false);
  QPushButton* submit =
      Place(new QPushButton(QString::fromUtf8("提交")), IDC_SUBMIT, 65, 90, 68, 14);
  connect(submit, &QPushButton::clicked, this, [this] { OnSubmit(); });
}

bool CDlgChangeIP::OnInitDialog() {
  ChangeIpView view = ChangeIpInitialView(m_summary);
  m_ipAddress->SetAddress(view.ipAddress);
  m_subnetMask->SetAddress(view.subnetMask);
  // The view's MAC text is GBK, while QString::fromStdString expects UTF-8.
  m_macText->setText(QString::fromStdString(GbkToUtf8(view.macText)));
  return true;
}

void CDlgChangeIP::OnSubmit() {
  // The callback reads m_summary when it runs, so the signal carries the values the summary holds
  // at that moment.
  SubmitChangeIp(m_summary, m_ipAddress->Fields(), m_subnetMask->Fields(), discovery_, messenger_,
                 [this] { emit Submitted(m_summary); });
}

}  // namespace brenlow
