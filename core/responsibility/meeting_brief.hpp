// Meeting briefs: before a calendar meeting about which something is held,
// one admitted document case asks the responsibility lane for a short
// sourced brief. Code decides when and whether and calls no model; a
// booking about which nothing is held produces nothing. The case is bound to
// the calendar entry's exact fingerprint: a move or cancellation withdraws
// it, and a meeting's passing says nothing about what happened in it.
//
// Contract: runs on the caller's connection and thread with no transaction
// open; raises only on storage errors. The seams are installed once per
// process, before any round runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "responsibility/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::meeting_brief {

inline constexpr const char* REASON = "meeting_brief_due";
inline constexpr int MAX_REVISIONS = 3;
const std::vector<std::string>& MATERIAL_TYPES();
const std::vector<std::string>& LIVE_STATES();

util::Instant prepare_at(util::Instant start, int lead_minutes);

// The calendar entries of the next 48 hours permitted for proactive work,
// each with `node_key` and `fingerprint`; from `events` (`_events`) when
// they were read already.
std::vector<nlohmann::ordered_json> meetings(store::Db& con, const util::Clock& clock,
                                             const std::vector<nlohmann::ordered_json>* events = nullptr);
bool eligible(const nlohmann::ordered_json& meeting);
// Active person nodes (not the owner) whose label of at least 3 characters
// occurs in `label` as a whole word, ignoring case; by node id.
std::vector<std::int64_t> named_people(store::Db& con, const std::string& label);
// The same for each of `labels`. Printable ASCII names fold as SQLite lowers
// them, so they are probed through the lowered-label index with the labels'
// word spans; the few names with other characters are read whole. Nothing
// here reads every person.
std::map<std::string, std::vector<std::int64_t>> people_named(store::Db& con, const std::vector<std::string>& labels);
// Whether the case-folded name occurs in the case-folded text as a whole word.
bool names_word(const std::string& folded_text, const std::string& folded_name);

nlohmann::ordered_json check(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                             const nlohmann::ordered_json* previous = nullptr);
// With `events`, the calendar window already read this round (`_events`).
std::string source_version(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           const std::vector<nlohmann::ordered_json>* events = nullptr);
// The preparation situation of a brief case; none for any other case.
std::optional<nlohmann::ordered_json> situation(store::Db& con, const nlohmann::ordered_json& cfg,
                                                const util::Clock& clock, const nlohmann::ordered_json& case_record);
// Whether a brief case may still be worked (true for any other case).
bool case_current(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& case_record);

using RefsAllowed = std::function<bool(store::Db&, const std::vector<std::string>& refs, const util::Clock&)>;
using ActionEcho = std::function<bool(store::Db&, std::int64_t node_id)>;
// What the briefs read from the rooms above, handed over once at start-up.
struct Needs {
  // Whether references may be used for proactive work (the assistant's
  // permission test). Empty: none may.
  RefsAllowed refs_allowed;
  // Whether a graph node is the calendar echo of this program's own action.
  // Empty: no node is.
  ActionEcho action_echo;
};
void init(Needs needs);

}  // namespace kavio::meeting_brief
