// What the commands that search a line share: the messenger of a search
// over several adapters, the opening of the adapters --adapter names, and
// the search's options.
#pragma once

#include <optional>
#include <string_view>

#include "cli/cli.h"
#include "cli/printing_messenger.h"
#include "line/line_search.h"

namespace brenlow::cli {

// Passes messages to the printing messenger, except while quiet (opening
// the adapters of "all", whose failures are reported on stderr instead).
class LineMessenger : public Messenger {
 public:
  explicit LineMessenger(PrintingMessenger& target) : target_(target) {}
  void Inform(std::string_view text) override {
    if (!quiet_) target_.Inform(text);
  }
  bool Ask(std::string_view text, std::string_view caption) override {
    return target_.Ask(text, caption);
  }
  void SetQuiet(bool quiet) { quiet_ = quiet; }

 private:
  PrintingMessenger& target_;
  bool quiet_ = false;
};

// Opens the adapters named by --adapter. An adapter named on its own that
// cannot be opened fails the run ("打开网络设备失败", exit 1); one of "all"
// is skipped with the reason on stderr. The exit code when the run cannot
// go on.
std::optional<int> OpenAdapters(Environment& env, LineSearch& search, LineMessenger& messenger,
                                const AdapterList& names);

LineSearch::Options SearchOptionsFor(const Credentials& credentials, const Environment& env,
                                     bool lookUp);

}  // namespace brenlow::cli
