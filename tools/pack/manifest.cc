/*
 * Pulls three settings out of manifest text by plain string search. read_manifest_settings first
 * removes the comments, then asks tags_named where an element starts and attribute_of what one of
 * its attributes holds. The positions from tags_named are offsets into the comment-free copy, so
 * they must be used with that same string.
 */
#include "pack/manifest.h"

namespace {

// Copies the text between comments. An unclosed comment drops the rest of the text, so nothing
// half commented out is read as a setting.
std::string without_comments(std::string_view xml) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t open = xml.find("<!--", at);
    out.append(xml.substr(at, open == std::string_view::npos ? open : open - at));
    if (open == std::string_view::npos) return out;
    // Searching from open + 4 keeps the dashes of the opening mark from counting as part of the
    // closing one.
    const size_t close = xml.find("-->", open + 4);
    if (close == std::string_view::npos) return out;
    at = close + 3;
  }
}

// The value of `attribute` in the start tag that begins at `tag`, or "".
std::string attribute_of(std::string_view xml, size_t tag, std::string_view attribute) {
  const size_t end = xml.find('>', tag);
  const std::string_view start_tag =
      xml.substr(tag, end == std::string_view::npos ? end : end - tag);
  for (size_t at = start_tag.find(attribute); at != std::string_view::npos;
       at = start_tag.find(attribute, at + 1)) {
    size_t p = at + attribute.size();
    // A whole attribute name: a space before it and '=' after it.
    if (at == 0 || (start_tag[at - 1] != ' ' && start_tag[at - 1] != '\n' &&
                    start_tag[at - 1] != '\t' && start_tag[at - 1] != '\r')) {
      continue;
    }
    while (p < start_tag.size() && start_tag[p] == ' ') ++p;
    if (p >= start_tag.size() || start_tag[p] != '=') continue;
    ++p;
    while (p < start_tag.size() && start_tag[p] == ' ') ++p;
    if (p >= start_tag.size() || (start_tag[p] != '"' && start_tag[p] != '\'')) continue;
    const size_t close = start_tag.find(start_tag[p], p + 1);
    if (close == std::string_view::npos) return "";
    return std::string(start_tag.substr(p + 1, close - p - 1));
  }
  return "";
}

// Each start tag of element `name`, with or without a namespace prefix.
std::vector<size_t> tags_named(std::string_view xml, std::string_view name) {
  std::vector<size_t> out;
  for (size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    size_t p = at + 1;
    size_t colon = xml.find_first_of(": \t\r\n/>", p);
    // A colon counts as the end of a prefix only when it comes before a space, slash or '>'. So
    // asmv3:trustInfo is compared as trustInfo, while in an end tag the slash is met first and the
    // name does not match.
    if (colon != std::string_view::npos && xml[colon] == ':') p = colon + 1;
    if (xml.substr(p, name.size()) == name && p + name.size() < xml.size() &&
        std::string_view(" \t\r\n/>").find(xml[p + name.size()]) != std::string_view::npos) {
      out.push_back(at);
    }
  }
  return out;
}

}  // namespace

ManifestSettings read_manifest_settings(std::string_view text) {
  const std::string xml = without_comments(text);
  ManifestSettings s;
  // With several such elements the last one wins, even if it lacks the attribute and so sets "".
  for (size_t tag : tags_named(xml, "requestedExecutionLevel")) {
    s.execution_level = attribute_of(xml, tag, "level");
  }
  for (size_t tag : tags_named(xml, "supportedOS")) {
    s.supported_os.push_back(attribute_of(xml, tag, "Id"));
  }
  for (size_t tag : tags_named(xml, "longPathAware")) {
    const size_t open_end = xml.find('>', tag);
    const size_t close = open_end == std::string::npos ? open_end : xml.find('<', open_end);
    // Without a following '<' the text is cut off, and the setting stays as it was.
    if (close == std::string::npos) continue;
    std::string value = xml.substr(open_end + 1, close - open_end - 1);
    const size_t first = value.find_first_not_of(" \t\r\n");
    const size_t last = value.find_last_not_of(" \t\r\n");
    s.long_path_aware = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return s;
}
