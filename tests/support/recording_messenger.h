// Messenger for tests: records every text and answers questions as scripted.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/messenger/messenger.h"

namespace brenlow::testing {

class RecordingMessenger : public Messenger {
 public:
  void Inform(std::string_view text) override;
  bool Ask(std::string_view text, std::string_view caption) override;

  // Answers of the next questions, in order; No once they run out.
  void QueueAnswer(bool yes);
  std::vector<std::string> Texts() const;
  std::vector<std::string> Captions() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::string> captions_;
  std::deque<bool> answers_;
};

}  // namespace brenlow::testing
