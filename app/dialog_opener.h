// How the main window opens a device dialog. Each command handler creates
// the dialog for the selected row, runs it modally over the main window and
// destroys it when it closes; its result is ignored. Tests put a recording
// opener here to see which dialog opened with which record.
#pragma once

#include <functional>
#include <string>

#include "devices/records.h"
#include "widgets/dialog_context.h"

class QDialog;

namespace brenlow {
class CDlgBatchAddress;
class CDlgBatchInit;
}  // namespace brenlow

namespace brenlow {

class DialogOpener {
 public:
  virtual ~DialogOpener() = default;
  // The network settings dialog, on its own copy of the entry.
  virtual void OpenNetSet(const DialogContext& context, const DeviceEntry& entry) = 0;
  // The legacy change-IP dialog, on its own copy of the summary.
  virtual void OpenChangeIP(const DialogContext& context, const LegacyDeviceInfo& info) = 0;
  // The initialisation dialog, on its own copy of the summary.
  virtual void OpenInit(const DialogContext& context, const LegacyDeviceInfo& info) = 0;
  // Runs the batch address dialog the main window made (modally here).
  virtual void RunBatchAddress(CDlgBatchAddress& dialog);
  // Runs the batch initialisation dialog the main window made (modally here).
  virtual void RunBatchInit(CDlgBatchInit& dialog);
};

// The production opener: CDlgNetSet and CDlgChangeIP run modally. The
// initialisation dialog is plugged in with SetInitDialog by the code that
// builds it; until then OpenInit opens nothing.
//
// Each time one of the two address dialogs reports a submit (its Submitted
// signal, raised once the change has gone and before its message shows),
// the opener tells the context's changeSubmitted with the settings sent.
class ModalDialogOpener : public DialogOpener {
 public:
  using InitDialogRunner = std::function<void(const DialogContext&, const LegacyDeviceInfo&)>;

  void SetInitDialog(InitDialogRunner runner) { initDialog_ = std::move(runner); }

  void OpenNetSet(const DialogContext& context, const DeviceEntry& entry) override;
  void OpenChangeIP(const DialogContext& context, const LegacyDeviceInfo& info) override;
  void OpenInit(const DialogContext& context, const LegacyDeviceInfo& info) override;

 protected:
  // Runs a dialog the opener created; exec() here. Tests drive the dialog
  // instead.
  virtual void Run(QDialog& dialog);

 private:
  InitDialogRunner initDialog_;
};

}  // namespace brenlow
