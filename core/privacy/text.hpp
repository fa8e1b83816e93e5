// Unicode text helpers of the privacy layer: NFKC, full case folding, the
// quote/dash/space folding applied before anything is compared with the
// vault, and code-point counts and cuts. Every function takes and returns
// UTF-8; invalid bytes are replaced by U+FFFD first, so later pattern work
// always sees valid UTF-8. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::privacy {

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Unicode NFKC.
std::string nfkc(std::string_view text);

// NFKC, then curly quotes to straight ones, en/em dash to "-", no-break
// space to a blank. Applied to outbound text and to every vault surface.
std::string _norm(std::string_view text);

// Full Unicode case folding ("ß" folds to "ss").
std::string casefold(std::string_view text);

// Simple per-character case changes.
std::string to_lower(std::string_view text);
std::string upper_first(std::string_view text);   // first character only

// Code points.
std::size_t char_count(std::string_view text);
std::string cut_chars(std::string_view text, std::size_t n);            // first n characters
std::string substr_chars(std::string_view text, std::size_t start, std::size_t end);
std::vector<char32_t> decode(std::string_view text);
std::string encode(char32_t cp);
std::string encode(const std::vector<char32_t>& cps);
// The code point at byte i (i < text.size()), i moved past it; a byte that
// starts no valid sequence gives U+FFFD and is skipped alone.
char32_t next_cp(std::string_view text, std::size_t& i);
// Byte offset of code point index i (clipped to the end).
std::size_t byte_offset(std::string_view text, std::size_t char_index);

// A letter, a digit (any numeric character) or the underscore.
bool is_word_char(char32_t cp);
bool is_letter_or_digit(char32_t cp);
bool is_letter(char32_t cp);          // Unicode category L*
bool is_decimal_digit(char32_t cp);   // Unicode category Nd
bool is_space(char32_t cp);   // the white space that strip() and split() know
bool is_mark(char32_t cp);    // a combining mark (Mn, Mc, Me)
bool is_default_ignorable(char32_t cp);   // Default_Ignorable_Code_Point

// Leading and trailing white space removed.
std::string strip(std::string_view text);
// Runs of white space collapsed to one blank, ends trimmed.
std::string collapse_ws(std::string_view text);

// The pattern class of a word character, for PCRE2 patterns.
inline constexpr const char* WORD_CLASS = "[\\p{L}\\p{N}_]";

}  // namespace kavio::privacy
