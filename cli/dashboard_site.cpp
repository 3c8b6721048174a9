/*
 * Keeps ready-made JSON answers and a complete page in memory and serves them to the HTTP server's
 * threads. Start reads the ledger once and then leaves a thread to repeat Refresh, which queries,
 * builds the answers and swaps them in as a whole. Handle mostly copies from that snapshot, so the
 * number of viewers does not add ledger reads; only a unit search queries at request time, through
 * a reader of its own. readerMutex_ covers the refresh reader and its window, searchMutex_ the
 * search reader, and snapshotMutex_ the finished answers and the stop flag.
 */
#include "cli/dashboard_site.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/arguments.h"
#include "ledger/ledger.h"
#include "ledger/record_export.h"
#include "ledger/run_identity.h"
#include "provisioning/mac_allocator.h"

namespace brenlow::cli {

namespace {

using Json = nlohmann::ordered_json;
using SystemClock = std::chrono::system_clock;

// The pause between the end of one refresh and the start of the next, so a slow ledger stretches
// the cycle and refreshes never overlap.
constexpr auto kRefreshPeriod = std::chrono::seconds(1);
// Rows stamped this long before now are read again on every refresh; the
// whole window is read again every kWholeReadPeriod (a row committed later
// than that after its time stamp shows within that period).
constexpr auto kRereadMargin = std::chrono::minutes(10);
// Counted from the start of the last whole read that succeeded.
constexpr auto kWholeReadPeriod = std::chrono::minutes(5);
constexpr size_t kRecentRuns = 50;
constexpr size_t kUnitRuns = 200;
constexpr size_t kUnwrittenShown = 200;  // per class; the total is given too
// In bytes, after decoding and trimming.
constexpr size_t kMaxQueryText = 64;

// Also the order of the classes in the answer.
constexpr MacClass kClasses[] = {MacClass::kIpc, MacClass::k35XX, MacClass::kHardDecoder};

// Compact output. Invalid UTF-8 from the ledger is replaced by U+FFFD; with the library's default,
// dump would throw and one bad record would cost the whole answer.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpResponse JsonAnswer(unsigned status, const Json& json) {
  return {status, "application/json; charset=utf-8", Dump(json)};
}

// The start of the local day that holds `now`, as a ledger time.
std::string LocalDayStart(SystemClock::time_point now) {
  std::time_t t = SystemClock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return UtcTimestamp(SystemClock::from_time_t(std::mktime(&local)));
}

// Cuts to the full UTC hour: 14:37:12 becomes 14:00:00. The hour labels are UTC too, so both must
// stay on the same clock.
SystemClock::time_point HourFloor(SystemClock::time_point now) {
  std::time_t t = SystemClock::to_time_t(now);
  return SystemClock::from_time_t(t - t % 3600);
}

// A run without an end gets the same keys with null values, so the page can tell "not finished"
// from an empty text and need not test for missing keys. A field added to the ended branch belongs
// in the null list as well. Steps are included only for the unit search.
Json RunJson(const RunRecord& run, bool withSteps) {
  Json json{{"runId", run.begun.runId},        {"startedAt", run.begun.startedAt},
            {"station", run.begun.station},    {"operator", run.begun.operatorName},
            {"frontEnd", run.begun.frontEnd},  {"ip", run.begun.ip},
            {"macBefore", run.begun.macBefore}};
  if (run.end) {
    json["result"] = run.end->result;
    json["endedAt"] = run.end->endedAt;
    json["macAfter"] = run.end->macAfter;
    json["model"] = run.end->model;
    json["serial"] = run.end->serial;
    json["cameraType"] = run.end->cameraType;
  } else {
    for (const char* key : {"result", "endedAt", "macAfter", "model", "serial", "cameraType"}) {
      json[key] = nullptr;
    }
  }
  if (withSteps) json["steps"] = StepsJson(run.steps);
  return json;
}

// Where the page takes its first overview.
constexpr std::string_view kOverviewSlot =
    "<script id=\"overview\" type=\"application/json\"></script>";

// JSON inside an HTML script element: no "<" at all, so no text from the
// ledger can end the element or open a comment ("<" only occurs inside
// JSON strings, where "\u003c" means the same).
std::string JsonForScriptElement(std::string_view json) {
  std::string text;
  text.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      text += "\\u003c";
    } else {
      text += c;
    }
  }
  return text;
}

// The page with its style sheet inline (the hash in the policy is of the
// file's bytes, placed unchanged).
const std::string& PageTemplate() {
  static const std::string page = [] {
    std::optional<DashboardAsset> index = FindDashboardAsset("/");
    std::optional<DashboardAsset> style = FindDashboardAsset("/dashboard.css");
    std::string html = index ? std::string(index->body) : std::string();
    constexpr std::string_view link = "<link rel=\"stylesheet\" href=\"/dashboard.css\">";
    size_t at = html.find(link);
    if (style && at != std::string::npos) {
      html.replace(at, link.size(), "<style>" + std::string(style->body) + "</style>");
    }
    return html;
  }();
  return page;
}

// The page with `overview` in its slot; without one, the page polls.
std::string PageWith(std::string_view overview) {
  std::string html = PageTemplate();
  size_t slot = html.find(kOverviewSlot);
  if (slot == std::string::npos || overview.empty()) return html;
  html.insert(slot + kOverviewSlot.find("</script>"), JsonForScriptElement(overview));
  return html;
}

}  // namespace

// Turns the style sheet's hex digest into the base64 form that a content security policy expects.
// A SHA-256 digest has 64 hex digits, so 32 bytes, which give ten full groups and one of two
// bytes: 44 characters with one '=' at the end. It matches only while PageTemplate inserts the
// style sheet's bytes unchanged.
std::string DashboardStyleSource() {
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string_view hex = DashboardStyleSha256();
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  std::string text;
  // Three bytes make four characters of six bits each: 4d 61 6e gives "TWFu". Missing bytes count
  // as zero bits and their characters become '=', so 4d alone gives "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    text += kBase64[(group >> 18) & 63];
    text += kBase64[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kBase64[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kBase64[group & 63] : '=';
  }
  // The single quotes belong to the policy's syntax.
  return "'sha256-" + text + "'";
}

// Reads nothing yet; until Start has succeeded the snapshot is empty and Handle answers 503 for
// its paths.
DashboardSite::DashboardSite(std::unique_ptr<LedgerReader> reader,
                             std::unique_ptr<LedgerReader> searchReader, CounterSource counterFile,
                             std::string chartJs, std::ostream& log, Clock now)
    : reader_(std::move(reader)),
      searchReader_(std::move(searchReader)),
      counterFile_(std::move(counterFile)),
      chartJs_(std::move(chartJs)),
      log_(log),
      now_(std::move(now)) {}

DashboardSite::~DashboardSite() {
  {
    // The flag is set under the mutex the loop waits with; otherwise the loop could test it, miss
    // the notification and sleep out its period. The join then waits for a refresh in progress,
    // which still uses the members.
    std::lock_guard lock(snapshotMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when Start was not called or failed.
  if (thread_.joinable()) thread_.join();
}

// The first refresh runs on the caller's thread, so its error can be returned. No thread is left
// behind on failure.
bool DashboardSite::Start(std::string& error) {
  if (!Refresh(error)) return false;
  thread_ = std::thread([this] { RefreshLoop(); });
  return true;
}

// The refresh thread and the server's threads both log, so the mutex keeps their lines whole.
void DashboardSite::Log(const std::string& text) {
  std::lock_guard lock(logMutex_);
  log_ << "brenlow-cli: dashboard: " << text << '\n' << std::flush;
}

void DashboardSite::RefreshLoop() {
  std::unique_lock lock(snapshotMutex_);
  // True only when stopping; a wake-up without the flag goes on waiting, and the end of the period
  // gives false and a refresh.
  while (!wake_.wait_for(lock, kRefreshPeriod, [this] { return stopping_; })) {
    // Refresh locks this mutex itself, and requests need it meanwhile. Its error is dropped here
    // because Refresh logs it.
    lock.unlock();
    std::string error;
    Refresh(error);
    lock.lock();
  }
}

// Queries and formats under readerMutex_, then publishes under snapshotMutex_, so requests are not
// held up while the ledger is read. A failure publishes an empty snapshot: the page shows that the
// ledger cannot be read instead of old numbers that look current.
bool DashboardSite::Refresh(std::string& error) {
  std::map<std::string, std::string> answers;
  std::string overview;
  {
    std::lock_guard lock(readerMutex_);
    auto started = std::chrono::steady_clock::now();
    // The reader reads the whole window again now and then, for a row
    // committed long after its time stamp; in between only the last
    // minutes.
    bool whole = !lastWhole_ || started - *lastWhole_ >= kWholeReadPeriod;
    std::optional<Overview> read;
    std::optional<std::string> macs, runs;
    // Stops at the first query that fails, so `error` is that query's. ReadOverview also sets the
    // window and hours that the JSON functions below use.
    bool ok =
        (read = ReadOverview(whole, error)) && (macs = MacsJson(error)) && (runs = RunsJson(error));
    if (!ok) {
      std::string problem = RedactLocation(error);
      // Told once while it lasts, not every second.
      if (problem != lastProblem_) {
        Log("ledger: " + problem);
        lastProblem_ = problem;
      }
    } else {
      if (!lastProblem_.empty()) Log("ledger readable again");
      lastProblem_.clear();
      // How long the ledger took for the whole overview (the benchmark
      // reads it).
      auto took =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
      Json stationsJson = StationsJson(read->stations);
      // One decimal is kept: 12.345 becomes 123.45, then 123, then 12.3.
      double ms = std::round(took.count() * 10.0) / 10.0;
      // Recorded only after every query succeeded, so a failed whole read is tried as a whole read
      // again.
      if (whole) {
        lastWhole_ = started;
        wholeReadMs_ = ms;
      }
      stationsJson["refreshMs"] = ms;
      // A partial refresh repeats the time of the last whole one.
      stationsJson["wholeReadMs"] = wholeReadMs_;
      // The keys are the request paths that Handle looks up, so a new entry here is served without
      // a change there.
      answers = {{"/api/stations", Dump(stationsJson)},
                 {"/api/hourly", HourlyJson(read->hourly)},
                 {"/api/failures", FailuresJson(read->failures)},
                 {"/api/macs", *macs},
                 {"/api/runs", *runs}};
      // All five in one answer, for the page's first paint and its polls.
      overview = "{\"stations\":" + answers["/api/stations"] +
                 ",\"hourly\":" + answers["/api/hourly"] +
                 ",\"failures\":" + answers["/api/failures"] + ",\"macs\":" + *macs +
                 ",\"runs\":" + *runs + "}";
      answers["/api/overview"] = overview;
    }
  }
  // The page with the overview inside it, so it draws without waiting for
  // a request of its own.
  std::string page;
  // Built before the lock is taken, since copying the template and escaping the JSON takes time
  // that requests would wait for.
  if (!overview.empty()) page = PageWith(overview);
  // Both are replaced under one lock, so the page and the answers come from the same refresh.
  std::lock_guard lock(snapshotMutex_);
  snapshot_ = std::move(answers);
  page_ = std::move(page);
  // A successful refresh fills the map, so empty means failed.
  return !snapshot_.empty();
}

// Called by several server threads at once. Paths are compared as they arrive, without decoding,
// so a percent-encoded form of a known path gets a 404.
HttpResponse DashboardSite::Handle(const HttpRequest& request) {
  const std::string& path = request.path;
  // Everything under /api/ except the unit search is a lookup in the snapshot. An empty snapshot
  // is tested first, so while the ledger is unreadable even an unknown path gets 503.
  if (path.rfind("/api/", 0) == 0 && path != "/api/unit") {
    std::lock_guard lock(snapshotMutex_);
    if (snapshot_.empty()) return JsonAnswer(503, {{"error", "账本暂时无法读取"}});
    auto found = snapshot_.find(path);
    if (found == snapshot_.end()) return JsonAnswer(404, {{"error", "没有这个接口"}});
    return {200, "application/json; charset=utf-8", found->second};
  }
  if (path == "/api/unit") {
    std::optional<std::string> query;
    // False means broken encoding; an absent `q` gives an empty text and the message further down.
    if (!QueryValue(request.query, "q", query)) {
      return JsonAnswer(400, {{"error", "查询参数编码有误"}});
    }
    std::string text = query.value_or("");
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    if (text.empty()) return JsonAnswer(400, {{"error", "请输入序列号或MAC地址"}});
    // 64 bytes pass and 65 are refused. A character outside ASCII takes several bytes of that.
    if (text.size() > kMaxQueryText) return JsonAnswer(400, {{"error", "查询内容过长"}});
    std::string error;
    std::optional<std::string> body;
    {
      // Searches take turns on their one reader, but they hold up neither the refresh nor the
      // snapshot answers.
      std::lock_guard lock(searchMutex_);
      body = UnitJson(text, error);
    }
    if (!body) {
      // The details go to the log; the client gets only a general message.
      Log("ledger: " + RedactLocation(error));
      return JsonAnswer(503, {{"error", "账本暂时无法读取"}});
    }
    return {200, "application/json; charset=utf-8", *body};
  }
  // Needs no lock, because the text is set in the constructor and not changed afterwards.
  if (path == "/chart.min.js") {
    if (chartJs_.empty()) return {404, "text/plain; charset=utf-8", "Chart.js is not installed\n"};
    return {200, "text/javascript; charset=utf-8", chartJs_};
  }
  // Answered before the asset lookup, which would give the raw template without the inline style
  // and overview.
  if (path == "/") {
    std::lock_guard lock(snapshotMutex_);
    // Without an overview (the ledger unreadable now) the page polls.
    return {200, "text/html; charset=utf-8", page_.empty() ? PageWith({}) : page_};
  }
  if (std::optional<DashboardAsset> asset = FindDashboardAsset(path)) {
    return {200, std::string(asset->contentType), std::string(asset->body)};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

// Needs readerMutex_ held, as it fills window_ and hours_, which StationsJson, HourlyJson and
// FailuresJson read later in the same refresh. All limits derive from one reading of the clock.
std::optional<Overview> DashboardSite::ReadOverview(bool whole, std::string& error) {
  SystemClock::time_point now = now_();
  // The current hour and the 23 before it: at 14:37 the first is 15:00 of the day before.
  SystemClock::time_point firstHour = HourFloor(now) - std::chrono::hours(23);
  // Clears rereadSince of the previous refresh too; left in place, it would turn a whole read into
  // a partial one.
  window_ = {};
  window_.hourStart = UtcTimestamp(now - std::chrono::hours(1));
  window_.todayStart = LocalDayStart(now);
  window_.hoursSince = UtcTimestamp(firstHour);
  // A sliding 24 hours, unlike the chart: at 14:37 it starts at 14:37 the day before.
  window_.failuresSince = UtcTimestamp(now - std::chrono::hours(24));
  if (!whole) window_.rereadSince = UtcTimestamp(now - kRereadMargin);
  // The 24 hours of the chart, as "YYYY-MM-DDTHH".
  hours_.clear();
  for (int i = 0; i < 24; ++i) {
    // The first 13 characters end after the hour. HourlyJson compares them with the ledger's hours
    // as text, so both need the same form.
    hours_.push_back(UtcTimestamp(firstHour + std::chrono::hours(i)).substr(0, 13));
  }
  return reader_->ReadOverview(window_, error);
}

Json DashboardSite::StationsJson(const std::vector<StationSummary>& stations) const {
  Json list = Json::array();
  for (const StationSummary& s : stations) {
    // Null when no first run took place today, which avoids a division by zero and keeps "no data"
    // apart from a yield of 0. 47 passes in 50 first runs give 0.94.
    Json yield =
        s.firstRunsToday == 0
            ? Json(nullptr)
            : Json(static_cast<double>(s.firstPassToday) / static_cast<double>(s.firstRunsToday));
    list.push_back({{"station", s.station},
                    {"unitsLastHour", s.unitsLastHour},
                    {"unitsToday", s.unitsToday},
                    {"firstRunsToday", s.firstRunsToday},
                    {"firstPassToday", s.firstPassToday},
                    {"firstPassYield", yield},
                    {"lastRunAt", s.lastRunAt}});
  }
  return Json{{"now", UtcTimestamp(now_())},
              {"hourStart", window_.hourStart},
              {"todayStart", window_.todayStart},
              {"stations", list}};
}

// Turns rows of station, hour and units into one list per station, with a place for each of the 24
// hours. Hours without a row stay 0, and a row whose hour is outside the chart is dropped.
std::string DashboardSite::HourlyJson(const std::vector<HourlyUnits>& units) const {
  const std::vector<std::string>& hours = hours_;
  std::map<std::string, std::vector<uint64_t>> byStation;
  for (const HourlyUnits& u : units) {
    std::vector<uint64_t>& row = byStation[u.station];
    // New places are zero; for a station already seen this changes nothing.
    row.resize(hours.size());
    for (size_t i = 0; i < hours.size(); ++i) {
      if (hours[i] == u.hour) row[i] = u.units;
    }
  }
  Json stations = Json::array();
  // The map sorts by station name, so the order does not depend on the order of the rows.
  for (const auto& [station, row] : byStation) {
    stations.push_back({{"station", station}, {"units", row}});
  }
  return Dump(Json{{"since", window_.hoursSince}, {"hours", hours}, {"stations", stations}});
}

// Builds a table with the steps as columns. Rows (A, ping, 2) and (B, login, 1) give the steps
// login, ping and the lists A [0, 2] and B [1, 0].
std::string DashboardSite::FailuresJson(const std::vector<StepFailures>& failures) const {
  std::set<std::string> stepSet;
  for (const StepFailures& f : failures) stepSet.insert(f.step);
  std::vector<std::string> steps(stepSet.begin(), stepSet.end());
  std::map<std::string, std::vector<uint64_t>> byStation;
  for (const StepFailures& f : failures) {
    std::vector<uint64_t>& row = byStation[f.station];
    row.resize(steps.size());
    // The steps came out of a set, so they are sorted as lower_bound requires, and each step
    // looked up here is among them.
    size_t index =
        static_cast<size_t>(std::lower_bound(steps.begin(), steps.end(), f.step) - steps.begin());
    row[index] += f.failures;
  }
  Json stations = Json::array();
  for (const auto& [station, row] : byStation) {
    stations.push_back({{"station", station}, {"failures", row}});
  }
  return Dump(Json{{"since", window_.failuresSince}, {"steps", steps}, {"stations", stations}});
}

// Takes the next counter values from the ledger when it holds them and from the counter file
// otherwise; the answer names which. Either failing fails the whole refresh.
std::optional<std::string> DashboardSite::MacsJson(std::string& error) {
  std::map<std::string, uint64_t> next;
  std::string source;
  if (reader_->HoldsLineCounters()) {
    auto counters = reader_->Counters(error);
    if (!counters) return std::nullopt;
    next = *counters;
    source = "ledger";
  } else {
    // An empty source must not be called, as std::function would throw.
    if (!counterFile_ || !counterFile_(next, error)) return std::nullopt;
    source = "counter-file";
  }
  auto unwritten = reader_->AllocatedNotWritten(error);
  if (!unwritten) return std::nullopt;
  Json classes = Json::array();
  for (MacClass macClass : kClasses) {
    std::string key(MacCounterKey(macClass));
    // A class without a counter is shown as 0; count comes first so that the lookup adds no entry.
    uint64_t value = next.count(key) ? next[key] : 0;
    std::optional<uint32_t> limit = MacCounterLimit(macClass);
    Json list = Json::array();
    size_t total = 0;
    for (const MacEntry& mac : *unwritten) {
      if (mac.classKey != key) continue;
      // The total goes on counting past the limit: with 250 waiting, the page gets 200 entries and
      // the total 250.
      if (++total <= kUnwrittenShown) {
        list.push_back(
            {{"mac", mac.mac}, {"station", mac.station}, {"allocatedAt", mac.allocatedAt}});
      }
    }
    // `left` stops at 0, because the unsigned subtraction would wrap once the counter passes its
    // limit: limit 1000 and next 990 leave 10, next 1000 leaves 0. A class without a limit gets
    // null.
    classes.push_back({{"class", key},
                       {"next", value},
                       {"left", limit ? Json(value < *limit ? *limit - value : 0) : Json(nullptr)},
                       {"allocatedNotWrittenTotal", total},
                       {"allocatedNotWritten", list}});
  }
  return Dump(Json{{"counters", source}, {"classes", classes}});
}

std::optional<std::string> DashboardSite::RunsJson(std::string& error) {
  auto runs = reader_->RecentRuns(kRecentRuns, error);
  if (!runs) return std::nullopt;
  Json list = Json::array();
  // Without steps, which keeps an answer that is rebuilt on every refresh small.
  for (const RunRecord& run : *runs) list.push_back(RunJson(run, false));
  return Dump(Json{{"runs", list}});
}

// Needs searchMutex_ held. Text that parses as a MAC address is also passed on in one fixed form,
// lower case with colons, while the typed text goes along unchanged.
std::optional<std::string> DashboardSite::UnitJson(const std::string& query, std::string& error) {
  std::optional<std::string> mac;
  uint8_t bytes[6];
  if (ParseMacArgument(query, bytes)) {
    // Six pairs of digits, five colons and the closing zero make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    mac = text;
  }
  auto runs = searchReader_->UnitRuns(query, mac, kUnitRuns, error);
  if (!runs) return std::nullopt;
  Json list = Json::array();
  for (const RunRecord& run : *runs) list.push_back(RunJson(run, true));
  // `mac` is null when the text was not read as an address. `truncated` says that the limit of 200
  // runs was reached.
  return Dump(Json{{"query", query},
                   {"mac", mac ? Json(*mac) : Json(nullptr)},
                   {"truncated", runs->size() >= kUnitRuns},
                   {"runs", list}});
}

}  // namespace brenlow::cli
