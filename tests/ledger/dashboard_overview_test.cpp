// The dashboard's overview on a station's SQLite ledger: per-station units,
// first-pass yield, units per hour and failed steps, and the same figures
// whether the reader reads its window whole or only the rows since its
// last read.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ledger/dashboard_queries.h"
#include "ledger/ledger.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

using testing::ScratchDirectory;

// The overview as one text, for comparisons that name what differs.
std::string Describe(const Overview& overview) {
  std::ostringstream text;
  for (const StationSummary& s : overview.stations) {
    text << "station " << s.station << " hour " << s.unitsLastHour << " today " << s.unitsToday
         << " first " << s.firstPassToday << "/" << s.firstRunsToday << " last " << s.lastRunAt
         << "\n";
  }
  for (const HourlyUnits& h : overview.hourly) {
    text << "hourly " << h.station << " " << h.hour << " " << h.units << "\n";
  }
  for (const StepFailures& f : overview.failures) {
    text << "failed " << f.step << " " << f.station << " " << f.failures << "\n";
  }
  return text.str();
}

// "2026-05-01T" + hh:mm, or a whole stamp as given.
std::string At(const std::string& text) {
  std::string stamp = text.size() == 5 ? "2026-05-01T" + text : text;
  return stamp + ":00.000Z";
}

// The window of a dashboard whose clock reads hh:00 on 2026-05-01 (UTC):
// the last hour, today, the 24 hours of the chart, the last 24 h of
// failures; unless `whole`, rows of the last 10 minutes read again.
OverviewWindow WindowAt(int hour, bool whole) {
  auto twoDigits = [](int value) {
    std::string text = std::to_string(value);
    return text.size() == 1 ? "0" + text : text;
  };
  OverviewWindow window;
  window.hourStart = At(twoDigits(hour - 1) + ":00");
  window.todayStart = At("00:00");
  window.hoursSince = At("2026-04-30T" + twoDigits(hour + 1) + ":00");
  window.failuresSince = At("2026-04-30T" + twoDigits(hour) + ":00");
  if (!whole) window.rereadSince = At(twoDigits(hour - 1) + ":50");
  return window;
}

class DashboardOverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ledger_ = OpenLedger({LedgerLocation::Kind::kSqlite, Path()}, error);
    ASSERT_TRUE(ledger_) << error;
  }
  std::string Path() const { return (scratch_.path() / "ledger.sqlite").string(); }

  std::unique_ptr<LedgerReader> Reader() {
    std::string error;
    std::unique_ptr<LedgerReader> reader =
        LedgerReader::Open({LedgerLocation::Kind::kSqlite, Path()}, error);
    EXPECT_TRUE(reader) << error;
    return reader;
  }

  // A run begun at `begun`; a failed "mac-submit" step at `failedAt` when
  // given; its end row (ok unless failed) at `ended` when given.
  void Run(const std::string& id, const std::string& station, const std::string& serial,
           const std::string& begun, const std::string& ended, bool ok = true,
           const std::string& failedAt = "") {
    std::string error;
    ASSERT_TRUE(ledger_->BeginRun({id, station, "op", "v1", "init", "10.83.0.7",
                                   "02:83:00:00:00:0" + id.substr(1, 1), At(begun)},
                                  error))
        << error;
    if (!failedAt.empty()) {
      ASSERT_TRUE(ledger_->AddStep(
          id, {1, "mac-submit", "", "初始化mac失败", "failed", At(failedAt)}, error))
          << error;
    }
    if (!ended.empty()) {
      ASSERT_TRUE(ledger_->EndRun(
          id, {ok ? "ok" : "failed", "0A:5C:E1:00:00:05", "IPC-C3", serial, "球机", At(ended)},
          error))
          << error;
    }
  }

  std::string Read(LedgerReader& reader, const OverviewWindow& window) {
    std::string error;
    std::optional<Overview> overview = reader.ReadOverview(window, error);
    EXPECT_TRUE(overview) << error;
    return overview ? Describe(*overview) : "";
  }

  ScratchDirectory scratch_;
  std::unique_ptr<Ledger> ledger_;
};

TEST_F(DashboardOverviewTest, CountsUnitsFirstPassHoursAndFailuresOfTheWindow) {
  // A: SN1 fails its first run today and passes its second; SN2 passes in
  // the last hour. B: a run begun before the window ends in it; a run
  // begun before it has a failed step in it and never ends. C: only an
  // old run.
  Run("a1", "A", "SN1", "08:00", "08:05", false, "08:04");
  Run("a2", "A", "SN1", "08:10", "08:15");
  Run("a3", "A", "SN2", "11:30", "11:35");
  Run("b1", "B", "SN4", "2026-04-30T09:00", "01:00");
  Run("b2", "B", "SN5", "2026-04-29T09:00", "", true, "2026-04-30T12:30");
  Run("c1", "C", "SN6", "2026-04-01T09:00", "2026-04-01T09:05");
  std::unique_ptr<LedgerReader> reader = Reader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(Read(*reader, WindowAt(12, true)),
            "station A hour 1 today 2 first 1/2 last 2026-05-01T11:30:00.000Z\n"
            "station B hour 0 today 1 first 0/0 last 2026-04-30T09:00:00.000Z\n"
            "station C hour 0 today 0 first 0/0 last 2026-04-01T09:00:00.000Z\n"
            "hourly A 2026-05-01T08 1\n"
            "hourly A 2026-05-01T11 1\n"
            "hourly B 2026-05-01T01 1\n"
            "failed mac-submit A 1\n"
            "failed mac-submit B 1\n");
}

TEST_F(DashboardOverviewTest, ReadingOnlyTheLastMinutesGivesTheWholeReadsFigures) {
  Run("a1", "A", "SN1", "08:00", "08:05", false, "08:04");
  Run("b1", "B", "SN4", "2026-04-30T09:00", "");
  Run("b2", "B", "SN5", "2026-04-30T12:30", "2026-04-30T12:40");
  std::unique_ptr<LedgerReader> reader = Reader();
  ASSERT_TRUE(reader);
  Read(*reader, WindowAt(12, true));

  // New rows at the end of the window, one ending a run begun before it;
  // then the window moves on an hour, leaving runs behind.
  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> runs;  // id, station, serial, begun, ended, failed
    int hour;
  };
  const std::vector<Step> steps = {
      {"new runs and a failure",
       {{"a2", "A", "SN1", "11:55", "11:58", ""}, {"c1", "C", "SN7", "11:56", "", "11:57"}},
       12},
      {"an end row for a run begun yesterday", {}, 12},
      {"the window moves on", {{"a3", "A", "SN8", "12:52", "12:58", ""}}, 13},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& r : step.runs) {
      Run(r[0], r[1], r[2], r[3], r[4], r[5].empty(), r[5]);
    }
    if (step.runs.empty()) {
      std::string error;
      ASSERT_TRUE(ledger_->EndRun("b1", {"ok", "", "IPC-C3", "SN4", "球机", At("11:59")}, error))
          << error;
    }
    std::string stepwise = Read(*reader, WindowAt(step.hour, false));
    std::unique_ptr<LedgerReader> fresh = Reader();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(stepwise, Read(*fresh, WindowAt(step.hour, true)));
  }
}

}  // namespace
}  // namespace brenlow
