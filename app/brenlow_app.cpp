#include "app/brenlow_app.h"

#include <QScreen>
#include <memory>

#include "app/brenlow_dlg.h"
#include "appsettings/credential_settings.h"
#include "dialogs/dlg_init.h"
#include "ledger/ledger.h"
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

CBrenlowApp::CBrenlowApp(int& argc, char** argv, PacketLibrary& library,
                         CredentialsSource credentials)
    : QApplication(argc, argv), library_(library), credentials_(std::move(credentials)) {}

bool CBrenlowApp::InitInstance() {
  // The standard controls and the framework are ready once QApplication is
  // constructed; Qt's own texts (the message boxes' buttons) in Chinese.
  InstallChineseQtTranslations(*this);
  // The settings location holds the control connection's credentials and
  // the main window's layout.
  setOrganizationName(QString::fromUtf8(kSettingsLocation));
  CredentialsSource credentials = [this] { return credentials_ ? credentials_() : Credentials{}; };
  std::unique_ptr<QSettings> windowSettings = windowSettings_ ? windowSettings_() : nullptr;

  MessageBoxMessenger messenger;
  ModalDialogOpener opener;
  opener.SetInitDialog([credentials](const DialogContext& context, const LegacyDeviceInfo& info) {
    RunInitDialog(context, info, credentials(), ConfiguredInitLedger());
  });
  {
    MainWindowServices services{library_, messenger, opener, credentials, gatewayLookupOn_};
    // The window remembers its size and columns here.
    services.settings = windowSettings.get();
    services.doctor = doctorSetup_;
    services.batchVerifyWait = batchVerifyWait_;
    auto dialog = std::make_unique<CBrenlowDlg>(services);
    if (mainWindowHook_) mainWindowHook_(*dialog);
    dialog->exec();  // the result is not used
  }
  return false;
}

}  // namespace brenlow
