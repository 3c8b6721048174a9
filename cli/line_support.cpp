// What the commands that search a line share: the adapters --adapter names,
// the search's options, the MAC lists of --expect-macs and --macs, waits and
// the checks of typed addresses.
#include "cli/line_support.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "cli/arguments.h"
#include "cli/command_support.h"
#include "devices/addresses.h"
#include "line/address_plan.h"
#include "platform/sockets/plain_file.h"

namespace brenlow::cli {

namespace {

// The largest --expect-macs / --macs file: 1 MiB holds some 58,000 MACs,
// more than a line ever expects at once.
constexpr size_t kMacListLimit = 1 << 20;

// The adapters named by --adapter, checked before anything is opened:
// indexes into the adapter table, without repeats. Prints the adapters
// "all" leaves out on stderr. Nothing on a bad name (exit 2, printed).
std::optional<std::vector<int32_t>> ResolveAdapters(Environment& env, LineSearch& search,
                                                    const AdapterList& names,
                                                    std::set<int32_t>& fromAll) {
  // Kept in the order the names were given, with the first mention fixing the place; Open is later
  // called in this same order.
  std::vector<int32_t> chosen;
  auto add = [&](int32_t index) {
    if (std::find(chosen.begin(), chosen.end(), index) == chosen.end()) chosen.push_back(index);
  };
  for (const std::string& name : names) {
    if (name == "all") {
      std::vector<SkippedAdapter> skipped;
      for (int32_t index : SelectAllAdapters(search.Library(), search.Adapters(), skipped)) {
        add(index);
        // Recorded even when add finds the index already chosen, so an adapter given both by name
        // and through "all" counts as coming from "all", whichever was typed first.
        fromAll.insert(index);
      }
      for (const SkippedAdapter& s : skipped) {
        env.err << "brenlow-cli: adapter " << s.name << " skipped: " << s.reason << '\n';
      }
      continue;
    }
    std::optional<int32_t> index = FindAdapter(search.Adapters(), name);
    if (!index) {
      Fail(env, kExitUsage, "--adapter: no such adapter: " + name);
      return std::nullopt;
    }
    add(*index);
  }
  return chosen;
}

}  // namespace

// Returns nothing when the search can go on, otherwise the exit code to end with. An adapter asked
// for only by name must open, or the command fails at once; one that "all" brought in is skipped
// with a note on stderr.
std::optional<int> OpenAdapters(Environment& env, LineSearch& search, LineMessenger& messenger,
                                const AdapterList& names) {
  std::set<int32_t> fromAll;
  std::optional<std::vector<int32_t>> chosen = ResolveAdapters(env, search, names, fromAll);
  if (!chosen) return kExitUsage;
  for (int32_t index : *chosen) {
    const bool quiet = fromAll.count(index) > 0;
    // Quiet lasts for this one Open call and is reset before the result is looked at, so no return
    // or continue can leave the messenger quiet.
    messenger.SetQuiet(quiet);
    bool opened = search.Open(index);
    messenger.SetQuiet(false);
    if (opened) continue;
    if (!quiet) return kExitFailed;
    env.err << "brenlow-cli: adapter " << AdapterName(search.Adapters().adapters[index])
            << " skipped: cannot be opened\n";
  }
  // Reached with nothing open when "all" yielded no adapter, when each one it yielded failed to
  // open, or when names is empty.
  if (search.OpenAdapters().empty()) return Fail(env, kExitFailed, "no adapter to search on");
  return std::nullopt;
}

LineSearch::Options SearchOptionsFor(const Credentials& credentials, const Environment& env,
                                     bool lookUp) {
  LineSearch::Options options;
  options.legacyGatewayLookup = lookUp;
  options.credentials = credentials;
  options.timeouts = env.timeouts;
  return options;
}

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  // The separator goes before each item but the first: "a", "b", "c" with ", " gives "a, b, c",
  // and an empty list gives an empty string.
  for (size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

// Default stream formatting drops trailing zeros, which std::to_string would keep: 2.0 becomes "2"
// and 0.5 becomes "0.5".
std::string SecondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// Appends to macs without clearing it or removing repeats. On a bad line it prints the error and
// returns false, with the MACs of earlier lines already added.
bool ReadMacFile(Environment& env, const char* flag, const std::string& path,
                 std::vector<uint64_t>& macs) {
  std::string content, error;
  if (!ReadRegularFile(path, kMacListLimit, content, error)) {
    Fail(env, kExitUsage,
         std::string(flag) + ": cannot read " + EscapeTextField(path) + ": " + error);
    return false;
  }
  std::string_view rest = content;
  // A UTF-8 byte order mark would otherwise stick to the first line's text and be parsed as part
  // of the MAC.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  // The count goes up in the loop header, so blank and comment lines skipped by continue still
  // count and the number in an error matches the file.
  for (size_t number = 1; !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves end at npos; adding 1 to that would wrap to 0 and read
    // the same line forever, hence the separate case.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view text = line.substr(0, line.find('#'));
    // Carriage return counts as blank so that files with CRLF line ends parse too.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    text = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    uint8_t mac[6];
    if (!ParseMacArgument(text, mac)) {
      constexpr size_t kShown = 40;
      // Cut to 40 bytes before escaping, so a huge line cannot flood the message and no escape
      // sequence is split.
      std::string shown = EscapeTextField(text.substr(0, kShown));
      if (text.size() > kShown) shown += "...";
      Fail(env, kExitUsage,
           std::string(flag) + ": " + EscapeTextField(path) + ":" + std::to_string(number) +
               ": not a MAC address: " + shown);
      return false;
    }
    macs.push_back(MacKeyOf(mac));
  }
  return true;
}

std::string MacOf(uint64_t key) {
  uint8_t mac[6];
  MacOfKey(key, mac);
  return FormatMac(mac);
}

bool CheckWait(Environment& env, const char* flag, double seconds,
               std::chrono::milliseconds& wait) {
  if (ParseWait(seconds, wait)) return true;
  Fail(env, kExitUsage, std::string(flag) + ": must be 0 to 3600 seconds");
  return false;
}

// Checks only what the options that were given mean: an absent one, or a text ParseIpv4 does not
// accept, passes here without a message. The first problem found is printed and ends the check.
bool CheckTypedAddresses(Environment& env, const std::optional<std::string>& ip,
                         const std::optional<std::string>& mask,
                         const std::optional<std::string>& gateway,
                         const std::optional<std::string>& dns) {
  uint32_t value = 0;
  if (ip && ParseIpv4(*ip, value)) {
    if (std::string problem = UnusableDeviceAddress(value); !problem.empty()) {
      Fail(env, kExitUsage, "--ip: " + *ip + " is " + problem + ", which no device can have");
      return false;
    }
  }
  if (mask && ParseIpv4(*mask, value) && !ContiguousMask(value)) {
    Fail(env, kExitUsage, "--mask: " + *mask + " is not a subnet mask (ones, then zeros)");
    return false;
  }
  // The pairs hold pointers to the optionals, so no string is copied; *text is the optional and
  // **text the string in it.
  for (auto [flag, text] : {std::pair{"--gateway", &gateway}, std::pair{"--dns", &dns}}) {
    if (!*text || !ParseIpv4(**text, value)) continue;
    if (std::string problem = UnusableServerAddress(value); !problem.empty()) {
      Fail(env, kExitUsage, std::string(flag) + ": " + **text + " is " + problem);
      return false;
    }
  }
  return true;
}

}  // namespace brenlow::cli
