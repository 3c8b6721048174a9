// Helpers the command implementations share: errors of the command line
// and the login of one run.
#pragma once

#include <ostream>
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

// Reads one line (without its line end) from the environment's stdin.
bool ReadPasswordLine(Environment& env, std::string& line);

}  // namespace brenlow::cli
