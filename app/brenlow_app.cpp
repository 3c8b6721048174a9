#include "app/brenlow_app.h"

#include <memory>

#include "app/brenlow_dlg.h"
#include "appsettings/credential_settings.h"
#include "ledger/ledger.h"
#include "provisioning/dlg_init.h"
#include "widgets/message_box_messenger.h"

namespace brenlow {
namespace {

// BRENLOW_LEDGER or the setting "ledger/location", and "ledger/station",
// from the application's settings; read at each use of the dialog.
InitLedgerSettings ConfiguredInitLedger() {
  std::unique_ptr<QSettings> settings = OpenApplicationSettings();
  auto value = [&settings](std::string_view key) {
    return settings->value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())))
        .toString()
        .toStdString();
  };
  return {ConfiguredLedger(value(kLedgerSettingKey)), value(kStationSettingKey)};
}

}  // namespace

CBrenlowApp::CBrenlowApp(int& argc, char** argv, PacketLibrary& library, CredentialsSource credentials)
    : QApplication(argc, argv), library_(library), credentials_(std::move(credentials)) {}

bool CBrenlowApp::InitInstance() {
  // The standard controls and the framework are ready once QApplication is
  // constructed. The settings location holds no window state, only the
  // control connection's credentials.
  setOrganizationName(QString::fromUtf8(kSettingsLocation));
  CredentialsSource credentials = [this] { return credentials_ ? credentials_() : Credentials{}; };

  MessageBoxMessenger messenger;
  ModalDialogOpener opener;
  opener.SetInitDialog([credentials](const DialogContext& context, const LegacyDeviceInfo& info) {
    RunInitDialog(context, info, credentials(), ConfiguredInitLedger());
  });
  {
    auto dialog = std::make_unique<CBrenlowDlg>(
        MainWindowServices{library_, messenger, opener, credentials, gatewayLookupOn_});
    if (mainWindowHook_) mainWindowHook_(*dialog);
    dialog->exec();  // the result is not used
  }
  return false;
}

}  // namespace brenlow
