// dashboard: the line's live web page, served read-only from the ledger.
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "cli/command_support.h"
#include "cli/dashboard_http.h"
#include "cli/dashboard_site.h"
#include "ledger/dashboard_queries.h"
#include "platform/ini/file_replace.h"
#include "provisioning/mac_allocator.h"
#include "provisioning/mac_counter.h"

namespace brenlow::cli {

namespace {

// A missing file and an empty one both give an empty string, so the caller needs one test for
// either.
std::string ReadWholeFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return file ? text.str() : std::string();
}

// The station's counter file, read as `ledger status` reads it.
CounterSource CounterFileSource(std::filesystem::path file) {
  // The returned function keeps its own copy of the path and reads the file anew on each call, so
  // a running dashboard follows counters that move on. One read serves the three classes, so their
  // values come from the same text. On false, `next` may already be partly filled and must be
  // dropped.
  return [file](std::map<std::string, uint64_t>& next, std::string& reason) {
    FileText counters = ReadFileText(file, kMacCounterFileMaxBytes);
    if (counters.status == FileText::Status::kFailed) {
      reason = "cannot read the counter file " + file.string() + ": " + counters.reason;
      return false;
    }
    for (MacClass macClass : {MacClass::kIpc, MacClass::k35XX, MacClass::kHardDecoder}) {
      std::string key(MacCounterKey(macClass));
      CounterRead read = ReadCounter(counters.text, key);
      if (read.status == CounterRead::Status::kInvalid) {
        reason = "counter file " + file.string() + ": " + key + " is not a counter";
        return false;
      }
      next[key] = read.value;
    }
    return true;
  };
}

}  // namespace

// Arguments are checked first (kExitUsage), then the ledger is opened and the port bound
// (kExitFailed). Errors that come from the ledger pass through RedactLocation before they are
// printed.
int RunDashboard(const DashboardOptions& options, Environment& env) {
  HttpServerOptions serverOptions;
  if (!ParseListenAddress(options.listen, serverOptions.address, serverOptions.port)) {
    return Fail(env, kExitUsage,
                "--listen: not ADDRESS:PORT (127.0.0.1:8333, [::1]:8333): " + options.listen);
  }
  std::string error;
  std::optional<LedgerLocation> location =
      ParseLedgerLocation(options.ledger ? *options.ledger : env.ledger, error);
  if (!location) return Fail(env, kExitUsage, "--ledger: " + RedactLocation(error));

  CounterSource counterFile;
  // For another kind of ledger the source stays an empty function, which DashboardSite tests
  // before it calls it.
  if (location->kind == LedgerLocation::Kind::kSqlite) {
    std::filesystem::path file = env.macFiles.counterFile;
    if (options.counterFile) {
      // The error_code overload makes an unreadable path a usage error instead of an exception.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(*options.counterFile, ec)) {
        return Fail(env, kExitUsage, "--counter-file: no such file: " + *options.counterFile);
      }
      file = *options.counterFile;
    }
    counterFile = CounterFileSource(file);
  }

  // Two readers on one ledger: the refresh thread uses the first and unit searches the second, so
  // a search need not wait for a refresh.
  std::unique_ptr<LedgerReader> reader = LedgerReader::Open(*location, error);
  std::unique_ptr<LedgerReader> searchReader;
  if (reader) searchReader = LedgerReader::Open(*location, error);
  if (!reader || !searchReader) return Fail(env, kExitFailed, "ledger: " + RedactLocation(error));
  if (!reader->HasDashboardIndexes()) {
    env.err << "brenlow-cli: dashboard: the ledger's schema (version " << reader->SchemaVersion()
            << ") lacks the dashboard's indexes; pages answer slowly until a recording command "
               "(init, lens, the window) opens it once\n";
  }
  // Taken now because the reader is moved into the site below.
  std::string backend(reader->Backend());

  // Missing charts are no reason to stop; the site then answers 404 for the script alone.
  std::string chartJs = ReadWholeFile(kChartJsPath);
  if (chartJs.empty()) {
    env.err << "brenlow-cli: dashboard: " << kChartJsPath
            << " not found; install libjs-chart.js for the charts\n";
  }

  DashboardSite site(std::move(reader), std::move(searchReader), std::move(counterFile),
                     std::move(chartJs), env.err, [&env] { return env.now(); });
  // Reads the ledger once on this thread, so an unreadable one ends the command before a port is
  // opened.
  if (!site.Start(error)) return Fail(env, kExitFailed, "ledger: " + RedactLocation(error));

  // Must be set before the server is built, since its constructor composes the policy text.
  serverOptions.styleSources = DashboardStyleSource();
  // The handler refers to `site`, which is declared earlier and so outlives the server.
  HttpServer server(serverOptions,
                    [&site](const HttpRequest& request) { return site.Handle(request); });
  if (!server.Listen(error)) return Fail(env, kExitFailed, error);
  // ParseListenAddress took the brackets off an IPv6 address; a URL needs them again: "::1"
  // becomes "[::1]".
  std::string host = serverOptions.address.find(':') != std::string::npos
                         ? "[" + serverOptions.address + "]"
                         : serverOptions.address;
  env.out << "dashboard: http://" << host << ":" << server.Port() << "/\n"
          << "ledger: " << backend << ", read only\n";
  if (!server.Loopback()) {
    env.out << "note: listening beyond this machine; anyone who can reach " << host
            << " can read the line's records\n";
  }
  // Run blocks until a signal, so without the flush the address could stay in the buffer.
  env.out.flush();
  server.Run(true);
  env.out << "dashboard stopped\n";
  env.out.flush();
  return kExitOk;
}

}  // namespace brenlow::cli
