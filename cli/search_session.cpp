#include "cli/search_session.h"

#include <ostream>
#include <string>

#include "discovery/legacy_gateway.h"

namespace brenlow::cli {

namespace {
// Set by the legacy step and taken by the sink. Discovery runs both for one
// legacy reply on one capture thread, one right after the other, so a
// per-thread flag tells the sink which kind of reply its entry came from.
thread_local bool tLegacyReplyPending = false;
}  // namespace

void PrintingMessenger::Inform(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << '\n';
  out_.flush();
  ++count_;
}

bool PrintingMessenger::Ask(std::string_view, std::string_view) { return false; }

size_t PrintingMessenger::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

SearchSession::SearchSession(Environment& env, PrintingMessenger& messenger,
                             const Credentials& credentials)
    : messenger_(messenger) {
  env.library.ListAdapters(adapters_);
  discovery_ = std::make_unique<Discovery>(
      env.library, adapters_, messenger_, [this](const DeviceEntry& entry) {
        bool legacy = tLegacyReplyPending;
        tLegacyReplyPending = false;
        Add(entry, legacy);
      });
  Discovery::LegacyStep gateway = MakeLegacyGatewayStep(*discovery_, credentials, env.timeouts);
  discovery_->SetLegacyStep([gateway](DeviceEntry& entry, const LegacyDeviceInfo& info) {
    gateway(entry, info);
    tLegacyReplyPending = true;
  });
}

SearchSession::~SearchSession() { Close(); }

bool SearchSession::Open(int32_t index) {
  size_t before = messenger_.Count();
  discovery_->OpenCapture(index);
  // OpenCapture's only message is the failed open.
  return messenger_.Count() == before;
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

void SearchSession::Add(const DeviceEntry& entry, bool legacy) {
  {
    std::lock_guard lock(mutex_);
    if (!table_.AddDevice(entry)) return;
    legacy_.push_back(legacy);
  }
  added_.notify_all();
}

std::vector<FoundDevice> SearchSession::Found() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> entries = table_.Snapshot();
  std::vector<FoundDevice> found;
  found.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) found.push_back({entries[i], legacy_[i]});
  return found;
}

void SearchSession::WaitUntil(std::chrono::milliseconds wait,
                              const std::function<bool(const std::vector<FoundDevice>&)>& done) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  if (!done) {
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
      lock.unlock();
      bool finished = done(Found());
      lock.lock();
      if (finished) return;
      continue;
    }
    if (!added_.wait_until(lock, deadline, [&] { return table_.Count() != seen; })) return;
  }
}

void SearchSession::Close() { discovery_->CloseCapture(); }

}  // namespace brenlow::cli
