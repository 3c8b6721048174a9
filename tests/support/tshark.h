// Runs tshark with the project's dissector on a capture file, for tests.
// tshark runs with HOME set to a scratch directory, so a copy of the
// dissector installed in the user's plugin folder cannot load twice, and its
// stderr is kept apart from the decode.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenlow::testing {

// The tshark program on PATH, or nothing when it is not installed.
std::optional<std::string> FindTshark();

struct TsharkRun {
  int status = -1;
  std::string out;
  // stderr without the notice tshark prints when it runs as root ("Running
  // as user "root" and group "root". This could be dangerous."); anything
  // left is a real complaint (a Lua error, an unreadable file).
  std::string err;
};

// tshark -n -X lua_script:<dissector> -r <capture> <arguments...>
TsharkRun RunTshark(const std::filesystem::path& dissector, const std::filesystem::path& capture,
                    const std::vector<std::string>& arguments);

// One map per frame, from `-T fields` with each of `fields`; a field that
// occurs several times in a frame gives its values joined by '|'.
std::vector<std::map<std::string, std::string>> DecodeFields(const std::filesystem::path& dissector,
                                                             const std::filesystem::path& capture,
                                                             const std::vector<std::string>& fields,
                                                             std::string* err = nullptr);

}  // namespace brenlow::testing
