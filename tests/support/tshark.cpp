/*
 * Runs tshark on a capture file with a Lua dissector loaded and turns its field output into one
 * map per line. DecodeFields builds the arguments, RunTshark quotes them into a shell command and
 * collects both output streams, and DecodeFields then splits the result at the tabs.
 */
#include "tests/support/tshark.h"

#include <sstream>

#include "tests/support/scratch_directory.h"
#include "tests/support/subprocess.h"

namespace brenlow::testing {
namespace {

// Within single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Empty lines go too, so a run with nothing else to report gives an empty string.
std::string WithoutRootNotice(const std::string& err) {
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Running as user \"root\"", 0) == 0) continue;
    if (line.empty()) continue;
    kept += line + '\n';
  }
  return kept;
}

}  // namespace

std::optional<std::string> FindTshark() {
  std::string found;
  // "command" is built into the shell, so it has to run through sh. A non-zero status means no
  // tshark was found.
  if (RunCommand({"sh", "-c", "command -v tshark"}, &found) != 0) return std::nullopt;
  while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  if (found.empty()) return std::nullopt;
  return found;
}

TsharkRun RunTshark(const std::filesystem::path& dissector, const std::filesystem::path& capture,
                    const std::vector<std::string>& arguments) {
  // A fresh home keeps the user's own tshark settings from changing the output. It is deleted on
  // return, so errFile has to be read before that.
  ScratchDirectory home;
  const std::filesystem::path errFile = home.path() / "stderr.txt";
  std::string command = "tshark -n -X " + ShellQuote("lua_script:" + dissector.string()) + " -r " +
                        ShellQuote(capture.string());
  for (const std::string& argument : arguments) command.append(" ").append(ShellQuote(argument));
  // RunCommand merges stderr into the output; redirecting it to a file keeps messages out of the
  // decoded fields.
  command += " 2>" + ShellQuote(errFile.string());
  TsharkRun run;
  run.status = RunCommand({"sh", "-c", command}, &run.out,
                          {"HOME=" + home.path().string(),
                           "XDG_CONFIG_HOME=" + home.path().string(), "LC_ALL=C.UTF-8"});
  run.err = WithoutRootNotice(ReadWholeFile(errFile));
  return run;
}

std::vector<std::map<std::string, std::string>> DecodeFields(const std::filesystem::path& dissector,
                                                             const std::filesystem::path& capture,
                                                             const std::vector<std::string>& fields,
                                                             std::string* err) {
  // tshark reads /t as a tab. occurrence=a prints every value of a field that repeats within a
  // frame, joined by "|".
  std::vector<std::string> arguments = {"-T", "fields",       "-E", "separator=/t",
                                        "-E", "aggregator=|", "-E", "occurrence=a"};
  for (const std::string& field : fields) {
    arguments.push_back("-e");
    arguments.push_back(field);
  }
  TsharkRun run = RunTshark(dissector, capture, arguments);
  // Replaces the old content of err, which ends up empty after a run with status 0 and no
  // messages.
  if (err)
    *err = run.err + (run.status != 0 ? "tshark exit status " + std::to_string(run.status) : "");
  std::vector<std::map<std::string, std::string>> frames;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::map<std::string, std::string> frame;
    size_t start = 0;
    for (const std::string& field : fields) {
      // For three fields the line "1\t\t3" gives "1", "" and "3". If the line runs out early,
      // start stays at its end and the remaining fields become empty strings, so each map has an
      // entry for every requested field.
      size_t tab = line.find('\t', start);
      frame[field] = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      start = tab == std::string::npos ? line.size() : tab + 1;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace brenlow::testing
