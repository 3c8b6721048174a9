#include "app/dialog_opener.h"

#include "netdialogs/dlg_change_ip.h"
#include "netdialogs/dlg_net_set.h"

namespace brenlow {

void ModalDialogOpener::OpenNetSet(const DialogContext& context, const DeviceEntry& entry) {
  CDlgNetSet dialog(entry, context.discovery, context.messenger, context.parent);
  dialog.exec();
}

void ModalDialogOpener::OpenChangeIP(const DialogContext& context, const LegacyDeviceInfo& info) {
  CDlgChangeIP dialog(info, context.discovery, context.messenger, context.parent);
  dialog.exec();
}

void ModalDialogOpener::OpenInit(const DialogContext& context, const LegacyDeviceInfo& info) {
  if (initDialog_) initDialog_(context, info);
}

}  // namespace brenlow
