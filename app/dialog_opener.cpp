/*
 * Runs the device dialogs modally and, for the two address dialogs, turns each submit into an
 * AddressChange passed to the context's changeSubmitted. Those dialogs are locals of the opening
 * method, so the signal must be connected before Run, and both dialog and connection are gone when
 * the method returns.
 */
#include "app/dialog_opener.h"

#include <QDialog>
#include <cstring>

#include "app/dlg_batch_address.h"
#include "app/dlg_batch_init.h"
#include "dialogs/dlg_change_ip.h"
#include "dialogs/dlg_net_set.h"
#include "platform/text/fixed_text.h"

namespace brenlow {

void DialogOpener::RunBatchAddress(CDlgBatchAddress& dialog) {
  dialog.exec();
}

void DialogOpener::RunBatchInit(CDlgBatchInit& dialog) {
  dialog.exec();
}

void ModalDialogOpener::Run(QDialog& dialog) {
  dialog.exec();
}

void ModalDialogOpener::OpenNetSet(const DialogContext& context, const DeviceEntry& entry) {
  CDlgNetSet dialog(entry, context.discovery, context.messenger, context.parent);
  if (context.changeSubmitted) {
    // Capturing context by reference holds because the connection ends with the local dialog,
    // before the caller's context can go. Without a changeSubmitted callback nothing is connected,
    // since calling an empty std::function throws.
    QObject::connect(&dialog, &CDlgNetSet::Submitted, &dialog, [&context](const DeviceEntry& sent) {
      AddressChange change;
      std::memcpy(change.mac, sent.macAddress, 6);
      change.ipAddress = ReadText(sent.netParams.ipAddress);
      change.subnetMask = ReadText(sent.netParams.subnetMask);
      change.gateway = ReadText(sent.netParams.gateway);
      change.dnsServer = ReadText(sent.netParams.dnsServer);
      context.changeSubmitted(change);
    });
  }
  Run(dialog);
}

void ModalDialogOpener::OpenChangeIP(const DialogContext& context, const LegacyDeviceInfo& info) {
  CDlgChangeIP dialog(info, context.discovery, context.messenger, context.parent);
  if (context.changeSubmitted) {
    // The frame names the device by its MAC text; the summary came from the
    // row's entry, whose MAC address is that text's.
    const DeviceEntry row = FromLegacyDeviceInfo(info);
    // row is captured by value because it is declared after dialog and so is destroyed before it.
    QObject::connect(&dialog, &CDlgChangeIP::Submitted, &dialog,
                     [&context, row](const LegacyDeviceInfo& sent) {
                       AddressChange change;
                       std::memcpy(change.mac, row.macAddress, 6);
                       // Only address and mask are filled for a legacy change; gateway and
                       // dnsServer keep the defaults of AddressChange.
                       change.legacy = true;
                       change.ipAddress = ReadText(sent.ipAddress);
                       change.subnetMask = ReadText(sent.subnetMask);
                       context.changeSubmitted(change);
                     });
  }
  Run(dialog);
}

void ModalDialogOpener::OpenInit(const DialogContext& context, const LegacyDeviceInfo& info) {
  // Without a runner this does nothing; calling the empty std::function would throw
  // std::bad_function_call.
  if (initDialog_) initDialog_(context, info);
}

}  // namespace brenlow
