#include "main/launch.h"

#include <utility>

std::vector<std::string> child_arguments(const LaunchFlags& flags,
                                         std::vector<std::string> user_args) {
  // The flags are only ever set for an empty `user_args`, so the replacement drops nothing.
  if (flags.install) return {"--install"};
  if (flags.quick_support) return {"--quick_support"};
  return user_args;
}

bool append_quoted_argument(std::u16string_view arg, std::u16string* out) {
  if (arg.find(u'\0') != std::u16string_view::npos) return false;
  const bool enclose = arg.empty() || arg.find_first_of(u" \t") != std::u16string_view::npos;
  if (enclose) out->push_back(u'"');
  // Backslashes mean something to the parser only right before a quote: there each one must be
  // doubled, elsewhere they are copied as they are. So a run is held back until its end shows
  // which case it is.
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out->append(2 * backslashes + 1, u'\\');
    } else {
      out->append(backslashes, u'\\');
    }
    backslashes = 0;
    out->push_back(c);
  }
  if (enclose) {
    out->append(2 * backslashes, u'\\');
    out->push_back(u'"');
  } else {
    out->append(backslashes, u'\\');
  }
  return true;
}

bool build_command_line(std::u16string_view program_path, const std::vector<std::u16string>& args,
                        std::u16string* out) {
  if (program_path.find(u'\0') != std::u16string_view::npos) return false;
  out->clear();
  out->push_back(u'"');
  out->append(program_path);
  out->push_back(u'"');
  for (const std::u16string& arg : args) {
    out->push_back(u' ');
    if (!append_quoted_argument(arg, out)) return false;
  }
  out->push_back(u'\0');
  return true;
}

std::vector<EnvVar> parse_environment_block(const char16_t* block) {
  std::vector<EnvVar> vars;
  if (block == nullptr) return vars;
  for (const char16_t* p = block; *p != u'\0';) {
    std::u16string_view entry(p);
    p += entry.size() + 1;
    // From the second unit on: the per-drive entries ("=C:=C:\dir") begin with '='.
    size_t eq = entry.find(u'=', 1);
    if (eq == std::u16string_view::npos) continue;
    vars.push_back({std::u16string(entry.substr(0, eq)), std::u16string(entry.substr(eq + 1))});
  }
  return vars;
}

bool serialize_environment(const std::vector<EnvVar>& vars, std::u16string* out) {
  out->clear();
  for (const EnvVar& var : vars) {
    if (var.name.find(u'\0') != std::u16string::npos ||
        var.value.find(u'\0') != std::u16string::npos) {
      return false;
    }
    out->append(var.name);
    out->push_back(u'=');
    out->append(var.value);
    out->push_back(u'\0');
  }
  out->push_back(u'\0');
  // An empty map still needs a terminated first entry: the block is "\0\0".
  if (vars.empty()) out->push_back(u'\0');
  return true;
}
