/*
 * Keeps what was shown in three parallel vectors, so the same index in texts, captions and details
 * belongs to one message; a call without a caption or detail adds an empty string to hold its
 * place. One mutex guards these and the answers, and the getters return copies, so a test can read
 * while another thread still reports.
 */
#include "tests/support/recording_messenger.h"

namespace brenlow::testing {

void RecordingMessenger::Inform(std::string_view text) {
  std::lock_guard lock(mutex_);
  texts_.emplace_back(text);
  captions_.emplace_back();
  details_.emplace_back();
}

void RecordingMessenger::InformDetail(std::string_view text, std::string_view detail) {
  std::lock_guard lock(mutex_);
  texts_.emplace_back(text);
  captions_.emplace_back();
  details_.emplace_back(detail);
}

bool RecordingMessenger::Ask(std::string_view text, std::string_view caption) {
  std::lock_guard lock(mutex_);
  texts_.emplace_back(text);
  captions_.emplace_back(caption);
  details_.emplace_back();
  // The question is already recorded at this point, so an unscripted one shows up in Texts() too.
  if (answers_.empty()) return false;
  bool yes = answers_.front();
  answers_.pop_front();
  return yes;
}

void RecordingMessenger::QueueAnswer(bool yes) {
  std::lock_guard lock(mutex_);
  answers_.push_back(yes);
}

std::vector<std::string> RecordingMessenger::Texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::vector<std::string> RecordingMessenger::Captions() const {
  std::lock_guard lock(mutex_);
  return captions_;
}

std::vector<std::string> RecordingMessenger::Details() const {
  std::lock_guard lock(mutex_);
  return details_;
}

// Drops unused answers as well, so queue new ones after Clear(), not before.
void RecordingMessenger::Clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
  captions_.clear();
  details_.clear();
  answers_.clear();
}

}  // namespace brenlow::testing
