// preferences: single sentences in which the owner teaches how the assistant
// should treat the owner's life, each one owner-confirmed memory row of kind
// `preference` (key `owner.preference:` + 24 hex digits of the scrubbed
// text's SHA-256). They never grant permission to act.
//
// Contract: teach, correct and forget run in one write transaction of the
// caller's connection (BEGIN IMMEDIATE when none is open) and commit it;
// any failure rolls back and is raised. A text the check refuses raises
// util::ValueError(REFUSED) before anything is written. Changing or
// removing a preference retires the work that rested on it.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::memory::preferences {

inline constexpr int CONTEXT_LIMIT = 8;
inline constexpr int LESSON_LIMIT = 5;
inline constexpr std::size_t MAX_TEXT = 500;
inline constexpr const char* REFUSED = "Give one clear preference of up to 500 characters.";

struct Entry {
  std::int64_t id = 0;
  std::optional<std::int64_t> node_id;
  std::string value;   // restored to real values
  std::string updated_at;
  bool in_context = false;
};

// The checked, trimmed text; ValueError(REFUSED) otherwise.
std::string checked_text(const std::string& text);

std::int64_t teach(store::Db& con, const util::Clock& clock, const std::string& text);
bool correct(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& text);
bool forget(store::Db& con, const util::Clock& clock, std::int64_t id);
// Newest first; limit clamped to 0..100.
std::vector<Entry> snapshot(store::Db& con, const util::Clock& clock, int limit = 50);

// The owner's current teaching in one bounded read: at most 8 stated
// preferences {kind "preference", id, ref "memory:<id>", plan_ref
// "memory:<key>", text (stored, alias form), updated_at, stated true}, newest
// first, then at most 5 behaviour lessons {kind "lesson", id, ref and
// plan_ref "lesson:<id>", text "when <cue>, <desired>", updated_at}. Without
// a clock validity windows are not applied.
std::vector<nlohmann::ordered_json> teaching(store::Db& con, const util::Clock* clock = nullptr);
// SHA-256 hex of the sorted (kind, id, text) triples as a JSON array with
// ", " separators and non-ASCII kept; empty text when nothing is taught.
std::string teaching_signature(store::Db& con);
// Prompt lines of the preferences in force (at most 8, alias form); empty
// when there are none.
std::vector<std::string> context_lines(store::Db& con, const util::Clock& clock);
// "The owner's own corrections and teaching ..." and one "- <text>" per
// teaching item; empty when nothing is taught.
std::vector<std::string> teaching_lines(store::Db& con, const util::Clock& clock);

}  // namespace kavio::memory::preferences
