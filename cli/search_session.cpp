/*
 * Runs one device search. The constructor builds a Discovery whose replies end up in Add, which
 * fills table_ and details_ in step under mutex_ and wakes WaitUntil. WaitUntil sleeps until the
 * caller's test on the rows holds or the time runs out, reading the rows through Found.
 * PrintingMessenger guards its stream with a mutex of its own.
 */
#include "cli/search_session.h"

#include <ostream>
#include <string>

namespace brenlow::cli {

void PrintingMessenger::Inform(std::string_view text) {
  // Held through the flush, so lines printed from two threads cannot mix.
  std::lock_guard lock(mutex_);
  out_ << text << '\n';
  out_.flush();
}

bool PrintingMessenger::Ask(std::string_view, std::string_view) {
  return false;
}

SearchSession::SearchSession(Environment& env, PrintingMessenger& messenger,
                             const Credentials& credentials, bool gatewayLookups)
    : err_(env.err) {
  env.library.ListAdapters(adapters_);
  discovery_ = std::make_unique<Discovery>(
      env.library, adapters_, messenger,
      [this](const DeviceEntry& entry, const ReplyDetails& details) { Add(entry, details); });
  if (gatewayLookups) {
    LegacyLookupConfig config;
    // The lambda keeps its own copy, so a later lookup does not depend on the caller's object
    // still existing.
    config.credentials = [credentials] { return credentials; };
    config.timeouts = env.timeouts;
    discovery_->EnableLegacyLookups(std::move(config));
  }
}

SearchSession::~SearchSession() {
  discovery_->CloseCapture();
}

bool SearchSession::Open(int32_t index) {
  return discovery_->OpenCapture(index);
}

void SearchSession::Probe(SearchProtocol protocol) {
  switch (protocol) {
    case SearchProtocol::kBoth:
      discovery_->SendCombinedSearch();
      break;
    case SearchProtocol::kCurrent:
      discovery_->SendSearchProbe();
      break;
    case SearchProtocol::kLegacy:
      discovery_->SendLegacyProbe();
      break;
  }
}

void SearchSession::Add(const DeviceEntry& entry, const ReplyDetails& details) {
  {
    std::lock_guard lock(mutex_);
    switch (table_.TryAdd(entry)) {
      case AddResult::kAdded:
        // Appended only when the table gains a row, which is what lets Found pair entries[i] with
        // details_[i].
        details_.push_back({details.kind == ReplyKind::kLegacy, std::string(details.gatewayNote)});
        break;
      case AddResult::kDuplicate:
        return;
      case AddResult::kFull:
        // Said once per search; the count comes with the results.
        if (table_.Dropped() == 1) {
          err_ << "search: more than " << table_.Capacity()
               << " devices answered; further replies are dropped\n";
          err_.flush();
        }
        return;
    }
  }
  // Duplicates and refused replies have returned by now, so only a new row wakes the waiter.
  added_.notify_all();
}

size_t SearchSession::Dropped() const {
  std::lock_guard lock(mutex_);
  return table_.Dropped();
}

std::vector<FoundDevice> SearchSession::Found() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> entries = table_.Snapshot();
  std::vector<FoundDevice> found;
  found.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    found.push_back({entries[i], details_[i].legacy, details_[i].gatewayNote});
  }
  return found;
}

void SearchSession::WaitUntil(std::chrono::milliseconds wait,
                              const std::function<bool(const std::vector<FoundDevice>&)>& done) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  if (!done) {
    // The predicate stays false, so new rows do not end this wait and the full time passes.
    added_.wait_until(lock, deadline, [] { return false; });
    return;
  }
  // `done` is asked once for every new count of rows, without the lock held.
  size_t seen = 0;
  bool asked = false;
  for (;;) {
    size_t count = table_.Count();
    if (!asked || count != seen) {
      asked = true;
      seen = count;
      // Found locks mutex_ itself and the mutex is not recursive, so holding it across this call
      // would deadlock.
      lock.unlock();
      bool finished = done(Found());
      lock.lock();
      if (finished) return;
      // Rows may have arrived while the lock was free, so the count is compared again before
      // sleeping.
      continue;
    }
    // Returns on timeout only if the count is still unchanged; a row that arrived by the deadline
    // gets done asked once more.
    if (!added_.wait_until(lock, deadline, [&] { return table_.Count() != seen; })) return;
  }
}

void SearchSession::Close() {
  discovery_->CloseCapture(Discovery::PendingLookups::kFinish);
}

}  // namespace brenlow::cli
