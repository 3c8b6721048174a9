/*
 * Writes run records as JSON or CSV text. Both forms start from ObjectOf, which turns one record
 * into a JSON object with its keys in a fixed order. RecordsToJson gathers these objects in an
 * array, while RecordsToCsv picks its columns out of each object by key, so a new key reaches the
 * CSV only when kColumns names it too.
 */
#include "ledger/record_export.h"

#include <nlohmann/json.hpp>

#include "platform/text/csv.h"

namespace brenlow {
namespace {

using Json = nlohmann::ordered_json;

Json ObjectOf(const RunRecord& record) {
  const RunBegun& b = record.begun;
  Json object{{"runId", b.runId},
              {"station", b.station},
              {"operator", b.operatorName},
              {"programVersion", b.programVersion},
              {"frontEnd", b.frontEnd},
              {"ip", b.ip},
              {"macBefore", b.macBefore},
              {"startedAt", b.startedAt},
              {"ended", record.end.has_value()}};
  if (record.end) {
    const RunEnd& e = *record.end;
    object["result"] = e.result;
    object["macAfter"] = e.macAfter;
    object["model"] = e.model;
    object["serial"] = e.serial;
    object["cameraType"] = e.cameraType;
    object["endedAt"] = e.endedAt;
  } else {
    // A run that has not ended gets the same keys with null, so the objects all have one shape.
    for (const char* key : {"result", "macAfter", "model", "serial", "cameraType", "endedAt"}) {
      object[key] = nullptr;
    }
  }
  object["steps"] = StepsJson(record.steps);
  return object;
}

// Texts from devices may be any bytes; replace what is not UTF-8 rather
// than fail the export.
std::string Dump(const Json& json, int indent) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json StepsJson(const std::vector<RunStep>& steps) {
  // Made an array explicitly, so a run without steps gives [] and not null.
  Json array = Json::array();
  for (const RunStep& step : steps) {
    // The library reads a list of pairs that each begin with a string as one object.
    array.push_back({{"seq", step.seq},
                     {"name", step.name},
                     {"value", step.value},
                     {"message", step.message},
                     {"result", step.result},
                     {"at", step.at}});
  }
  return array;
}

std::string RecordsToJson(const std::vector<RunRecord>& records) {
  Json array = Json::array();
  for (const RunRecord& record : records) array.push_back(ObjectOf(record));
  return Dump(array, 2) + "\n";
}

std::string RecordsToCsv(const std::vector<RunRecord>& records) {
  static const char* kColumns[] = {"runId",    "station",    "operator",  "programVersion",
                                   "frontEnd", "ip",         "macBefore", "startedAt",
                                   "ended",    "result",     "macAfter",  "model",
                                   "serial",   "cameraType", "endedAt",   "steps"};
  std::string csv;
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    if (i) csv += ',';
    csv += kColumns[i];
  }
  csv += "\r\n";
  for (const RunRecord& record : records) {
    Json object = ObjectOf(record);
    for (size_t i = 0; i < std::size(kColumns); ++i) {
      // A column name that ObjectOf does not set yields null here, and so an empty field, without
      // an error.
      const Json& value = object[kColumns[i]];
      std::string text;
      // Strings are taken without JSON quotes. A column holding a number would need a branch of
      // its own, or it would come out empty.
      if (value.is_string()) {
        text = value.get<std::string>();
      } else if (value.is_boolean()) {
        text = value.get<bool>() ? "true" : "false";
      } else if (value.is_array()) {
        // An indent of -1 puts the whole array on one line.
        text = Dump(value, -1);
      }  // null: empty field
      if (i) csv += ',';
      csv += CsvField(text);
    }
    csv += "\r\n";
  }
  return csv;
}

}  // namespace brenlow
