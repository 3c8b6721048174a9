// The ledger's schema: the migrations that bring a database from one
// version to the next, and the lock that serialises them on PostgreSQL.
#pragma once

#include <vector>

namespace brenlow {

// The migrations, in order; migration i brings the schema to version i + 1
// (kLedgerSchemaVersion migrations in all). Each runs in the transaction
// that records its version.
const std::vector<std::vector<const char*>>& LedgerMigrations();

// Any PostgreSQL key for the advisory lock that serialises migrations of
// stations starting at once.
inline constexpr const char* kMigrationLockKey = "83330515";

}  // namespace brenlow
