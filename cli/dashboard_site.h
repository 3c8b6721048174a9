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
//   GET /api/unit?q=TEXT   every run of a serial number or MAC, with steps
//
// One reader thread reads the ledger every second and keeps the answers of
// the five overview endpoints, so any number of open pages costs the
// ledger the same, and every answer is served from memory at once; a search
// reads the ledger when asked. A refresh that fails makes the overview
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

  std::optional<std::string> StationsJson(std::string& error);
  std::optional<std::string> HourlyJson(std::string& error);
  std::optional<std::string> FailuresJson(std::string& error);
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

  std::mutex snapshotMutex_;                     // the answers, the stop flag
  std::map<std::string, std::string> snapshot_;  // by path; empty: the last refresh failed
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace brenlow::cli
