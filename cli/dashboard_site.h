// What the dashboard serves: the page, its script and style (built into
// the program), Chart.js from its Debian path, and the JSON the page draws
// from, read from the ledger.
//
//   GET /                  the page
//   GET /api/stations      per station: units in the last hour and today,
//                          first-pass yield today, the last run's start
//   GET /api/hourly        units per hour per station over the last 24 h
//   GET /api/failures      failed steps by step and station, last 24 h
//   GET /api/macs          per MAC class: next value, addresses left, the
//                          addresses allocated and never written
//   GET /api/runs          the most recent runs
//   GET /api/overview      the five above in one object (stations, hourly,
//                          failures, macs, runs): what the page polls
//   GET /api/unit?q=TEXT   every run of a serial number or MAC, with steps
//
// One reader thread reads the ledger every second and keeps the answers of
// the overview endpoints, and the page with the overview inside it, so any
// number of open pages costs the ledger the same, every answer is served
// from memory at once, and the page draws without a request of its own; a
// search reads the ledger when asked. A refresh that fails makes the overview
// endpoints answer 503 with a fixed text until one succeeds; its reason goes
// to the error stream, with any password masked, never to the page.
//
// Threading: Handle() may be called from several threads; the ledger is
// read by one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "cli/dashboard_http.h"
#include "ledger/dashboard_queries.h"

namespace brenlow::cli {

// A file of the page, built into the program.
struct DashboardAsset {
  std::string_view path;
  std::string_view contentType;
  std::string_view body;
};
std::optional<DashboardAsset> FindDashboardAsset(std::string_view path);

// The page carries its style sheet inline, so its first paint waits for no
// other request; the server's policy allows that one style element by its
// hash: DashboardStyleSource() is "'sha256-BASE64'" for style-src.
std::string_view DashboardStyleSha256();  // hex
std::string DashboardStyleSource();

// Chart.js as Debian installs it (package libjs-chart.js).
inline constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

// The next counter value per class when the ledger does not hold the
// line's counters (a station's counter file); false with the reason.
using CounterSource =
    std::function<bool(std::map<std::string, uint64_t>& next, std::string& reason)>;

class DashboardSite {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `reader` serves the reader thread, `searchReader` (a connection of its
  // own) the searches, so a search never waits for a refresh.
  DashboardSite(std::unique_ptr<LedgerReader> reader, std::unique_ptr<LedgerReader> searchReader,
                CounterSource counterFile, std::string chartJs, std::ostream& log, Clock now);
  ~DashboardSite();
  DashboardSite(const DashboardSite&) = delete;
  DashboardSite& operator=(const DashboardSite&) = delete;

  HttpResponse Handle(const HttpRequest& request);

  // Reads the overview once (the addresses never written are read whole
  // the first time); false with the reason. Then starts the reader thread.
  bool Start(std::string& error);

 private:
  bool Refresh(std::string& error);
  void Log(const std::string& text);
  void RefreshLoop();

  // Reads the overview of the window that ends now (the whole window when
  // `whole`); the window stays in window_ and hours_ for the JSON.
  std::optional<Overview> ReadOverview(bool whole, std::string& error);
  nlohmann::ordered_json StationsJson(const std::vector<StationSummary>& stations) const;
  std::string HourlyJson(const std::vector<HourlyUnits>& units) const;
  std::string FailuresJson(const std::vector<StepFailures>& failures) const;
  std::optional<std::string> MacsJson(std::string& error);
  std::optional<std::string> RunsJson(std::string& error);
  std::optional<std::string> UnitJson(const std::string& query, std::string& error);

  std::mutex logMutex_;
  std::mutex readerMutex_;  // the reader and lastProblem_
  std::unique_ptr<LedgerReader> reader_;
  std::mutex searchMutex_;  // the search reader
  std::unique_ptr<LedgerReader> searchReader_;
  CounterSource counterFile_;
  std::string chartJs_;
  std::ostream& log_;
  Clock now_;
  std::string lastProblem_;
  std::optional<std::chrono::steady_clock::time_point> lastWhole_;
  double wholeReadMs_ = 0;  // the last refresh that read the whole window
  OverviewWindow window_;
  std::vector<std::string> hours_;

  std::mutex snapshotMutex_;                     // the answers, the stop flag
  std::map<std::string, std::string> snapshot_;  // by path; empty: the last refresh failed
  std::string page_;                             // the page with the last overview; empty: none
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace brenlow::cli
