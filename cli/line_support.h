// What the commands that search a line share (search, set-net, change-ip,
// assign, provision): the messenger of a search over several adapters, the
// opening of the adapters --adapter names, the search's options, the MAC
// lists of --expect-macs and --macs, waits and the checks of typed
// addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A file of MAC addresses, one per line; blank lines and "#" comments are
// ignored, and a UTF-8 byte order mark at the start is skipped. It must be a
// regular file of at most 1 MiB, opened without blocking (a FIFO without a
// writer, /dev/zero or a directory is refused at once). False, with the
// error printed (exit 2), for a file that cannot be read or a line that is
// not a MAC address; the line is shown escaped and cut short, so a binary
// file's bytes never reach the terminal.
bool ReadMacFile(Environment& env, const char* flag, const std::string& path,
                 std::vector<uint64_t>& macs);

// A wait option (`flag`) of 0 to 3600 seconds; false, with the error
// printed (exit 2), otherwise.
bool CheckWait(Environment& env, const char* flag, double seconds, std::chrono::milliseconds& wait);

// The typed addresses of an address change that no device could use,
// refused (false, exit 2, printed) before anything is sent: an --ip that is
// multicast, loopback, 0.0.0.0 or the limited broadcast address; a --mask
// that is not contiguous; a --gateway or --dns that is multicast or the
// limited broadcast address.
bool CheckTypedAddresses(Environment& env, const std::optional<std::string>& ip,
                         const std::optional<std::string>& mask,
                         const std::optional<std::string>& gateway,
                         const std::optional<std::string>& dns);

// A MAC of a search's key (MacKeyOf), lower-case and colon-separated.
std::string MacOf(uint64_t key);

// Seconds as the messages give them ("2", "0.5").
std::string SecondsText(double seconds);

// The items with `separator` between them.
std::string Joined(const std::vector<std::string>& items, const char* separator);

}  // namespace brenlow::cli
