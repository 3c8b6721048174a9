// records, ledger status and ledger import-counter: the production records
// and the MAC ledger, read and maintained from the command line.
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/command_support.h"
#include "cli/ledger_support.h"
#include "devices/records.h"
#include "ledger/local_time.h"
#include "ledger/record_export.h"
#include "ledger/run_identity.h"
#include "platform/ini/file_replace.h"
#include "platform/ini/ini_text.h"
#include "provisioning/mac_allocator.h"
#include "provisioning/mac_counter.h"

namespace brenlow::cli {

// A flag that is present wins over the environment even when its text is empty. The ledger is
// opened only if the location parsed, so a null ledger stands for both failures and the one check
// before the return redacts the error of either.
OpenedLedger OpenCommandLedger(const std::optional<std::string>& flag, Environment& env,
                               LedgerAccess access) {
  OpenedLedger opened;
  opened.location = ParseLedgerLocation(flag ? *flag : env.ledger, opened.error);
  if (opened.location) opened.ledger = OpenLedger(*opened.location, opened.error, access);
  if (!opened.ledger) opened.error = RedactLocation(opened.error);
  return opened;
}

// Unlike the ledger flag, an empty --station counts as not given and falls through to the
// configured name, then to the host's.
std::string StationName(const LedgerOptions& options, const Environment& env) {
  if (options.station && !options.station->empty()) return *options.station;
  return env.station.empty() ? HostName() : env.station;
}

namespace {

// Sets the classes that status and import-counter handle and the order they print them in; a class
// not listed here is neither shown nor imported.
constexpr MacClass kClasses[] = {MacClass::kIpc, MacClass::k35XX, MacClass::kHardDecoder};

// Opens the ledger for a command that reads or maintains it; false (with the
// exit code) when it cannot.
bool OpenForCommand(const std::optional<std::string>& flag, Environment& env, OpenedLedger& opened,
                    int& status, LedgerAccess access) {
  opened = OpenCommandLedger(flag, env, access);
  // Tested before the ledger, because a location that did not parse leaves the ledger null as well
  // and would otherwise be reported as a failure to open instead of a usage error.
  if (!opened.location) {
    status = Fail(env, kExitUsage, "--ledger: " + opened.error);
    return false;
  }
  if (!opened.ledger) {
    status = Fail(env, kExitFailed, "ledger: " + opened.error);
    return false;
  }
  return true;
}

// Replaces the typed time in place with the form the parser returns, which is what the filter then
// carries. An absent time is left absent and counts as success. On false the error is already
// printed, and the caller only has to return kExitUsage.
bool NormaliseTime(Environment& env, std::string_view flag, std::optional<std::string>& value) {
  if (!value) return true;
  std::optional<std::string> stored = ParseTimestampArgument(*value);
  if (!stored) {
    Fail(env, kExitUsage,
         std::string(flag) + ": not a UTC time YYYY-MM-DD[THH:MM[:SS[.mmm]]][Z]: " + *value);
    return false;
  }
  value = *stored;
  return true;
}

}  // namespace

// Checks the MAC and both times before the ledger is opened, so a mistyped option is reported
// without touching it.
int RunRecords(const RecordsOptions& options, Environment& env) {
  // The fields are filled by position; the empty one is the MAC, set below once it has been
  // parsed.
  RecordFilter filter{options.since, options.until, options.serial, std::nullopt, options.station};
  if (options.mac) {
    // The records hold MACs in the lower-case colon form; any other text
    // would match nothing and read as "never used".
    uint8_t mac[6];
    if (!ParseMacArgument(*options.mac, mac)) {
      return Fail(env, kExitUsage,
                  "--mac: not a MAC address (xx:xx:xx:xx:xx:xx or xx-xx-xx-xx-xx-xx): " +
                      EscapeTextField(*options.mac));
    }
    filter.mac = FormatMac(mac);
  }
  // The second time is not looked at when the first is bad, so one error is printed per run.
  if (!NormaliseTime(env, "--since", filter.since) ||
      !NormaliseTime(env, "--until", filter.until)) {
    return kExitUsage;
  }
  OpenedLedger opened;
  int status = kExitOk;
  if (!OpenForCommand(options.ledger, env, opened, status, LedgerAccess::kReadOnly)) return status;
  std::string error;
  std::optional<std::vector<RunRecord>> records = opened.ledger->Records(filter, error);
  if (!records) return Fail(env, kExitFailed, "ledger: " + error);
  // Done after the query, so --since and --until are still given in UTC and only the printed times
  // change.
  if (options.localTime) ToLocalTimes(*records);
  if (options.format == OutputFormat::kCsv) {
    // A byte-order mark, as the window's export writes: a spreadsheet then
    // reads the Chinese texts as UTF-8 whatever its locale.
    env.out << "\xEF\xBB\xBF" << RecordsToCsv(*records);
  } else {
    env.out << RecordsToJson(*records);
  }
  env.out.flush();
  return kExitOk;
}

// Collects the counters and the unwritten addresses before it prints anything, so a read that
// fails on the way leaves no partial report on the output.
int RunLedgerStatus(const LedgerStatusOptions& options, Environment& env) {
  // A counter file named on purpose must be there: "next 0" for a mistyped
  // path would read as a fresh station.
  if (options.counterFile) {
    std::error_code ec;
    if (options.counterFile->empty() || !std::filesystem::exists(*options.counterFile, ec)) {
      return Fail(env, kExitUsage, "--counter-file: no such file: " + *options.counterFile);
    }
  }
  OpenedLedger opened;
  int status = kExitOk;
  if (!OpenForCommand(options.ledger, env, opened, status, LedgerAccess::kReadOnly)) return status;
  Ledger& ledger = *opened.ledger;
  std::string server, role, roleError;
  if (!ledger.ServerRole(server, role, roleError)) {
    return Fail(env, kExitFailed, "ledger: " + roleError);
  }

  // The counters: the line's in the ledger, else the station's counter file.
  std::map<std::string, uint64_t> next;
  std::string source;
  std::string error;
  // A ledger that holds the line's counters wins even when --counter-file is given; the file must
  // then exist but is not read.
  if (ledger.HoldsLineCounters()) {
    std::optional<std::map<std::string, uint64_t>> counters = ledger.Counters(error);
    if (!counters) return Fail(env, kExitFailed, "ledger: " + error);
    next = *counters;
    source = "ledger";
  } else {
    std::filesystem::path file = options.counterFile ? std::filesystem::path(*options.counterFile)
                                                     : env.macFiles.counterFile;
    FileText counters = ReadFileText(file, kMacCounterFileMaxBytes);
    // Only kFailed ends the command here; RunImportCounter is stricter and goes on with kRead
    // alone.
    if (counters.status == FileText::Status::kFailed) {
      return Fail(env, kExitFailed,
                  "cannot read the counter file " + file.string() + ": " + counters.reason);
    }
    for (MacClass macClass : kClasses) {
      std::string key(MacCounterKey(macClass));
      CounterRead read = ReadCounter(counters.text, key);
      // Ends the whole command rather than showing this class as 0, which would look like a
      // counter that was never used.
      if (read.status == CounterRead::Status::kInvalid) {
        return Fail(env, kExitFailed,
                    "counter file " + file.string() + ": " + key + " = \"" +
                        std::string(read.stored) + "\" is not a counter");
      }
      next[key] = read.value;
    }
    source = "counter file " + file.string();
  }
  std::optional<std::vector<MacEntry>> unwritten = ledger.AllocatedNotWritten(error);
  if (!unwritten) return Fail(env, kExitFailed, "ledger: " + error);

  nlohmann::ordered_json classes = nlohmann::ordered_json::array();
  for (MacClass macClass : kClasses) {
    std::string key(MacCounterKey(macClass));
    // A class missing from the ledger's counters is shown as 0. Looking it up with count first
    // keeps the lookup from adding an entry to the map.
    uint64_t value = next.count(key) ? next[key] : 0;
    std::optional<uint32_t> limit = MacCounterLimit(macClass);
    nlohmann::ordered_json entry{{"class", key}, {"next", value}};
    // With a limit of 1000, a counter at 990 leaves 10. At 1000 or beyond it leaves 0, where the
    // unsigned subtraction would wrap round to a huge number. A class without a limit gets null,
    // which the text form prints as "none (no addresses)".
    entry["left"] = limit ? nlohmann::ordered_json(value < *limit ? *limit - value : 0)
                          : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The list is scanned once per class and matched on the class key, so an entry whose key
    // belongs to none of kClasses is not shown.
    for (const MacEntry& mac : *unwritten) {
      if (mac.classKey == key) {
        list.push_back(
            {{"mac", mac.mac}, {"station", mac.station}, {"allocatedAt", mac.allocatedAt}});
      }
    }
    entry["allocatedNotWritten"] = list;
    classes.push_back(entry);
  }

  if (options.json) {
    nlohmann::ordered_json object{{"backend", std::string(ledger.Backend())}};
    // An empty role means there is no server to report, so both keys are left out instead of being
    // written empty.
    if (!role.empty()) {
      object["server"] = server;
      object["role"] = role;
    }
    object["schemaVersion"] = ledger.SchemaVersion();
    object["counters"] = source;
    object["classes"] = classes;
    // The replace handler writes a substitute character for bytes that are not valid UTF-8; with
    // the default one, such a text in the ledger would make dump throw and lose the report.
    env.out << object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  } else {
    env.out << "backend: " << ledger.Backend() << '\n';
    if (!role.empty()) env.out << "server: " << server << " (" << role << ")\n";
    env.out << "schema version: " << ledger.SchemaVersion() << '\n'
            << "counters: " << source << '\n';
    // Reads back the array the JSON form prints, so both forms show the same figures. The entries
    // are const here, and operator[] on a const object needs the key to exist: a key renamed above
    // must be renamed here too.
    for (const auto& entry : classes) {
      env.out << entry["class"].get<std::string>() << ": next " << entry["next"].get<uint64_t>()
              << ", left "
              << (entry["left"].is_null() ? std::string("none (no addresses)")
                                          : std::to_string(entry["left"].get<uint64_t>()))
              << ", allocated and never written " << entry["allocatedNotWritten"].size() << '\n';
      for (const auto& mac : entry["allocatedNotWritten"]) {
        env.out << "  " << mac["mac"].get<std::string>() << " " << mac["station"].get<std::string>()
                << " " << mac["allocatedAt"].get<std::string>() << '\n';
      }
    }
  }
  env.out.flush();
  return kExitOk;
}

// Reads and checks the whole file first, then opens the ledger for writing and passes all values
// in a single call. A bad value in the last class therefore stops the import before the first
// class is touched.
int RunImportCounter(const ImportCounterOptions& options, Environment& env) {
  if (options.counterFile.empty()) return Fail(env, kExitUsage, "--counter-file: empty path");
  std::error_code ec;
  // Stricter than the existence test in RunLedgerStatus: a directory is refused too, and a path
  // that cannot be examined counts as missing.
  if (!std::filesystem::is_regular_file(options.counterFile, ec)) {
    return Fail(env, kExitUsage, "--counter-file: no such file: " + options.counterFile);
  }
  FileText file = ReadFileText(options.counterFile, kMacCounterFileMaxBytes);
  if (file.status != FileText::Status::kRead) {
    return Fail(env, kExitFailed, "cannot read " + options.counterFile + ": " + file.reason);
  }

  // The values as the station's allocator reads them; one past its class's
  // limit would end that class for the whole line, so such a file is
  // refused whole.
  std::map<std::string, uint64_t> values;
  for (MacClass macClass : kClasses) {
    std::string key(MacCounterKey(macClass));
    // Looked up separately so that a class without an entry is left out of the import instead of
    // going in as 0.
    std::optional<std::string_view> text = FindIniValue(file.text, kMacCounterSection, key);
    if (!text) continue;
    CounterRead read = ReadCounter(file.text, key);
    if (read.status == CounterRead::Status::kInvalid) {
      return Fail(env, kExitUsage,
                  "--counter-file: " + key + " = \"" + std::string(*text) +
                      "\" is not a counter; nothing imported");
    }
    uint32_t value = read.value;
    std::optional<uint32_t> limit = MacCounterLimit(macClass);
    // The ceiling itself is allowed: with a limit of 1000, a counter of 1000 is imported as a
    // used-up class, while 1001 refuses the file. A class without a limit may go up to 2147483647.
    uint32_t ceiling = limit ? *limit : 0x7FFFFFFFu;
    if (value > ceiling) {
      return Fail(env, kExitUsage,
                  "--counter-file: " + key + " = " + std::string(*text) + " is above the class's " +
                      std::to_string(ceiling) + "; nothing imported");
    }
    values[key] = value;
  }
  if (values.empty()) {
    return Fail(env, kExitUsage,
                "--counter-file: no counter in section [number]; nothing imported");
  }

  OpenedLedger opened;
  int status = kExitOk;
  if (!OpenForCommand(options.ledger, env, opened, status, LedgerAccess::kWrite)) return status;
  // Only an opened ledger can answer this, so this usage error comes after the checks of the file.
  if (!opened.ledger->HoldsLineCounters()) {
    return Fail(
        env, kExitUsage,
        "import-counter: the ledger is a station's SQLite file, whose counter is the counter "
        "file itself; give --ledger postgresql://... or set BRENLOW_LEDGER");
  }
  std::string error;
  // The result holds the ledger's counters after the call. Those are printed as "next", with the
  // file's value beside them, so a line such as "next 1200 (file 900)" shows that the ledger did
  // not take the file's number.
  std::optional<std::map<std::string, uint64_t>> counters =
      opened.ledger->RaiseCounters(values, error);
  if (!counters) return Fail(env, kExitFailed, "ledger: " + error + "; nothing imported");
  for (MacClass macClass : kClasses) {
    std::string key(MacCounterKey(macClass));
    env.out << key << ": next " << (*counters)[key];
    // Classes the file did not name are printed as well, but without a file value.
    if (values.count(key)) env.out << " (file " << values[key] << ")";
    env.out << '\n';
  }
  env.out.flush();
  return kExitOk;
}

}  // namespace brenlow::cli
