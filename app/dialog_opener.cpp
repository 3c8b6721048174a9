#include "app/dialog_opener.h"

#include <QDialog>
#include <cstring>

#include "app/dlg_batch_address.h"
#include "app/dlg_batch_init.h"
#include "dialogs/dlg_change_ip.h"
#include "dialogs/dlg_net_set.h"
#include "netdialogs/change_ip.h"
#include "netdialogs/net_set.h"
#include "platform/text/fixed_text.h"

namespace brenlow {

namespace {

// Passes every message on; just before `submitted` is shown, calls
// `onSubmitted` (the dialog has sent its frame by then).
class SubmitWatch : public Messenger {
 public:
  SubmitWatch(Messenger& target, std::string_view submitted)
      : target_(target), submitted_(submitted) {}

  std::function<void()> onSubmitted;

  void Inform(std::string_view text) override {
    if (text == submitted_ && onSubmitted) onSubmitted();
    target_.Inform(text);
  }
  void InformDetail(std::string_view text, std::string_view detail) override {
    target_.InformDetail(text, detail);
  }
  bool Ask(std::string_view text, std::string_view caption) override {
    return target_.Ask(text, caption);
  }

 private:
  Messenger& target_;
  std::string_view submitted_;
};

}  // namespace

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
  SubmitWatch watch(context.messenger, kNetSetSubmitted);
  CDlgNetSet dialog(entry, context.discovery, watch, context.parent);
  if (context.changeSubmitted) {
    watch.onSubmitted = [&] {
      const DeviceEntry& sent = dialog.Device();
      AddressChange change;
      std::memcpy(change.mac, sent.macAddress, 6);
      change.ipAddress = ReadText(sent.netParams.ipAddress);
      change.subnetMask = ReadText(sent.netParams.subnetMask);
      change.gateway = ReadText(sent.netParams.gateway);
      change.dnsServer = ReadText(sent.netParams.dnsServer);
      context.changeSubmitted(change);
    };
  }
  Run(dialog);
}

void ModalDialogOpener::OpenChangeIP(const DialogContext& context, const LegacyDeviceInfo& info) {
  SubmitWatch watch(context.messenger, kChangeIpSubmitted);
  CDlgChangeIP dialog(info, context.discovery, watch, context.parent);
  if (context.changeSubmitted) {
    // The frame names the device by its MAC text; the summary came from the
    // row's entry, whose MAC address is that text's.
    const DeviceEntry row = FromLegacyDeviceInfo(info);
    watch.onSubmitted = [&context, &dialog, row] {
      AddressChange change;
      std::memcpy(change.mac, row.macAddress, 6);
      change.legacy = true;
      change.ipAddress = ReadText(dialog.Summary().ipAddress);
      change.subnetMask = ReadText(dialog.Summary().subnetMask);
      context.changeSubmitted(change);
    };
  }
  Run(dialog);
}

void ModalDialogOpener::OpenInit(const DialogContext& context, const LegacyDeviceInfo& info) {
  if (initDialog_) initDialog_(context, info);
}

}  // namespace brenlow
