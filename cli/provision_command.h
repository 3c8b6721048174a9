// provision: a cart of cameras at once, end to end (line/provision.h).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "cli/cli.h"

namespace brenlow::cli {

struct ProvisionOptions {
  AdapterList adapters;
  std::optional<std::string> plan;  // CSV file
  bool all = false;                 // every IP camera found
  std::optional<std::string> model;
  std::optional<std::string> serialFrom;  // "mac" or "plan"
  std::optional<std::string> cameraType;  // index or name
  std::string mac = "keep";               // "auto" or "keep"
  std::optional<std::string> time;        // "local" or "utc"
  bool badPixels = false;
  bool reboot = false;
  double comeBackSeconds = 60;
  size_t jobs = 8;
  double waitSeconds = kDefaultWaitSeconds;
  bool ndjson = false;
  bool force = false;
  bool dryRun = false;
  std::optional<std::string> counterFile;
  bool createCounter = false;  // --counter-file may be new (starts at 0)
  LedgerOptions ledger;
  LoginOptions login;
};

// Registers the subcommand and its options on `app`.
CLI::App* AddProvisionCommand(CLI::App& app, ProvisionOptions& options);

// Exit 0 when every unit is done or skipped, 1 otherwise, 2 for bad usage
// or a malformed plan (nothing sent).
int RunProvision(const ProvisionOptions& options, Environment& env);

}  // namespace brenlow::cli
