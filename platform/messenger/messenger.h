// The seam through which every operator message goes. Operations report
// success as a boolean; the caller picks the text and shows it here.
// Texts are UTF-8. The GUI shows a modal box with no icon and the
// executable's file name as caption; the CLI prints one line; tests record.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

class Messenger {
 public:
  virtual ~Messenger() = default;
  // A message with an OK button.
  virtual void Inform(std::string_view text) = 0;
  // The same message with the cause of a failure on a line of its own below
  // the text. Front ends that have no room for it show the text alone.
  virtual void InformDetail(std::string_view text, std::string_view detail) {
    (void)detail;
    Inform(text);
  }
  // A question with Yes and No; true for Yes.
  virtual bool Ask(std::string_view text, std::string_view caption) = 0;
};

}  // namespace brenlow
