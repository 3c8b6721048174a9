/*
 * Writes each message to the stream under a lock, and answers each question No without printing
 * it.
 */
#include "cli/printing_messenger.h"

#include <ostream>

namespace brenlow::cli {

void PrintingMessenger::Inform(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << '\n';
  out_.flush();
}

bool PrintingMessenger::Ask(std::string_view, std::string_view) {
  return false;
}

}  // namespace brenlow::cli
