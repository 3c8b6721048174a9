// The main window's system menu: the template's "关闭" and, beside it,
// "关于 Brenlow", which names the program and its version (the string of
// `brenlow-cli --version`, the production records and the package). Window
// managers on Linux do not let a program add to their own window menu, so
// the window carries it: a right click on the window's free area, or
// Alt+Space where the window manager leaves that key to the window.
#pragma once

#include <string>

class QDialog;

namespace brenlow {

class Messenger;

// The text of "关于 Brenlow": the program, its version, what it does.
std::string AboutText();

// Adds the menu to `window`; "关于 Brenlow" (object name "aboutBrenlow")
// shows AboutText() through `messenger`, "关闭" (object name
// "systemClose") closes the window as its close box does.
void InstallSystemMenu(QDialog& window, Messenger& messenger);

}  // namespace brenlow
