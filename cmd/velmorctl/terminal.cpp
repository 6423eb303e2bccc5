// What the terminal's forms share: the prompt errors and the reading of a yes.
#include "velmorctl/terminal.h"

namespace velmor::velmorctl {

// The error is built once, on the first call, and every call returns a reference to that same
// object.
const core::Error& ErrNoTerminal() {
  static const core::Error e = core::Error::New("no terminal");
  return e;
}

const core::Error& ErrPromptCancelled() {
  static const core::Error e = core::Error::New("cancelled");
  return e;
}

// Leading blanks and tabs and trailing blanks, tabs, CR and LF are trimmed, then the answer must
// equal a listed word exactly. For example, " yes\r\n" counts as yes, but "ye" and "yEs" do not.
bool isYes(std::string_view answer) {
  while (!answer.empty() && (answer.front() == ' ' || answer.front() == '\t'))
    answer.remove_prefix(1);
  while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\t' ||
                             answer.back() == '\r' || answer.back() == '\n'))
    answer.remove_suffix(1);
  for (std::string_view yes :
       {"y", "Y", "yes", "Yes", "YES", "д", "Д", "да", "Да", "ДА", "այո", "Այո", "ԱՅՈ"})
    if (answer == yes) return true;
  return false;
}

}  // namespace velmor::velmorctl
