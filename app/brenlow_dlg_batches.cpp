// CBrenlowDlg's batch commands, "批量设置" and "批量初始化" (each a button
// under the commands and an entry of the rows' menu): the selected rows go
// to their dialog, whose run searches and sends on the window's own
// captures while the window waits on the dialog.
#include <string>
#include <utility>
#include <vector>

#include "app/brenlow_dlg.h"
#include "app/dlg_batch_address.h"
#include "app/dlg_batch_init.h"

namespace brenlow {

void CBrenlowDlg::BatchStarted(const std::vector<uint64_t>& changing) {
  checks_.CancelAll();
  captures_.EndSearches();
  for (uint64_t mac : changing) model_.NoteChangeSent(MacAddress::FromKey(mac).data());
  batchRunning_ = true;
  UpdateStatus();
}

void CBrenlowDlg::BatchEnded() {
  if (!batchRunning_) return;
  batchRunning_ = false;
  UpdateStatus();
}

void CBrenlowDlg::OnBatch() {
  const std::vector<int> rows = chrome_->SelectedSourceRows();
  if (rows.empty()) return;
  BatchAddressServices services{library_};
  services.verifyWait = batchVerifyWait_;
  services.searchSession = &session_;
  // Every listed device, so no address in use in the list is handed out.
  services.devices.reserve(static_cast<size_t>(model_.rowCount()));
  for (int row = 0; row < model_.rowCount(); ++row) {
    if (std::optional<LineDevice> device = model_.Device(row))
      services.devices.push_back(std::move(*device));
  }
  for (int row : rows) services.selected.push_back(model_.Keys(row).mac);
  for (const std::string& text : PcAddresses(adapters_)) {
    uint32_t value = 0;
    if (ParseIpv4(text, value)) services.pcAddresses.push_back(value);
  }
  services.chooseExportFile = chooseExportFile_;
  services.runStarted = [this, changing = services.selected] { BatchStarted(changing); };
  services.runEnded = [this] { BatchEnded(); };
  services.deviceDone = [this](const PlannedDevice& device, const PlanResult& result) {
    if (result.step != PlanStep::kVerified && result.step != PlanStep::kNotVerified) return;
    ShowCheckedChange(model_, model_.RowOfMac(device.mac), result.verification,
                      result.step == PlanStep::kVerified);
  };
  CDlgBatchAddress dialog(std::move(services), this);
  opener_.RunBatchAddress(dialog);
  BatchEnded();  // also when the dialog went before its run ended
}

void CBrenlowDlg::OnBatchInit() {
  std::vector<LineDevice> devices;
  for (int row : chrome_->SelectedSourceRows()) {
    if (std::optional<LineDevice> device = model_.Device(row))
      devices.push_back(std::move(*device));
  }
  if (devices.empty()) return;
  BatchInitServices services = BatchInitFromWindow(
      library_, std::move(devices), gatewayCredentials_ ? gatewayCredentials_() : Credentials{},
      executableDirectory_);
  std::vector<uint64_t> changing;
  for (const LineDevice& device : services.devices)
    changing.push_back(MacKeyOf(device.entry.macAddress));
  services.searchSession = &session_;
  services.runStarted = [this, changing] { BatchStarted(changing); };
  services.runEnded = [this] { BatchEnded(); };
  CDlgBatchInit dialog(std::move(services), this);
  opener_.RunBatchInit(dialog);
  BatchEnded();
}

}  // namespace brenlow
