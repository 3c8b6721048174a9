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
  // Records the text as Inform does and the detail beside it.
  void InformDetail(std::string_view text, std::string_view detail) override;
  bool Ask(std::string_view text, std::string_view caption) override;

  // Answers of the next questions, in order; No once they run out.
  void QueueAnswer(bool yes);
  std::vector<std::string> Texts() const;
  std::vector<std::string> Captions() const;
  // The detail of each text; empty for texts shown without one.
  std::vector<std::string> Details() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::string> captions_;
  std::vector<std::string> details_;
  std::deque<bool> answers_;
};

}  // namespace brenlow::testing
