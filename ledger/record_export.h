// Production records for a manufacturing-execution system: one JSON object
// or one CSV row per run, its steps included.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace brenlow {

// A JSON array of runs: runId, station, operator, programVersion, frontEnd,
// ip, macBefore, startedAt, ended (false for a run that began and never
// ended), result, macAfter, model, serial, cameraType, endedAt (null while
// not ended), steps [{seq, name, value, message, result, at}].
std::string RecordsToJson(const std::vector<RunRecord>& records);

// CSV (RFC 4180, CRLF line ends) with a header line and one row per run;
// the columns of the JSON form, and "steps" holding the run's steps as a
// compact JSON array, so no step is lost to a fixed column count.
std::string RecordsToCsv(const std::vector<RunRecord>& records);

// A run's steps as the records show them: [{seq, name, value, message,
// result, at}] (the dashboard shows a unit's runs with the same objects).
nlohmann::ordered_json StepsJson(const std::vector<RunStep>& steps);

}  // namespace brenlow
