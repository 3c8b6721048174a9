// The ledger on a station's SQLite file: schema and migration, append-only
// production records, exports, the MAC ledger's bookkeeping, and the
// helpers that read what an operator types.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/local_time.h"
#include "ledger/record_export.h"
#include "ledger/run_identity.h"
#include "ledger/run_recorder.h"
#include "ledger/sql_database.h"
#include "tests/support/scratch_directory.h"

namespace brenlow {
namespace {

using nlohmann::json;
using testing::ScratchDirectory;

// Each test works on a real SQLite file below its own scratch directory, so no test sees another's
// records. Open hands out a ledger on that file, Run writes one run through a RunRecorder with a
// made-up clock, and the test then checks what was stored, either through the ledger's own readers
// or with plain SQL over a second connection. The ledger must have been opened for writing once
// before anything can be read, since that is what creates the file and its schema. The later tests
// go on to filters, exports, the history of MAC addresses and the counters.
class SqliteLedgerTest : public ::testing::Test {
 protected:
  // The two folders between the scratch directory and the file are not made here: a writable
  // opening has to create them, and the read-only test checks that they stay absent.
  std::string Path() const {
    return (scratch_.path() / "state" / "brenlow" / "ledger.sqlite").string();
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed opening is only
  // noted here and null is returned. Callers assert the pointer themselves before they use it.
  std::unique_ptr<Ledger> Open() {
    std::string error;
    std::unique_ptr<Ledger> ledger = OpenLedger({LedgerLocation::Kind::kSqlite, Path()}, error);
    EXPECT_TRUE(ledger) << error;
    return ledger;
  }
  // Uses a connection of its own, so it sees what was committed to the file and not what a ledger
  // object holds in memory. Cells are compared as text, which is why counts are checked against
  // "2" and not 2.
  std::vector<SqlRow> Query(const std::string& sql) {
    std::string error;
    std::unique_ptr<SqlDatabase> db = OpenSqliteDatabase(Path(), error);
    std::vector<SqlRow> rows;
    EXPECT_TRUE(db && db->Execute(sql, {}, &rows, error)) << error;
    return rows;
  }

  // One run: begun, two steps, and (unless `killed`) its end.
  std::string Run(Ledger& ledger, const std::string& station, const std::string& serial,
                  bool killed, int hour) {
    int minute = 0;
    // Each reading is one minute after the last, starting at the full hour: hour 8 gives 08:00,
    // 08:01 and so on, on 1 May 2026 (tm_mon counts from 0). timegm takes the fields as UTC, so
    // the expected timestamps hold in any time zone. The lambda refers to locals of Run, so the
    // recorder must not outlive the call.
    auto clock = [&hour, &minute] {
      std::tm t{};
      t.tm_year = 2026 - 1900;
      t.tm_mon = 4;
      t.tm_mday = 1;
      t.tm_hour = hour;
      t.tm_min = minute++;
      return std::chrono::system_clock::from_time_t(timegm(&t));
    };
    RunRecorder recorder(&ledger, {}, false, {station, "op", "v1", "init"}, clock);
    // Every run starts with the same IP and MAC address, so the mac_before filter case expects all
    // three runs.
    EXPECT_TRUE(recorder.Begin("10.83.0.7", "02:83:00:00:00:01"));
    recorder.Step("login", "", "", true);
    recorder.Step("serial", serial, "设置成功", true);
    // A killed run simply leaves out End. The recorder is still destroyed on return, and the tests
    // expect no end row, so destruction must not write one.
    if (!killed) {
      EXPECT_TRUE(
          recorder.End(true, RunEnd{"", "0A:5C:E1:00:00:05", "IPC-C3", serial, "球机", ""}));
    }
    // The Step calls above are not checked one by one; a row that failed in any of them shows up
    // here.
    EXPECT_FALSE(recorder.RecordFailed()) << recorder.RecordError();
    return recorder.RunId();
  }

  ScratchDirectory scratch_;
};

TEST_F(SqliteLedgerTest, AnEmptyFileIsMigratedOnceToTheCurrentSchemaInWalMode) {
  {
    // The inner scope closes this ledger, so the opening after it starts from the file alone.
    std::unique_ptr<Ledger> ledger = Open();
    ASSERT_TRUE(ledger);
    EXPECT_EQ(ledger->SchemaVersion(), kLedgerSchemaVersion);
    EXPECT_EQ(ledger->Backend(), "sqlite");
    EXPECT_FALSE(ledger->HoldsLineCounters());
    std::string error;
    auto counters = ledger->Counters(error);
    ASSERT_TRUE(counters) << error;
    EXPECT_EQ(*counters,
              (std::map<std::string, uint64_t>{{"35XX", 0}, {"hard decorder", 0}, {"ipc", 0}}));
  }
  ASSERT_TRUE(Open());  // a second open migrates nothing
  std::vector<SqlRow> versions = Query("SELECT version FROM schema_version ORDER BY version");
  // Each migration leaves one row, numbered from 1 without gaps. A migration applied again by the
  // second opening would show as an extra row.
  ASSERT_EQ(versions.size(), static_cast<size_t>(kLedgerSchemaVersion));
  for (size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i][0], std::to_string(i + 1));
  // WAL mode is stored in the database file itself, so a new connection reports it too.
  EXPECT_EQ(Query("PRAGMA journal_mode")[0][0], "wal");
}

// Commands that only read never create a ledger, and read an archived copy
// that nobody may write (a read-only mount, or here a folder and file
// without write rights, read by an unprivileged account when run as root).
TEST_F(SqliteLedgerTest, AReadOnlyOpeningNeverCreatesAndReadsAWriteProtectedCopy) {
  std::string error;
  EXPECT_FALSE(OpenLedger({LedgerLocation::Kind::kSqlite, Path()}, error, LedgerAccess::kReadOnly));
  EXPECT_NE(error.find("no ledger at"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(Path()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Path()).parent_path()));

  {
    // The ledger must be closed before the file is copied: closing the last connection moves the
    // content of the -wal file into the main file. Copied earlier, the file alone could lack the
    // run.
    std::unique_ptr<Ledger> ledger = Open();
    ASSERT_TRUE(ledger);
    Run(*ledger, "st-1", "SN-1", false, 8);
  }
  // The copy: the file alone, as an archive holds it (no -wal, no -shm).
  const std::filesystem::path archive = scratch_.path() / "archive";
  std::filesystem::create_directories(archive);
  std::filesystem::copy_file(Path(), archive / "ledger.sqlite");
  ::chmod((archive / "ledger.sqlite").c_str(), 0444);
  ::chmod(archive.c_str(), 0555);
  ::chmod(scratch_.path().c_str(), 0755);
  // The scratch directory was set to 0755 so that the unprivileged child can pass through it. The
  // folder without write rights keeps SQLite from creating journal files beside the copy.
  const std::string copy = (archive / "ledger.sqlite").string();

  // In a child, as "nobody" when root (root would write anyway).
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so the test program's destructors and exit
  // handlers do not run a second time in it. Assertions made here would not reach the parent; the
  // exit codes 3 to 6 tell which step failed.
  if (child == 0) {
    // The group is changed first: once the user is no longer root, setgid would be refused.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string reason;
    std::unique_ptr<Ledger> ledger =
        OpenLedger({LedgerLocation::Kind::kSqlite, copy}, reason, LedgerAccess::kReadOnly);
    if (!ledger) ::_exit(4);
    auto records = ledger->Records({}, reason);
    if (!records || records->size() != 1 || (*records)[0].begun.station != "st-1") ::_exit(5);
    auto unwritten = ledger->AllocatedNotWritten(reason);
    if (!unwritten) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so WIFEXITED is asked first and a crash counts as
  // a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
  ::chmod(archive.c_str(), 0755);
}

// The ledger file and its journal files follow the umask: with a
// group-writable umask the accounts of the group can all write it.
TEST_F(SqliteLedgerTest, TheFileAndItsJournalFilesFollowTheUmask) {
  // The expected mode is 0666 without the bits of the umask: 022 gives 0644, 002 gives 0664, 077
  // gives 0600.
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case& c : {Case{022, 0644}, Case{002, 0664}, Case{077, 0600}}) {
    // An existing file would keep the mode of the round before, so each round starts without one.
    std::filesystem::remove_all(scratch_.path() / "state");
    // The umask belongs to the whole process. It is put back right after the opening and before
    // the first assertion that can leave the test.
    mode_t old = ::umask(c.umask);
    std::unique_ptr<Ledger> ledger = Open();
    ::umask(old);
    ASSERT_TRUE(ledger);
    // The ledger is still open here, and has to be: SQLite removes -wal and -shm when the last
    // connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((Path() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, c.mode) << suffix << " umask " << c.umask;
    }
  }
}

TEST_F(SqliteLedgerTest, ADatabaseOfANewerProgramIsRefused) {
  ASSERT_TRUE(Open());
  // Stands in for a newer program by adding a version one above the highest this program knows.
  Query("INSERT INTO schema_version (version, applied_at) VALUES (" +
        std::to_string(kLedgerSchemaVersion + 1) + ", 'later')");
  std::string error;
  EXPECT_FALSE(OpenLedger({LedgerLocation::Kind::kSqlite, Path()}, error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST_F(SqliteLedgerTest, RecordsAreAppendedAndAKilledRunShowsItBeganAndNeverEnded) {
  std::unique_ptr<Ledger> ledger = Open();
  ASSERT_TRUE(ledger);
  std::string done = Run(*ledger, "st-1", "SN-1", false, 8);
  std::string killed = Run(*ledger, "st-2", "SN-2", true, 9);

  // Rows only: begun 2, steps 4, end 1; nothing was rewritten.
  EXPECT_EQ(Query("SELECT count(*) FROM run_begun")[0][0], "2");
  EXPECT_EQ(Query("SELECT count(*) FROM run_step")[0][0], "4");
  EXPECT_EQ(Query("SELECT count(*) FROM run_end")[0][0], "1");

  std::string error;
  auto records = ledger->Records({}, error);
  ASSERT_TRUE(records) << error;
  // Both runs come back, the killed one included, in the order they started: 08:00 before 09:00.
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].begun.runId, done);
  ASSERT_TRUE((*records)[0].end);
  EXPECT_EQ((*records)[0].end->result, "ok");
  EXPECT_EQ((*records)[1].begun.runId, killed);
  EXPECT_FALSE((*records)[1].end);
  ASSERT_EQ((*records)[1].steps.size(), 2u);
  EXPECT_EQ((*records)[1].steps[1].value, "SN-2");
}

struct FilterCase {
  const char* name;
  // The cases fill this by position: since, until, serial number, MAC address, station. A field
  // added in the middle would shift the meaning of each case.
  RecordFilter filter;
  std::vector<std::string> stations;  // of the runs found, in start order
};

class SqliteLedgerFilterTest : public SqliteLedgerTest,
                               public ::testing::WithParamInterface<FilterCase> {};

// The runs start at 08:00, 09:00 and 10:00, and the second is killed. The bound 09:00 falls
// exactly on the second run, so it shows which end counts: as "since" it keeps that run, as
// "until" it drops it.
TEST_P(SqliteLedgerFilterTest, FindsTheRunsTheFilterNames) {
  std::unique_ptr<Ledger> ledger = Open();
  ASSERT_TRUE(ledger);
  Run(*ledger, "st-1", "SN-1", false, 8);
  Run(*ledger, "st-2", "SN-2", true, 9);
  Run(*ledger, "st-1", "SN-3", false, 10);
  std::string error;
  auto records = ledger->Records(GetParam().filter, error);
  ASSERT_TRUE(records) << error;
  std::vector<std::string> stations;
  for (const RunRecord& r : *records) stations.push_back(r.begun.station);
  EXPECT_EQ(stations, GetParam().stations);
}

// The cases for the MAC address after the run expect two runs, not three, because a killed run has
// no end to hold that address. The case names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Filters, SqliteLedgerFilterTest,
    ::testing::Values(
        FilterCase{"all", {}, {"st-1", "st-2", "st-1"}},
        FilterCase{"station",
                   {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "st-1"},
                   {"st-1", "st-1"}},
        FilterCase{"since_inclusive", {"2026-05-01T09:00:00.000Z"}, {"st-2", "st-1"}},
        FilterCase{"until_exclusive", {std::nullopt, "2026-05-01T09:00:00.000Z"}, {"st-1"}},
        // A killed run is found by the serial number of its step.
        FilterCase{"serial_of_a_step", {std::nullopt, std::nullopt, "SN-2"}, {"st-2"}},
        FilterCase{"serial_of_an_end", {std::nullopt, std::nullopt, "SN-3"}, {"st-1"}},
        FilterCase{"mac_after_any_case",
                   {std::nullopt, std::nullopt, std::nullopt, "0a:5c:e1:00:00:05"},
                   {"st-1", "st-1"}},
        FilterCase{"mac_before",
                   {std::nullopt, std::nullopt, std::nullopt, "02:83:00:00:00:01"},
                   {"st-1", "st-2", "st-1"}},
        FilterCase{"no_match", {std::nullopt, std::nullopt, "SN-9"}, {}},
        // Input that looks like SQL is a value like any other.
        FilterCase{"quote_in_value", {std::nullopt, std::nullopt, "x' OR '1'='1"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SqliteLedgerTest, ExportsOneJsonObjectAndOneCsvRowPerRunWithItsSteps) {
  std::unique_ptr<Ledger> ledger = Open();
  ASSERT_TRUE(ledger);
  // The comma and the quotes in this serial number force quoting in CSV and escaping in JSON.
  Run(*ledger, "st-1", "SN,\"1\"", false, 8);
  Run(*ledger, "st-2", "SN-2", true, 9);
  std::string error;
  auto records = ledger->Records({}, error);
  ASSERT_TRUE(records) << error;

  json runs = json::parse(RecordsToJson(*records));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["station"], "st-1");
  EXPECT_EQ(runs[0]["operator"], "op");
  EXPECT_EQ(runs[0]["programVersion"], "v1");
  EXPECT_EQ(runs[0]["ip"], "10.83.0.7");
  EXPECT_EQ(runs[0]["macBefore"], "02:83:00:00:00:01");
  EXPECT_EQ(runs[0]["macAfter"], "0A:5C:E1:00:00:05");
  EXPECT_EQ(runs[0]["serial"], "SN,\"1\"");
  EXPECT_EQ(runs[0]["cameraType"], "球机");
  EXPECT_EQ(runs[0]["startedAt"], "2026-05-01T08:00:00.000Z");
  EXPECT_EQ(runs[0]["ended"], true);
  EXPECT_EQ(runs[0]["result"], "ok");
  ASSERT_EQ(runs[0]["steps"].size(), 2u);
  EXPECT_EQ(runs[0]["steps"][1]["name"], "serial");
  EXPECT_EQ(runs[0]["steps"][1]["message"], "设置成功");
  EXPECT_EQ(runs[1]["ended"], false);
  EXPECT_TRUE(runs[1]["endedAt"].is_null());

  // CSV: a header and one row per run; the quoted serial survives, the
  // steps column holds the steps as JSON.
  std::string csv = RecordsToCsv(*records);
  std::vector<std::string> lines;
  std::istringstream in(csv);
  // getline cuts at the line feed only, so the carriage return of each CSV line ending stays, as
  // the expected header shows.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << csv;
  EXPECT_EQ(lines[0],
            "runId,station,operator,programVersion,frontEnd,ip,macBefore,startedAt,ended,result,"
            "macAfter,model,serial,cameraType,endedAt,steps\r");
  // The field is put in quotes and each quote inside it is doubled: SN,"1" becomes "SN,""1""".
  EXPECT_NE(lines[1].find(",\"SN,\"\"1\"\"\",球机,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"[{\"\"seq\"\":1,\"\"name\"\":\"\"login\"\""), std::string::npos)
      << lines[1];
  // Six fields are empty between "false" and the steps: result, macAfter, model, serial,
  // cameraType and endedAt. The serial number is among them although a step recorded SN-2, since
  // that column is filled from the run's end.
  EXPECT_NE(lines[2].find(",false,,,,,,,"), std::string::npos) << lines[2];
}

TEST_F(SqliteLedgerTest, AnAddressIsRecordedOnceAndItsWritesAreTracedToTheSerialNumber) {
  std::unique_ptr<Ledger> ledger = Open();
  ASSERT_TRUE(ledger);
  std::string error;
  MacEntry entry{"0A:5C:E1:00:00:07", "ipc", "st-1", "2026-05-01T08:00:00.000Z"};
  ASSERT_TRUE(ledger->RecordAllocation(entry, 7, "run-1", error)) << error;
  // The counter file went back: the same address again is refused.
  EXPECT_FALSE(ledger->RecordAllocation(entry, 7, "run-2", error));
  EXPECT_NE(error.find("handed out before"), std::string::npos) << error;

  auto unwritten = ledger->AllocatedNotWritten(error);
  ASSERT_TRUE(unwritten) << error;
  ASSERT_EQ(unwritten->size(), 1u);
  // The address was given in capitals and comes back in lower case; the calls below use both
  // spellings for the same address.
  EXPECT_EQ((*unwritten)[0].mac, "0a:5c:e1:00:00:07");

  // A failed submit does not count as written.
  ASSERT_TRUE(ledger->RecordMacState("0A:5C:E1:00:00:07", kMacFailed, "SN-1", "st-1", "run-1", "t1",
                                     error));
  EXPECT_EQ(ledger->AllocatedNotWritten(error)->size(), 1u);
  ASSERT_TRUE(ledger->RecordMacState("0a:5c:e1:00:00:07", kMacWritten, "SN-1", "st-1", "run-1",
                                     "t2", error));
  EXPECT_TRUE(ledger->AllocatedNotWritten(error)->empty());

  // Foreign: another serial number written by another run. The unit that
  // wrote the address before its serial number was set (same run) is not.
  ASSERT_TRUE(
      ledger->RecordMacState("0a:5c:e1:00:00:08", kMacWritten, "", "st-1", "run-2", "t3", error));
  struct Case {
    const char* mac;
    const char* serial;
    const char* run;
    bool foreign;
  };
  // Address 07 was written for SN-1 by run-1, so only SN-2 in run-9 differs in both and is
  // foreign. Address 08 was written by run-2 without a serial number: run-3 finds it foreign,
  // run-2 does not. Address 09 was never written.
  for (const Case& c : {Case{"0A:5C:E1:00:00:07", "SN-1", "run-9", false},
                        Case{"0A:5C:E1:00:00:07", "SN-2", "run-9", true},
                        Case{"0A:5C:E1:00:00:07", "SN-2", "run-1", false},
                        Case{"0A:5C:E1:00:00:08", "SN-3", "run-2", false},
                        Case{"0A:5C:E1:00:00:08", "SN-3", "run-3", true},
                        Case{"0A:5C:E1:00:00:09", "SN-3", "run-3", false}}) {
    std::optional<ForeignWrite> foreign;
    // The return value only tells whether the lookup worked; whether a foreign write was found is
    // told by the optional, new for each case.
    ASSERT_TRUE(ledger->FindForeignWrite(c.mac, c.serial, c.run, foreign, error)) << error;
    EXPECT_EQ(foreign.has_value(), c.foreign) << c.mac << " " << c.serial << " " << c.run;
  }
  std::optional<ForeignWrite> foreign;
  ASSERT_TRUE(ledger->FindForeignWrite("0A:5C:E1:00:00:07", "SN-2", "run-9", foreign, error));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->serial, "SN-1");
  EXPECT_EQ(foreign->station, "st-1");
}

TEST_F(SqliteLedgerTest, CountersAreRaisedAndNeverLowered) {
  std::unique_ptr<Ledger> ledger = Open();
  ASSERT_TRUE(ledger);
  std::string error;
  auto raised = ledger->RaiseCounters({{"ipc", 500}, {"35XX", 20}}, error);
  ASSERT_TRUE(raised) << error;
  EXPECT_EQ((*raised)["ipc"], 500u);
  // Each counter is decided for itself: ipc stays at 500 because 100 is lower, while 35XX goes
  // from 20 to 21 in the same call.
  raised = ledger->RaiseCounters({{"ipc", 100}, {"35XX", 21}}, error);
  ASSERT_TRUE(raised) << error;
  EXPECT_EQ((*raised)["ipc"], 500u);
  EXPECT_EQ((*raised)["35XX"], 21u);
  // A type that is not among the ledger's counters is refused, not added.
  EXPECT_FALSE(ledger->RaiseCounters({{"nvr", 1}}, error));
  EXPECT_EQ((*ledger->Counters(error))["ipc"], 500u) << "all or nothing";
}

TEST_F(SqliteLedgerTest, ARecorderWithoutALedgerReportsEveryRowAndNeverSucceeds) {
  RunRecorder recorder(nullptr, "disk full", false, {"st", "op", "v", "init"});
  EXPECT_FALSE(recorder.Begin("10.0.0.1", ""));
  recorder.Step("login", "", "", true);
  // Even a run that went well reports failure at its end when it could not be recorded, and the
  // reason given to the constructor is part of the error.
  EXPECT_FALSE(recorder.End(true, {}));
  EXPECT_NE(recorder.RecordError().find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace brenlow
