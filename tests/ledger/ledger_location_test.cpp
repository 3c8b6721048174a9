// What an operator types and reads around the ledger, without a database:
// typed timestamps, run identities, ledger locations and the passwords in
// them, and stored times shown in local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/libpq_library.h"
#include "ledger/local_time.h"
#include "ledger/run_identity.h"

namespace brenlow {
namespace {

TEST(LocalTimeTest, StoredTimesAreShownInLocalTimeWithTheOffset) {
  std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
  struct Case {
    const char* zone;
    const char* utc;
    const char* local;
  };
  for (const Case& c :
       {Case{"CST-8", "2026-05-01T20:30:00.250Z", "2026-05-02T04:30:00.250+08:00"},
        Case{"UTC0", "2026-05-01T20:30:00.250Z", "2026-05-01T20:30:00.250+00:00"},
        Case{"NST+3:30", "2026-01-01T01:00:00.000Z", "2025-12-31T21:30:00.000-03:30"},
        Case{"CST-8", "not a time", "not a time"}}) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(LocalTimestamp(c.utc), c.local) << c.zone;
  }
  if (old.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", old.c_str(), 1);
  }
  ::tzset();
}

struct TimeCase {
  const char* typed;
  const char* stored;  // "" for refused
};

class TimestampArgumentTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimestampArgumentTest, ReadsTheTypedTimeAsTheStoredForm) {
  std::optional<std::string> stored = ParseTimestampArgument(GetParam().typed);
  EXPECT_EQ(stored.value_or(""), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Times, TimestampArgumentTest,
    ::testing::Values(TimeCase{"2026-05-01", "2026-05-01T00:00:00.000Z"},
                      TimeCase{"2026-05-01T08:30", "2026-05-01T08:30:00.000Z"},
                      TimeCase{"2026-05-01 08:30:15", "2026-05-01T08:30:15.000Z"},
                      TimeCase{"2026-05-01T08:30:15.250Z", "2026-05-01T08:30:15.250Z"},
                      TimeCase{"2024-02-29", "2024-02-29T00:00:00.000Z"},
                      TimeCase{"2026-02-29", ""}, TimeCase{"2026-13-01", ""},
                      TimeCase{"2026-05-01T24:00", ""}, TimeCase{"yesterday", ""},
                      TimeCase{"2026-5-1", ""}, TimeCase{"", ""}));

TEST(RunIdentityTest, TimestampsAreFixedWidthUtcAndIdsAreDistinct) {
  EXPECT_EQ(UtcTimestamp(std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(5)),
            "1970-01-01T00:00:00.005Z");
  EXPECT_NE(RandomId(), RandomId());
  EXPECT_EQ(RandomId().size(), 32u);
  EXPECT_FALSE(OperatorName().empty());
}

struct LocationCase {
  const char* text;
  LedgerLocation::Kind kind;
  const char* target;
};

class LedgerLocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LedgerLocationTest, NamesTheBackendAndItsTarget) {
  std::string error;
  std::optional<LedgerLocation> location = ParseLedgerLocation(GetParam().text, error);
  ASSERT_TRUE(location) << error;
  EXPECT_EQ(location->kind, GetParam().kind);
  EXPECT_EQ(location->target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, LedgerLocationTest,
    ::testing::Values(
        LocationCase{"postgresql://line@db1/ledger", LedgerLocation::Kind::kPostgres,
                     "postgresql://line@db1/ledger"},
        LocationCase{"postgres://db1/ledger", LedgerLocation::Kind::kPostgres,
                     "postgres://db1/ledger"},
        LocationCase{"host=/run/pg dbname=ledger", LedgerLocation::Kind::kPostgres,
                     "host=/run/pg dbname=ledger"},
        LocationCase{"sqlite:/var/lib/st.db", LedgerLocation::Kind::kSqlite, "/var/lib/st.db"},
        LocationCase{"SQLite:st.db", LedgerLocation::Kind::kSqlite, "st.db"},
        LocationCase{"sqlite:./a=b.db", LedgerLocation::Kind::kSqlite, "./a=b.db"},
        LocationCase{"./with:colon.db", LedgerLocation::Kind::kSqlite, "./with:colon.db"},
        LocationCase{"/var/lib/st.db", LedgerLocation::Kind::kSqlite, "/var/lib/st.db"},
        LocationCase{"postgresql://db1,db2:5433/brenlow_ledger?target_session_attrs=read-write",
                     LedgerLocation::Kind::kPostgres,
                     "postgresql://db1,db2:5433/brenlow_ledger?target_session_attrs=read-write"},
        LocationCase{"host=db1,db2 port=5432,5433 dbname=x target_session_attrs=read-write",
                     LedgerLocation::Kind::kPostgres,
                     "host=db1,db2 port=5432,5433 dbname=x target_session_attrs=read-write"}));

// What is neither an exact PostgreSQL location nor a file path is refused,
// never taken for a file name, and the refusal never shows the password
// ("pw%zz" and "Sec%ret" are percent-encodings libpq refuses and quotes).
class RefusedLocationTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedLocationTest, IsRefusedWithoutItsPassword) {
  std::string error;
  EXPECT_FALSE(ParseLedgerLocation(GetParam(), error)) << GetParam();
  EXPECT_FALSE(error.empty());
  for (const char* secret : {"pw%zz", "Sec%ret", "s3cret", "pw"}) {
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Locations, RefusedLocationTest,
    ::testing::Values("postgresql:/user:pw@host/db", "postgresq://user:pw@host/db",
                      "PostgreSQL://user:pw@host/db", "Postgres://user:s3cret@host/db",
                      "pgsql://user:s3cret@host/db", "user:s3cret@host/db",
                      "postgresql://brenlow:pw%zz@/db?host=/tmp",
                      "postgresql://brenlow:Sec%ret@db1/x", "host=db1 password=s3cret bogus=1",
                      "host=db1 password='s3cret", " postgresql://u:s3cret@db1/x",
                      "./x://u:s3cret@db1", "mysql://u:s3cret@db1/x"));

// libpq is opened on first use; a library that cannot serve is refused
// with a reason that names what is missing, and nothing half-loaded is
// handed out.
struct LibpqFileCase {
  const char* file;
  bool loads;
  const char* reason;  // a part of the reason when it does not load
};

class LibpqLibraryTest : public ::testing::TestWithParam<LibpqFileCase> {};

TEST_P(LibpqLibraryTest, LoadsEveryFunctionOrSaysWhatIsMissing) {
  std::string error;
  std::unique_ptr<const LibpqFunctions> pq = LoadLibpq(GetParam().file, error);
  if (GetParam().loads) {
    ASSERT_NE(pq, nullptr) << error;
    char* message = nullptr;
    PQconninfoOption* options = pq->conninfoParse("host=db1 dbname=x", &message);
    ASSERT_NE(options, nullptr);
    pq->conninfoFree(options);
  } else {
    EXPECT_EQ(pq, nullptr);
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LibpqLibraryTest,
                         ::testing::Values(LibpqFileCase{kLibpqFile, true, ""},
                                           LibpqFileCase{"libpq-absent.so.5", false,
                                                         "libpq-absent.so.5 cannot be loaded"},
                                           LibpqFileCase{"libc.so.6", false,
                                                         "has no PQconnectdbParams"}));

TEST(MaskSecretsTest, EveryFormOfThePasswordIsMasked) {
  EXPECT_EQ(
      MaskSecrets("invalid percent-encoded token: \"pw%zz\"", "postgresql://brenlow:pw%zz@/db"),
      "invalid percent-encoded token: \"***\"");
  EXPECT_EQ(MaskSecrets("x a b\"c y", "postgresql://u:a%20b%22c@h/db"), "x *** y");
  EXPECT_EQ(MaskSecrets("bad: 'se cret'", "host=h password='se cret'"), "bad: '***'");
}

TEST(LedgerLocationDefaultTest, TheDefaultIsUnderTheStateFolder) {
  std::string old = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  ::setenv("XDG_STATE_HOME", "/srv/state", 1);
  EXPECT_EQ(DefaultLedgerPath(), "/srv/state/brenlow/ledger.sqlite");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_NE(DefaultLedgerPath().find("/.local/state/brenlow/ledger.sqlite"), std::string::npos);
  if (old.empty()) {
    ::unsetenv("XDG_STATE_HOME");
  } else {
    ::setenv("XDG_STATE_HOME", old.c_str(), 1);
  }
  std::string error;
  EXPECT_FALSE(ParseLedgerLocation("sqlite:", error));
}

TEST(RedactLocationTest, PasswordsNeverReachAMessage) {
  EXPECT_EQ(RedactLocation("postgresql://line:s3cret@db1/ledger"),
            "postgresql://line:***@db1/ledger");
  EXPECT_EQ(RedactLocation("host=db1 password=s3cret dbname=x"), "host=db1 password=*** dbname=x");
  EXPECT_EQ(RedactLocation("postgresql://db1/x?password=s3cret&sslmode=require"),
            "postgresql://db1/x?password=***&sslmode=require");
}

}  // namespace
}  // namespace brenlow
