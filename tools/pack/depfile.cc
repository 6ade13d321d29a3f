#include "pack/depfile.h"

namespace {

// Why `name` cannot stand in a depfile, or "" when it can.
std::string unwritable(const std::string& name) {
  if (name.empty()) return "an empty name";
  for (const char c : name) {
    // A tab or a line end separates names and rules; no reader has an escape for them.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "it holds a control character, which a depfile cannot hold";
    }
  }
  // Before the separator the readers keep 2N trailing backslashes as they are and read 2N+1 as
  // an escaped space: a name cannot end in one.
  if (name.back() == '\\') return "it ends in a backslash, which a depfile cannot hold";
  return "";
}

void append_escaped(const std::string& name, std::string* out) {
  size_t backslashes = 0;  // the run of them right before the current byte
  for (const char c : name) {
    if (c == ' ') {
      // 2N+1 backslashes and a space read back as N backslashes and a space.
      out->append(backslashes + 1, '\\');
    } else if (c == '#') {
      out->push_back('\\');
    } else if (c == '$') {
      out->push_back('$');
    }
    out->push_back(c);
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
}

}  // namespace

bool depfile_text(const std::string& target, const std::vector<std::string>& deps,
                  std::string* text, std::string* error) {
  std::string out;
  if (const std::string why = unwritable(target); !why.empty()) {
    *error = target + ": " + why;
    return false;
  }
  append_escaped(target, &out);
  out += ":";
  for (const std::string& dep : deps) {
    if (const std::string why = unwritable(dep); !why.empty()) {
      *error = dep + ": " + why;
      return false;
    }
    out += " \\\n  ";
    append_escaped(dep, &out);
  }
  out += "\n";
  *text = std::move(out);
  return true;
}
