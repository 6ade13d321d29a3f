// Full Unicode lower-case mapping (UnicodeData.txt plus SpecialCasing.txt, with final sigma).
#pragma once

#include <string>
#include <string_view>

// Lower-cases well-formed UTF-8 text; a character may become several (U+0130 -> i + U+0307),
// and a capital sigma that ends a word becomes a final sigma.
std::string to_lower_full(std::string_view text);
