// The Messenger of the GUI: a modal message box with no icon, the
// application's name (the executable's file name without extension) as
// caption and an OK button (Yes and No for a question). The box is owned by
// the window that is modal at that moment (the main window or the device
// dialog over it). A detail (the cause of a failure) is a line of its own
// under the message. UI thread only.
#pragma once

#include <QString>

#include "platform/messenger/messenger.h"

class QCoreApplication;

namespace brenlow {

// The executable's file name without its extension.
QString ApplicationName();

// Loads Qt's own Chinese translations (qtbase_zh_CN from Qt's translations
// folder, installed by qt6-translations-l10n), so the standard buttons of
// the message boxes read 确定 / 是 / 否 whatever the machine's locale. The
// translator belongs to `app`. False when the file is not there (the
// buttons then stay in English).
bool InstallChineseQtTranslations(QCoreApplication& app);

class MessageBoxMessenger : public Messenger {
 public:
  void Inform(std::string_view text) override;
  void InformDetail(std::string_view text, std::string_view detail) override;
  bool Ask(std::string_view text, std::string_view caption) override;
};

}  // namespace brenlow
