// The production ledger of a command: where it is (--ledger, else the
// configured one, else the station's SQLite file) and the run recorder of
// init and lens.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "ledger/ledger.h"
#include "ledger/run_recorder.h"

namespace brenlow::cli {

struct OpenedLedger {
  std::optional<LedgerLocation> location;  // nothing: the location text is unusable
  std::unique_ptr<Ledger> ledger;          // null: see error
  std::string error;
};

// Opens the ledger named by `flag` or the environment. A location that
// cannot be parsed leaves `location` empty; one that cannot be opened
// leaves `ledger` null; `error` says why in both cases.
// Commands that only read open it read-only: they never create a ledger.
OpenedLedger OpenCommandLedger(const std::optional<std::string>& flag, Environment& env,
                               LedgerAccess access = LedgerAccess::kWrite);

// The station of a run: --station, else the configured one, else the host.
std::string StationName(const LedgerOptions& options, const Environment& env);

}  // namespace brenlow::cli
