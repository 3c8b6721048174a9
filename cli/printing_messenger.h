// The messenger of a command-line run: each message on its own line.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string_view>

#include "platform/messenger/messenger.h"

namespace brenlow::cli {

// Prints each message on its own line. There is no one to ask on a command
// line, so a question is answered No (the commands never ask: the camera
// type is sent without its confirmation). Safe to call from any thread.
class PrintingMessenger : public Messenger {
 public:
  explicit PrintingMessenger(std::ostream& out) : out_(out) {}
  void Inform(std::string_view text) override;
  bool Ask(std::string_view text, std::string_view caption) override;
  void Print(std::string_view text) { Inform(text); }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

}  // namespace brenlow::cli
