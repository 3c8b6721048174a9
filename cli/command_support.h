// Helpers the command implementations share: errors of the command line
// and the login of one run.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "control/credentials.h"

namespace brenlow::cli {

// Prints "brenlow-cli: <text>" on stderr and returns `code`.
int Fail(Environment& env, int code, std::string_view text);

// The credentials of this run: --user and the line read from stdin for
// --password-stdin, the store's values for what was not given. False, with
// the reason printed on stderr, when a given value is not a valid
// credential (more than 31 GBK bytes, a character GBK lacks) or stdin holds
// no line.
bool ResolveCredentials(const LoginOptions& login, Environment& env, Credentials& credentials);

// A text from a device or a file for the terminal and the tab-separated
// output: backslash, TAB, LF and CR as \\ \t \n \r, the other C0 controls,
// DEL, the C1 controls (U+0080 to U+009F) and every byte that is not part
// of well-formed UTF-8 as \xNN; everything else (printable ASCII, UTF-8
// such as Chinese names) as it is. Such a text can never start a line,
// add a column or send the terminal an escape sequence.
std::string EscapeTextField(std::string_view text);

// The MAC (lower-case, colon-separated) of the device that answers a
// search on `adapters` with the address `ip`, for a run's record of the MAC
// before. The exit code, with the reason printed, when it cannot be told:
// a bad adapter (2), no device with that address, or two MACs with it (1).
std::optional<int> SearchedMacOf(Environment& env, const AdapterList& adapters,
                                 const std::string& ip, std::string& macText);

// Without adapters named: the MAC at `ip` from a search on the adapters
// whose subnets hold it, ended a quarter of a second after the device
// answers. The exit code, with the reason printed, only when several MACs
// answer with that address; a MAC that cannot be told (no such adapter,
// none that opens, no answer within 2 s) is said on stderr and `macText`
// stays as it is.
std::optional<int> MacOnSubnetOf(Environment& env, const std::string& ip, std::string& macText);

// Reads one line (without its line end) from the environment's stdin; from a
// terminal without echo, after a prompt on stderr.

bool ReadPasswordLine(Environment& env, std::string& line);

// Reads one line from the terminal `fd` with its echo turned off (the line
// end still shows); the terminal's settings are restored afterwards. False
// when `fd` is not a terminal or nothing was read.
bool ReadLineWithoutEcho(int fd, std::string& line);

}  // namespace brenlow::cli
