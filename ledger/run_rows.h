// A run and its steps as the ledger's readers select them: the production
// records (`records`) and the dashboard read the same columns in the same
// order and build the same records from them.
#pragma once

#include "ledger/ledger.h"
#include "ledger/sql_database.h"

namespace brenlow {

// Every column of a run, its end row's columns NULL while it has not ended;
// a query appends its WHERE and ORDER BY.
inline constexpr const char* kRunColumnsQuery =
    "SELECT b.run_id, b.station, b.operator, b.program_version, b.front_end, b.ip, b.mac_before,"
    " b.started_at, e.result, e.mac_after, e.model, e.serial, e.camera_type, e.ended_at"
    " FROM run_begun b LEFT JOIN run_end e ON e.run_id = b.run_id";

// A row of kRunColumnsQuery, without steps.
RunRecord RunFromRow(const SqlRow& row);

// A row of "SELECT run_id, seq, name, value, message, result, at" from
// run_step (the run id, column 0, is the caller's).
RunStep StepFromRow(const SqlRow& row);

}  // namespace brenlow
