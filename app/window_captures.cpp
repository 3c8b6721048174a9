/*
 * Switches the window between one capture on a chosen adapter and one per adapter, and passes
 * their replies to a shared sink. main_ exists throughout, while every_ is filled only by
 * OpenEvery; whether every_ is empty decides which captures ForEachSearching reaches. Opening one
 * set closes the other first. All captures number their requests from the same sequence_.
 */
#include "app/window_captures.h"

#include "discovery/legacy_gateway.h"

namespace brenlow {

WindowCaptures::WindowCaptures(PacketLibrary& library, AdapterTable& adapters, Messenger& messenger,
                               Sink sink)
    : library_(library),
      adapters_(adapters),
      messenger_(messenger),
      sink_(std::move(sink)),
      main_(
          library, adapters, messenger,
          [this](const DeviceEntry& entry, const ReplyDetails& details) {
            // The adapter is read when the reply arrives, because main_ moves between adapters;
            // the value is atomic since the UI thread stores it while capture threads read it.
            sink_(entry, mainAdapter_.load(), details);
          },
          &sequence_) {}

WindowCaptures::~WindowCaptures() {
  CloseAll();
}

namespace {

void TurnOnLookups(Discovery& discovery, const std::function<Credentials()>& credentials,
                   const std::function<bool()>& enabled) {
  if (!credentials) return;
  LegacyLookupConfig config;
  config.credentials = credentials;
  config.enabled = enabled;
  discovery.EnableLegacyLookups(std::move(config));
}

}  // namespace

void WindowCaptures::EnableLookups(std::function<Credentials()> credentials,
                                   std::function<bool()> enabled) {
  credentials_ = std::move(credentials);
  lookupsEnabled_ = std::move(enabled);
  TurnOnLookups(main_, credentials_, lookupsEnabled_);
}

int WindowCaptures::OpenOne(int index) {
  for (auto& discovery : every_) discovery->CloseCapture();
  every_.clear();
  // Stored before the open, so the new capture's first reply already carries this index.
  mainAdapter_.store(index);
  return main_.TryOpenCapture(index) == Discovery::OpenResult::kFailed ? 1 : 0;
}

int WindowCaptures::OpenEvery(int count) {
  main_.CloseCapture();
  if (!every_.empty()) return 0;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto discovery = std::make_unique<Discovery>(
        library_, adapters_, messenger_,
        [this, i](const DeviceEntry& entry, const ReplyDetails& details) {
          sink_(entry, i, details);
        },
        &sequence_);
    TurnOnLookups(*discovery, credentials_, lookupsEnabled_);
    if (discovery->TryOpenCapture(i) == Discovery::OpenResult::kFailed) ++failed;
    // Added even when the open failed, which keeps position and adapter index equal: if adapter 1
    // fails, every_[2] is still adapter 2.
    every_.push_back(std::move(discovery));
  }
  return failed;
}

void WindowCaptures::ForEachSearching(const std::function<void(Discovery&)>& send) {
  if (every_.empty()) {
    send(main_);
    return;
  }
  for (auto& discovery : every_) send(*discovery);
}

Discovery& WindowCaptures::For(int adapter) {
  // With three captures in every_, 2 gives every_[2], while -1 and 3 fall back to main_.
  if (adapter >= 0 && adapter < static_cast<int>(every_.size()))
    return *every_[static_cast<size_t>(adapter)];
  return main_;
}

size_t WindowCaptures::PendingLookups() const {
  size_t pending = main_.PendingLookupCount();
  for (const auto& discovery : every_) pending += discovery->PendingLookupCount();
  return pending;
}

void WindowCaptures::EndSearches() {
  main_.EndSearch();
  for (auto& discovery : every_) discovery->EndSearch();
}

void WindowCaptures::CloseAll() {
  for (auto& discovery : every_) discovery->CloseCapture();
  every_.clear();
  main_.CloseCapture();
  mainAdapter_.store(-1);
}

void WindowCaptures::Pause() {
  // A second Pause would find the captures closed and overwrite the record of what to reopen.
  if (paused_) return;
  pausedMain_ = main_.CurrentAdapter();
  pausedEvery_.clear();
  for (size_t i = 0; i < every_.size(); ++i) {
    if (every_[i]->CurrentAdapter() == static_cast<int>(i))
      pausedEvery_.push_back(static_cast<int>(i));
    every_[i]->CloseCapture();
  }
  main_.CloseCapture();
  paused_ = true;
}

int WindowCaptures::Resume() {
  if (!paused_) return 0;
  paused_ = false;
  for (int i : pausedEvery_) every_[static_cast<size_t>(i)]->TryOpenCapture(i);
  int failed = 0;
  if (pausedMain_ >= 0 && main_.TryOpenCapture(pausedMain_) == Discovery::OpenResult::kFailed)
    ++failed;
  pausedEvery_.clear();
  pausedMain_ = -1;
  return failed;
}

}  // namespace brenlow
