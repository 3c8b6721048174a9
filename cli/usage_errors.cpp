/*
 * Turns a failed parse into a one-line message by walking the arguments again beside the CLI11
 * command tree. UsageError follows subcommands down a path and stops at the first option or
 * command the current level does not know, adding the nearest valid spelling from ClosestName. If
 * every word is known, it reports a missing subcommand or falls back to CLI11's own text. The path
 * also supplies the message's prefix and the command to ask for help.
 */
#include "cli/usage_errors.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace brenlow::cli {

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbouring characters each count one.
size_t Distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b; row 0 and
  // column 0 are pure insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swap case: for "serach" and "search", i = j = 4 finds "ra" against "ar" and takes d[2][2]
      // + 1 = 1, where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string Suggestion(std::string_view word, const std::vector<std::string>& names) {
  const std::string closest = ClosestName(word, names);
  return closest.empty() ? std::string() : " (did you mean " + closest + "?)";
}

// "brenlow-cli search" or "brenlow-cli ledger status".
std::string CommandPath(const std::vector<const CLI::App*>& path) {
  std::string text = "brenlow-cli";
  // Starts at 1 because path[0] is the app itself, already written as the program name.
  for (size_t i = 1; i < path.size(); ++i) text += " " + path[i]->get_name();
  return text;
}

// "brenlow-cli: " or "brenlow-cli: ledger status: ", the start of every message.
std::string Prefix(const std::vector<const CLI::App*>& path) {
  std::string text = "brenlow-cli: ";
  for (size_t i = 1; i < path.size(); ++i)
    text += path[i]->get_name() + (i + 1 < path.size() ? " " : ": ");
  return text;
}

std::vector<std::string> SubcommandNames(const CLI::App& command) {
  std::vector<std::string> names;
  // The filter accepts everything, so this lists all defined subcommands; without a filter CLI11
  // returns just those it parsed.
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

// Every spelling of the command's options ("--adapter", "-h"), and whether
// the one named takes a value.
std::vector<std::string> OptionNames(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// CLI11 stores names without dashes, so each is compared with its own prefix; "-adapter" does not
// match the long name "adapter".
const CLI::Option* FindOption(const CLI::App& command, std::string_view spelled) {
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      if (spelled == "--" + name) return option;
    }
    for (const std::string& name : option->get_snames()) {
      if (spelled == "-" + name) return option;
    }
  }
  return nullptr;
}

}  // namespace

std::string ClosestName(std::string_view word, const std::vector<std::string>& names) {
  std::string best;
  size_t bestDistance = 0;
  for (const std::string& name : names) {
    const size_t distance = Distance(word, name);
    // The strict comparison keeps the earlier name when two are equally close.
    if (best.empty() || distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  // A typing error: at most a third of the word wrong, and never all of it.
  const size_t allowed = std::max<size_t>(1, std::max(word.size(), best.size()) / 3);
  // With "serach" and "search" the limit is 6 / 3 = 2, so distance 1 passes; two-letter words have
  // a limit of 1, so "ab" never suggests "cd".
  if (best.empty() || bestDistance > allowed) return {};
  return best;
}

std::string UsageError(const CLI::App& app, const std::vector<std::string>& arguments,
                       const CLI::ParseError& error) {
  std::vector<const CLI::App*> path{&app};
  bool valueNext = false;
  for (const std::string& argument : arguments) {
    const CLI::App& command = *path.back();
    if (valueNext) {
      valueNext = false;
      continue;
    }
    // A lone "-" is too short to be an option and is handled as a word below.
    if (argument.size() > 1 && argument[0] == '-') {
      // Cuts "--adapter=2" to "--adapter"; without '=', find gives npos and the whole argument
      // stays.
      const std::string spelled = argument.substr(0, argument.find('='));
      const CLI::Option* option = FindOption(command, spelled);
      if (!option) {
        return Prefix(path) + "unknown option " + spelled +
               Suggestion(spelled, OptionNames(command)) + "; see " + CommandPath(path) + " --help";
      }
      // In "--adapter 2" the next word is the value and must not be looked up as a command; in
      // "--adapter=2" spelled differs from argument, so nothing is skipped.
      valueNext = option->get_expected_min() > 0 && spelled == argument;
      continue;
    }
    const std::vector<std::string> subcommands = SubcommandNames(command);
    if (subcommands.empty()) continue;  // a positional argument (lens actions)
    const CLI::App* sub = nullptr;
    for (const CLI::App* candidate :
         command.get_subcommands([](const CLI::App*) { return true; })) {
      if (candidate->get_name() == argument) sub = candidate;
    }
    if (!sub) {
      return Prefix(path) + "unknown command " + argument + Suggestion(argument, subcommands) +
             "; see " + CommandPath(path) + " --help";
    }
    // From here on, words are checked against this subcommand's own options and children.
    path.push_back(sub);
  }
  const CLI::App& command = *path.back();
  // The sizes match only when every argument was a subcommand: "ledger" alone gives a path of 2
  // for 1 argument. With an option present, CLI11's message is used instead.
  if (command.get_require_subcommand_min() > 0 && path.size() == arguments.size() + 1 &&
      !SubcommandNames(command).empty()) {
    std::string names;
    for (const std::string& name : SubcommandNames(command))
      names += (names.empty() ? "" : ", ") + name;
    return Prefix(path) + "a command is required: " + names + "; see " + CommandPath(path) +
           " --help";
  }
  return Prefix(path) + error.what() + "; see " + CommandPath(path) + " --help";
}

}  // namespace brenlow::cli
