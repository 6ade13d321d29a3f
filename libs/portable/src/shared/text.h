// Text conversions between the Launcher's UTF-8 text and the system's UTF-16 text, and the
// escapes that show text which may hold anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// `c` with an ASCII letter in upper case and every other byte as it is, for the rules that are
// stated in ASCII alone (device names, the payload's record order).
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// UTF-8 decoding with replacement: well-formed UTF-8 passes through unchanged and each maximal
// ill-formed subsequence becomes one U+FFFD, as the WHATWG UTF-8 decoder does. Never fails.
std::string decode_text(std::span<const uint8_t> bytes);

// Whether `text` is well-formed UTF-8: decode_text leaves it as it is.
bool is_utf8(std::string_view text);

// Strict UTF-16 to UTF-8. Returns false, leaving *out unspecified, at the first unpaired
// surrogate; *bad_index (if not null) then receives that unit's index.
bool utf16_to_utf8(std::u16string_view in, std::string* out, size_t* bad_index = nullptr);

// UTF-16 to UTF-8 for showing a path: each unpaired surrogate becomes U+FFFD.
std::string display_text(std::u16string_view in);

// UTF-8 to UTF-16. The Launcher's texts are well-formed; ill-formed input gets U+FFFD as in
// decode_text, so the result is always defined.
std::u16string utf8_to_utf16(std::string_view in);

// The same into `out`, without the heap; the units written. The result never has more units
// than `in` has bytes, so an `out` of in.size() units always holds it (a shorter one gets the
// first out.size() units).
size_t utf8_to_utf16_into(std::string_view in, std::span<char16_t> out);

// `text` with each control character (a byte below 0x20, and 0x7F) shown as \xNN in lower-case
// hexadecimal and every other byte as it is: the escaper for UTF-8 text from a received file
// (names, digests, a resource's strings) and for the messages that hold it. A backslash stays one
// backslash, since entry names are full of them.
std::string printable(std::string_view text);

// A quoted string literal of `in` for diagnostics: '"', then each character with a backslash
// before '"' and '\', control characters and unpaired surrogates as \u{...} with the unit's value
// in lower-case hexadecimal without leading zeros (\u{9}, \u{d800}), then '"'. For UTF-16 text
// that may not convert to UTF-8 (a command-line element, a file name, a resource's key): unlike
// printable, it shows an unpaired surrogate by its value.
std::string quote_literal(std::u16string_view in);
