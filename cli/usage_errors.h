// What brenlow-cli says about a command line it cannot take: one line on
// stderr that starts with "brenlow-cli:", names the command, the word it
// did not know and the closest valid one ("did you mean search?").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace brenlow::cli {

// The name of `names` closest to `word` (edit distance, a swap of two
// neighbours counted once), when it is close enough to be a typing error;
// empty otherwise.
std::string ClosestName(std::string_view word, const std::vector<std::string>& names);

// The message for `error`, raised while `app` parsed `arguments` (in the
// order given). An unknown command or option is named first, whatever
// CLI11 complained of (it reports a missing required option before an
// unknown one).
std::string UsageError(const CLI::App& app, const std::vector<std::string>& arguments,
                       const CLI::ParseError& error);

}  // namespace brenlow::cli
