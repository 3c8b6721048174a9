// provision: search the segment, plan the units (a plan file or every IP
// camera found), run each end to end several at a time, print one line per
// unit as it ends and a summary; progress on stderr.
#include "cli/provision_command.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "cli/arguments.h"
#include "cli/command_support.h"
#include "cli/init_checks.h"
#include "cli/ledger_support.h"
#include "cli/line_support.h"
#include "devices/device_table.h"
#include "ledger/run_identity.h"
#include "line/provision.h"
#include "platform/text/fixed_text.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// kFailed leaves the switch and shares the last return with a value outside the enum, so there is
// a text for either. A failure at step "mac" with message "no reply" reads "failed: mac: no
// reply".
std::string ResultText(const UnitOutcome& outcome) {
  switch (outcome.result) {
    case UnitResult::kDone:
      return "done";
    case UnitResult::kSkipped:
      return "skipped: " + outcome.message;
    case UnitResult::kFailed:
      break;
  }
  return "failed: " + outcome.step + ": " + outcome.message;
}

// One line per unit in either format. The text row has no column for the model or the elapsed
// time; NDJSON carries both. A device's serial and message may hold tabs or line ends, so the text
// row escapes them to keep its five columns.
void PrintOutcome(std::ostream& out, bool ndjson, const UnitOutcome& outcome) {
  if (ndjson) {
    Json object{{"mac", outcome.mac},
                {"serial", outcome.serial},
                {"model", outcome.model},
                {"macAfter", outcome.macAfter},
                {"ip", outcome.ip},
                {"result", UnitResultName(outcome.result)},
                {"step", outcome.step},
                {"message", outcome.message},
                {"elapsedMs", outcome.elapsed.count()}};
    // Texts a device sent that are not valid UTF-8 are replaced, never
    // written as bytes that would break the line.
    out << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  } else {
    out << outcome.mac << '\t' << EscapeTextField(outcome.serial) << '\t' << outcome.macAfter
        << '\t' << outcome.ip << '\t' << EscapeTextField(ResultText(outcome)) << '\n';
  }
  // Flushed per unit, so a program reading a pipe sees each unit as it ends and not when the
  // buffer fills.
  out.flush();
}

// Progress on stderr: a bar redrawn in place on a terminal, one line per
// ten units otherwise.
class ProgressReport {
 public:
  // The clock behind the rate starts here, so construct it just before the run. `units` must be
  // the number of outcomes that will be counted, since what is left is worked out from it.
  ProgressReport(std::ostream& err, bool terminal, size_t units)
      : err_(err), terminal_(terminal), units_(units), start_(Steady::now()) {}

  // Call once per unit that ended. A skipped unit counts as done here, so the progress can show
  // more done than the summary, which keeps skipped units apart.
  void Count(UnitResult result) {
    if (result == UnitResult::kFailed) {
      ++failed_;
    } else {
      ++done_;
    }
    const size_t ended = done_ + failed_;
    // Off a terminal, 25 units give lines at 10, 20 and 25; the last test makes sure the final
    // count is shown when it is no multiple of ten.
    if (terminal_ || ended % 10 == 0 || ended == units_) Show(ended);
  }
  // The bar leaves the cursor on its own line, so a line end is needed before other output.
  // Nothing was drawn if no unit ended, and then none is written.
  void End() {
    if (terminal_ && done_ + failed_ > 0) err_ << '\n';
    err_.flush();
  }

 private:
  // Works from the average rate since the start. With 10 of 40 units ended after 20 s, the rate is
  // 0.5 units/s, 30 are left, about 60 s remain, and the bar shows 10 * 20 / 40 = 5 of its 20
  // marks.
  void Show(size_t ended) {
    const double seconds = std::chrono::duration<double>(Steady::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(ended) / seconds : 0;
    // Unsigned, so `ended` must not pass units_, or the difference wraps to a huge number.
    const size_t left = units_ - ended;
    const long remaining = rate > 0 ? std::lround(static_cast<double>(left) / rate) : 0;
    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(1);
    line << "provision: " << done_ << " done, " << failed_ << " failed, " << left << " left, "
         << rate << " units/s, about " << remaining << " s left";
    if (terminal_) {
      const size_t width = 20;
      // Multiplies before dividing, as ended / units_ alone would be 0 until the last unit. No
      // units at all shows a full bar instead of dividing by zero.
      const size_t filled = units_ == 0 ? width : ended * width / units_;
      // "\r" goes back to the start of the line to draw over the previous bar, and "\x1b[K" erases
      // what a longer previous text left behind.
      err_ << "\r[" << std::string(filled, '#') << std::string(width - filled, '.') << "] "
           << line.str() << "\x1b[K";
    } else {
      err_ << line.str() << '\n';
    }
    err_.flush();
  }

  std::ostream& err_;
  const bool terminal_;
  const size_t units_;
  const Steady::time_point start_;
  size_t done_ = 0;
  size_t failed_ = 0;
};

// Reads the whole file unchanged, line ends included. An empty file is no error: inserting nothing
// sets the fail state of `content`, not of `file`, so the result is true with an empty text.
bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  return !file.bad();
}

// Prints what a run would do with each unit, in the order of `units`. In NDJSON, "ip", "newIp" and
// "resumeMac" are there only when the unit has them, so a reader must test for the keys.
void PrintDryRun(std::ostream& out, bool ndjson, const std::vector<ProvisionUnit>& units) {
  for (const ProvisionUnit& unit : units) {
    const std::string mac = FormatMac(unit.mac);
    // Skip is tested first: a unit the records show done reads as skipped whether or not the
    // search found it.
    const std::string state = unit.skip    ? "skipped: done before"
                              : unit.found ? "found"
                                           : "not found";
    std::vector<std::string> steps(unit.steps.begin(), unit.steps.end());
    if (ndjson) {
      Json object{{"mac", mac},          {"found", unit.found},
                  {"skip", unit.skip},   {"serial", unit.serial},
                  {"model", unit.model}, {"steps", steps}};
      if (unit.found) object["ip"] = ReadText(unit.device.entry.netParams.ipAddress);
      if (unit.ip) object["newIp"] = FormatIpv4(*unit.ip);
      if (unit.resumeMac) object["resumeMac"] = *unit.resumeMac;
      out << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
      continue;
    }
    std::string joined;
    for (const std::string& step : steps) joined += (joined.empty() ? "" : ",") + step;
    out << mac << '\t' << EscapeTextField(unit.serial) << '\t' << state << '\t' << joined << '\n';
  }
  out.flush();
}

}  // namespace

// The parser writes into `options` through references, so `options` must outlive the parsing and
// already hold its defaults here, where capture_default_str reads them for the help. Ranges and
// combinations the parser does not check are left to RunProvision.
CLI::App* AddProvisionCommand(CLI::App& app, ProvisionOptions& options) {
  CLI::App* command = app.add_subcommand(
      "provision",
      "provision a cart of cameras at once: address, login, model, serial number, MAC, clock, "
      "camera type, bad-pixel correction, reboot and a check that each came back as told; "
      "several at a time, one production record per unit, resumable");
  // Without allow_extra_args(false) a list option would also take the words after its first value;
  // this way each --adapter takes one name.
  command
      ->add_option("--adapter", options.adapters,
                   "adapter name or index; repeatable; 'all': every adapter that is up")
      ->required()
      ->allow_extra_args(false);
  CLI::Option* plan = command->add_option(
      "--plan", options.plan,
      "CSV plan: header mac[,serial][,model][,cameraType][,ip], one unit a line");
  CLI::Option* all = command->add_flag("--all", options.all, "every IP camera the search finds");
  // Giving both is refused by the parser. Giving neither gets through it and is refused at the
  // start of RunProvision.
  plan->excludes(all);
  command->add_option("--model", options.model, "write this model (a plan's model column wins)");
  command
      ->add_option("--serial-from", options.serialFrom,
                   "mac: \"SN\" and the MAC's 12 hex digits; plan: the plan's serial column")
      ->check(CLI::IsMember({"mac", "plan"}));
  command->add_option("--camera-type", options.cameraType, "camera type: index 0-14 or name");
  command->add_option("--mac", options.mac, "auto: a new address from the counter; keep: none")
      ->check(CLI::IsMember({"auto", "keep"}))
      ->capture_default_str();
  command->add_option("--time", options.time, "set the clock: local or utc")
      ->check(CLI::IsMember({"local", "utc"}));
  command->add_flag("--bad-pixels", options.badPixels, "run bad-pixel correction");
  command->add_flag("--reboot", options.reboot,
                    "reboot each unit and check that it comes back as told");
  command
      ->add_option("--come-back", options.comeBackSeconds,
                   "seconds a rebooted unit has to answer with its new MAC and address")
      ->capture_default_str();
  command->add_option("--jobs", options.jobs, "units at once (1 to 256)")->capture_default_str();
  command->add_option("--wait", options.waitSeconds, "seconds to search for the units")
      ->capture_default_str();
  command->add_flag("--ndjson", options.ndjson, "one JSON object per unit, then a summary line");
  command->add_flag("--force", options.force, "provision units the records show done");
  command->add_flag("--dry-run", options.dryRun, "print the plan per unit and send nothing");
  command->add_option("--counter-file", options.counterFile,
                      "MAC counter file to use instead of mac_set.ini beside the program; must "
                      "exist unless --create-counter");
  command->add_flag("--create-counter", options.createCounter,
                    "start the --counter-file given at 0 when it does not exist");
  command->add_option("--ledger", options.ledger.location,
                      "production ledger: postgresql://... for a line, sqlite:PATH or a file path");
  command->add_option("--station", options.ledger.station,
                      "station name in the records (default: the host name)");
  command->add_option("--user", options.login.user,
                      "login user name for this run (default: the stored one)");
  command->add_flag("--password-stdin", options.login.passwordStdin,
                    "read the login password for this run from the first line of stdin");
  return command;
}

// Runs in fixed stages: check the options and the plan file, read the ledger, search, match the
// units found with the plan and the records, then provision and sum up. Keep new checks ahead of
// OpenAdapters, so that bad input ends the run with no frame sent.
int RunProvision(const ProvisionOptions& options, Environment& env) {
  // Everything is checked before the first frame goes out.
  if (!options.plan && !options.all)
    return Fail(env, kExitUsage, "provision: give --plan or --all");
  std::chrono::milliseconds wait;
  if (!ParseWait(options.waitSeconds, wait)) return Fail(env, kExitUsage, "--wait: 0 to 3600 s");
  ProvisionSettings settings;
  if (!ParseWait(options.comeBackSeconds, settings.comeBack))
    return Fail(env, kExitUsage, "--come-back: 0 to 3600 s");
  if (options.jobs < 1 || options.jobs > 256) return Fail(env, kExitUsage, "--jobs: 1 to 256");
  settings.jobs = options.jobs;
  if (options.model) {
    if (!CheckModel(env, *options.model)) return kExitUsage;
    settings.model = *options.model;
  }
  if (options.cameraType && !CheckCameraType(env, *options.cameraType, settings.cameraType))
    return kExitUsage;
  // The parser let only "auto" and "keep" through, so comparing with one of them is enough.
  settings.mac = options.mac == "auto" ? MacMode::kAuto : MacMode::kKeep;
  if (options.time) settings.clock = *options.time == "utc" ? ClockMode::kUtc : ClockMode::kLocal;
  settings.badPixels = options.badPixels;
  settings.reboot = options.reboot;
  settings.force = options.force;
  // Checked with --mac keep too, though that mode takes no new address.
  if (!CheckCounterFile(env, options.counterFile, options.createCounter)) return kExitUsage;

  std::optional<ProvisionPlan> plan;
  if (options.plan) {
    std::string text;
    if (!ReadFile(*options.plan, text))
      return Fail(env, kExitUsage, "--plan: cannot read " + *options.plan);
    PlanError error;
    plan.emplace();
    if (!ParseProvisionPlan(text, *plan, error)) {
      return Fail(env, kExitUsage,
                  *options.plan + ":" + std::to_string(error.line) + ": " + error.reason);
    }
  }
  // "plan" demands the column rather than switching it on: a plan with a serial column is used for
  // serials even without --serial-from.
  if (options.serialFrom && *options.serialFrom == "plan" && (!plan || !plan->hasSerial))
    return Fail(env, kExitUsage, "--serial-from plan: the plan has no serial column");
  // "mac" is tested first and so wins over a plan's serial column. With neither, settings.serial
  // keeps its default.
  if (options.serialFrom && *options.serialFrom == "mac") {
    settings.serial = SerialSource::kFromMac;
  } else if (plan && plan->hasSerial) {
    settings.serial = SerialSource::kPlan;
  }

  Credentials credentials;
  if (!ResolveCredentials(options.login, env, credentials)) return kExitUsage;

  // The records say which units are done; without them a re-run could not
  // tell, so nothing is sent.
  OpenedLedger opened = OpenCommandLedger(options.ledger.location, env);
  // No location is a usage error (exit 2); a location whose ledger does not open is a failure of
  // the run (exit 1).
  if (!opened.location) return Fail(env, kExitUsage, "--ledger: " + opened.error);
  if (!opened.ledger)
    return Fail(env, kExitFailed, "ledger: " + opened.error + "; nothing was sent");
  std::string error;
  // An empty optional means the read failed. A ledger without records gives an empty list instead,
  // and the run goes on.
  std::optional<std::vector<RunRecord>> records = opened.ledger->Records(RecordFilter{}, error);
  if (!records) return Fail(env, kExitFailed, "ledger: " + error + "; nothing was sent");
  ProvisionHistory history(*records);

  // Messages go to stderr here, unlike in RunSearch, so that stdout carries just the unit lines
  // and the summary.
  PrintingMessenger printer(env.err);
  LineMessenger messenger(printer);
  LineSearch search(env.library, messenger, SearchOptionsFor(credentials, env, false));
  if (std::optional<int> failed = OpenAdapters(env, search, messenger, options.adapters))
    return *failed;
  // Probes in rounds for the whole wait with --all (no count to stop at), so
  // a unit still restarting when the run began is found once it is back.
  LineExpectation expect;
  // Naming the planned MACs lets the search end before `wait` is over, once each of them has
  // answered.
  if (plan) {
    for (const ProvisionPlanRow& row : plan->rows) expect.macs.push_back(MacKeyOf(row.mac));
  } else {
    expect.count = kMaxDevicesPerSearch;
  }
  // The result is not needed: a planned unit that did not answer is no reason to stop here, as
  // PlanUnits marks each unit as found or not. The search is not closed and its devices are not
  // moved out, because the run below is given the same search.
  search.Run(LineProtocol::kCurrent, wait, expect);
  std::vector<ProvisionUnit> units = PlanUnits(plan, search.Devices(), settings, history);

  // Comes after the ledger and the search, since the printed plan depends on both. Exit 0 even
  // when units were not found, and no summary line follows.
  if (options.dryRun) {
    PrintDryRun(env.out, options.ndjson, units);
    return kExitOk;
  }

  // The run gets a plain pointer to the ledger; `opened` keeps ownership and has to live until the
  // run is over. The empty members are filled in below.
  ProvisionEnvironment provisionEnv{search, opened.ledger.get(), std::string(), RunContext{}, {}};
  provisionEnv.context = RunContext{StationName(options.ledger, env), OperatorName(),
                                    ProgramVersion(), std::string(kProvisionFrontEnd)};
  provisionEnv.session.credentials = credentials;
  provisionEnv.session.macFiles = env.macFiles;
  // Replaces just the counter's path; the other MAC files stay those of the environment.
  if (options.counterFile) provisionEnv.session.macFiles.counterFile = *options.counterFile;
  provisionEnv.session.now = env.now;
  provisionEnv.session.timeouts = env.timeouts;
  provisionEnv.now = env.now;

  // isatty looks at the process's own stderr, which says nothing about another stream passed as
  // env.err. Such a stream gets plain lines without escape codes.
  const bool terminal = &env.err == &std::cerr && isatty(STDERR_FILENO) == 1;
  ProgressReport progress(env.err, terminal, units.size());
  // Taken after the search, so the summary's time covers the provisioning alone and not the wait
  // for units.
  const Steady::time_point start = Steady::now();
  size_t done = 0, failed = 0, skipped = 0;
  // provisionEnv is moved from here and must not be used afterwards.
  ProvisionRun run(std::move(provisionEnv), settings);
  // The counters and the progress report have no lock of their own, so the outcomes must arrive
  // one at a time. Printing the unit first puts its line out before the progress that counts it.
  run.Run(units, [&](const UnitOutcome& outcome) {
    PrintOutcome(env.out, options.ndjson, outcome);
    if (outcome.result == UnitResult::kDone) ++done;
    if (outcome.result == UnitResult::kFailed) ++failed;
    if (outcome.result == UnitResult::kSkipped) ++skipped;
    progress.Count(outcome.result);
  });
  // Ends the bar's line before the summary, which may go to the same terminal.
  progress.End();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  // The summary is an object under the single key "summary", which tells it from the unit lines,
  // whose first key is "mac". It holds numbers alone, so dump needs no handling of invalid UTF-8.
  if (options.ndjson) {
    Json summary{{"units", units.size()},
                 {"done", done},
                 {"failed", failed},
                 {"skipped", skipped},
                 {"elapsedMs", elapsed.count()}};
    env.out << Json{{"summary", summary}}.dump() << '\n';
  } else {
    env.out << "summary: units " << units.size() << ", done " << done << ", failed " << failed
            << ", skipped " << skipped << ", " << elapsed.count() << " ms\n";
  }
  env.out.flush();
  // Skipped units do not fail the run, and neither does a run that had no units.
  return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace brenlow::cli
