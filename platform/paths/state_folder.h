// This account's folders for what the programs keep between runs.
#pragma once

#include <filesystem>

namespace brenlow {

// $HOME when it is absolute, else the home folder of this account's passwd
// entry; empty when neither names an absolute folder.
std::filesystem::path HomeDirectory();

// The state folder of the programs: $XDG_STATE_HOME/brenlow, or
// ~/.local/state/brenlow when XDG_STATE_HOME is unset, empty or not absolute.
// Empty when no home folder is known. Nothing is created.
std::filesystem::path StateFolder();

}  // namespace brenlow
