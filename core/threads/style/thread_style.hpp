// The wording contract for model-written text that may reach the owner's
// screen: the guide texts pasted into system texts, the checks that name
// why a string must not be shown, title tidying, and the owner-voice and
// day wording of stored text.
//
// Contract:
// - Pure functions: no storage, no model, no state. Each pattern is
//   compiled once (UTF, UCP, JIT) on its own first use and is safe to share,
//   so every function is safe from several threads.
// - A check returns one problem code or none. Input that is not valid UTF-8
//   is read with its broken bytes replaced.
// - The checks never apply to the owner's own words, quoted source text or
//   structured identifiers: callers decide what is model text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::threads::style {

extern const char* const STYLE_GUIDE;
extern const char* const USEFUL_WORK_GUIDE;
extern const char* const COVERAGE_WORK_GUIDE;

inline constexpr std::array<const char*, 12> _MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using Problem = std::optional<std::string>;

Problem screen_text_problem(std::string_view text);
Problem system_phrase_problem(std::string_view text, bool read = true);
Problem machinery_problem(std::string_view text);
Problem heading_problem(std::string_view text, bool read = false);
Problem summary_problem(std::string_view text, bool read = false);
Problem user_text_problem(std::string_view text);
Problem artifact_text_problem(std::string_view text);
bool imperative_heading(std::string_view text);
bool thin_subject(std::string_view text);

// The text without relative time words, tidied; empty when nothing is left.
std::string strip_relative_time(std::string_view text);
// The stripped title, or empty when nothing is left or a banned word stays.
std::string finish_title(std::string_view text);

// Mentions of the owner's name forms rewritten into "you"/"your"; the flag
// is false when a mention could not be rewritten.
std::pair<std::string, bool> second_person(std::string_view text, const std::vector<std::string>& surfaces);
Problem owner_voice_problem(std::string_view text, const std::vector<std::string>& surfaces);

// Relative day words turned into the dates they meant at `produced` in the
// zone (UTC for an empty or unknown name). Whole calendar days only.
std::string absolute_days(std::string_view text, std::optional<util::Instant> produced, const std::string& zone);
// Stored dates shown relative to `now` while "today"/"tomorrow"/"this week"/
// "next week" is true, else as short dates.
std::string render_days(std::string_view text, std::optional<util::Instant> now, const std::string& zone);

}  // namespace kavio::threads::style
