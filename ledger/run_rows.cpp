/*
 * Builds run and step records from text rows by column position, so the indexes must change
 * together with the SELECT lists that feed them.
 */
#include "ledger/run_rows.h"

#include <charconv>

namespace brenlow {
namespace {

std::string Text(const SqlValue& value) {
  return value.value_or(std::string());
}

}  // namespace

RunRecord RunFromRow(const SqlRow& row) {
  RunRecord record;
  record.begun = {Text(row[0]), Text(row[1]), Text(row[2]), Text(row[3]),
                  Text(row[4]), Text(row[5]), Text(row[6]), Text(row[7])};
  // A NULL result means the run has no end row; `end` then stays unset.
  if (row[8]) {
    record.end = RunEnd{Text(row[8]),  Text(row[9]),  Text(row[10]),
                        Text(row[11]), Text(row[12]), Text(row[13])};
  }
  return record;
}

RunStep StepFromRow(const SqlRow& row) {
  int seq = 0;
  // A NULL or unreadable number leaves seq at 0.
  if (row[1]) std::from_chars(row[1]->data(), row[1]->data() + row[1]->size(), seq);
  return {seq, Text(row[2]), Text(row[3]), Text(row[4]), Text(row[5]), Text(row[6])};
}

}  // namespace brenlow
