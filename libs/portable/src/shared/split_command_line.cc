// The Windows rules for splitting a command line, which the Launcher applies to its own and the
// Windows packer to its arguments.
#include "shared/split_command_line.h"

namespace {

bool is_blank(char16_t u) { return u == u' ' || u == u'\t'; }

}  // namespace

std::vector<std::u16string> split_command_line(const char16_t* command_line,
                                               std::u16string_view module_path) {
  if (command_line == nullptr || *command_line == 0) return {std::u16string(module_path)};

  std::vector<std::u16string> elements;
  const char16_t* p = command_line;

  // Element 0 is a program name, and backslashes are path separators there: no escapes.
  std::u16string element;
  bool in_quotes = false;
  for (; *p != 0; ++p) {
    if (*p == u'"') {
      in_quotes = !in_quotes;
    } else if (is_blank(*p) && !in_quotes) {
      break;
    } else {
      element.push_back(*p);
    }
  }
  elements.push_back(std::move(element));
  while (is_blank(*p)) ++p;

  element.clear();
  in_quotes = false;
  while (*p != 0) {
    if (is_blank(*p) && !in_quotes) {
      // Also when empty: that is what an empty quoted pair leaves.
      elements.push_back(std::move(element));
      element.clear();
      while (is_blank(*p)) ++p;
    } else if (*p == u'\\') {
      size_t run = 0;
      while (*p == u'\\') {
        ++run;
        ++p;
      }
      if (*p == u'"') {
        element.append(run / 2, u'\\');
        if (run % 2 == 1) {
          element.push_back(u'"');
          ++p;
        }
        // An even run leaves the quote to the quote rules below.
      } else {
        element.append(run, u'\\');
      }
    } else if (*p == u'"') {
      ++p;
      if (!in_quotes) {
        in_quotes = true;
      } else if (*p == u'"') {
        element.push_back(u'"');
        ++p;
      } else if (*p != 0) {
        in_quotes = false;
      }
      // At the very end the state stays on, so a final "" or lone " still gives an element.
    } else {
      element.push_back(*p);
      ++p;
    }
  }
  if (!element.empty() || in_quotes) elements.push_back(std::move(element));
  return elements;
}
