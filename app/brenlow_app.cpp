#include "app/brenlow_app.h"

#include <QScreen>
#include <memory>

#include "app/brenlow_dlg.h"
#include "provisioning/dlg_init.h"
#include "widgets/message_box_messenger.h"

namespace brenlow {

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
  Credentials credentials = credentials_ ? credentials_() : Credentials{};
  std::unique_ptr<QSettings> windowSettings = windowSettings_ ? windowSettings_() : nullptr;

  MessageBoxMessenger messenger;
  ModalDialogOpener opener;
  opener.SetInitDialog([credentials](const DialogContext& context, const LegacyDeviceInfo& info) {
    RunInitDialog(context, info, credentials);
  });
  {
    auto dialog =
        std::make_unique<CBrenlowDlg>(MainWindowServices{library_, messenger, opener, credentials});
    if (mainWindowHook_) mainWindowHook_(*dialog);
    dialog->exec();  // the result is not used
  }
  return false;
}

}  // namespace brenlow
