// The settings of an application manifest that decide how Windows starts a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ManifestSettings {
  std::string execution_level;            // requestedExecutionLevel's level, "" when unset
  std::vector<std::string> supported_os;  // each supportedOS Id, in document order
  std::string long_path_aware;            // the longPathAware element's text, "" when unset
};

// Reads the settings out of the manifest's text. Not an XML parser: it finds the elements by
// name outside comments, which is all a manifest written for a Launcher needs; anything it does
// not find stays empty.
ManifestSettings read_manifest_settings(std::string_view xml);
