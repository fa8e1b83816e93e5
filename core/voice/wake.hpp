// Wake name matching: the configured name widened into the spellings a
// recogniser that does not know it may write (fixed letter-group rewrites
// plus the owner's aliases), matched as whole words; and the textual rule
// that tells an address ("Kavio, what's on?") from a mention ("I was telling
// Kavio"). No model and no phonetic library is involved: a heard word one
// edit from a spelling also counts, since a recogniser that does not know
// the name writes the nearest word it can spell.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavio::voice::wake {

inline constexpr int MAX_ROUNDS = 3;
inline constexpr std::size_t MAX_VARIANTS = 512;
inline constexpr std::size_t MIN_VARIANT_LEN = 3;
inline constexpr std::size_t MAX_QUESTION_WORDS = 6;
inline constexpr std::size_t CACHE_SIZE = 32;
// A heard word this many edits from a spelling of at least FUZZY_MIN_LEN
// letters counts as the name.
inline constexpr std::size_t MAX_EDITS = 1;
inline constexpr std::size_t FUZZY_MIN_LEN = 5;

// The rewrites, applied in this order.
const std::vector<std::pair<std::string, std::string>>& REWRITES();

// Unicode lower case, with the ASCII lowering where the case mapper refuses
// the text: how a configured wake word and its aliases are compared.
std::string lower_case(std::string s);

// The derived spellings of one word (the word included), longest first then
// alphabetically. The 32 most recent words are cached.
std::vector<std::string> derive(const std::string& word);

// Every spelling that counts as the name; empty when `word` is empty.
std::vector<std::string> wake_variants(const std::string& word, const std::vector<std::string>& aliases);

// Byte range [first, second) of the first whole word in `text` that is a
// spelling, ignoring case, or, lower-cased, at most MAX_EDITS edits from a
// spelling of FUZZY_MIN_LEN letters or more (the recogniser's "Cavio" or
// "Kavia" for "Kavio"); nothing when there is none (or the text is not UTF-8).
std::optional<std::pair<std::size_t, std::size_t>> wake_match(std::string_view text, const std::string& word,
                                                             const std::vector<std::string>& aliases);

struct Address {
  bool addressed = false;
  std::string request;  // with the transcript's case
  bool operator==(const Address&) const = default;
};
Address address_of(std::string_view text, const std::string& word, const std::vector<std::string>& aliases);

}  // namespace kavio::voice::wake
