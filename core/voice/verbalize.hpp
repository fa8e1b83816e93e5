// Speech text: a written reply rendered for a listener. Markup goes, links,
// addresses and raw identifiers are named instead of read, dates, times and
// long numbers are spelled, lists are flattened and the result is clipped
// to what a person will sit through. Pure text work; safe from any thread
// (the patterns are compiled once and shared).
#pragma once

#include <string>
#include <string_view>

namespace kavio::voice::verbalize {

inline constexpr std::size_t MAX_SPOKEN_CHARS = 200;
inline constexpr const char* CLIPPED_TAIL = " The rest is on screen.";
inline constexpr int DEFAULT_LIST_ITEMS = 4;

// "" for empty or blank input. util::ValueError "max_list_items must be at
// least 1" for a limit below 1.
std::string for_speech(std::string_view text, int max_list_items = DEFAULT_LIST_ITEMS, bool clip = true);

// The length rule alone (characters are code points); idempotent.
std::string clip_for_speech(std::string_view spoken, std::size_t max_chars = MAX_SPOKEN_CHARS);

}  // namespace kavio::voice::verbalize
