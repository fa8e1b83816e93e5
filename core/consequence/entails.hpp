// Entailments of today's entries: the one model step that deduces what the
// owner's timed entries of the day need (a block of time, something to do,
// to look up, to ask or to tell). The model only judges; code checks every
// need by type and computes every time.
//
// Runs on the caller's connection and thread; the model call runs outside
// any transaction. Every failure to obtain or read an answer gives none,
// never an empty list.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "consequence/consequence.hpp"

namespace kavio::consequence {

inline constexpr const char* ENTAILS_PURPOSE = "entails";
inline constexpr std::size_t MAX_NEEDS = 8;
inline constexpr int NEED_MIN_MINUTES = 5;
inline constexpr int NEED_MAX_MINUTES = 240;
const std::vector<std::string>& NEED_PLACEMENTS();
const std::vector<std::string>& NEED_ROLES();
const std::vector<std::string>& NEED_TIMED_FORMS();
const std::vector<std::string>& NEED_FORMS();
const std::vector<std::string>& NEED_USES();

struct Entry {
  std::string ref;     // event:<id> or the plan block holding it
  std::string title;
  util::Instant start, end;
  std::string place;
};

const nlohmann::ordered_json& ENTAILS_SCHEMA();
std::string entails_system(const nlohmann::ordered_json& cfg);

// The valid needs of an answer, or none when it is no object with a list.
std::optional<std::vector<nlohmann::ordered_json>> _checked_needs(const nlohmann::ordered_json& answer,
                                                                  const std::vector<std::string>& entry_refs,
                                                                  const std::vector<std::string>& citable);

// Active person nodes named in a title as whole words (three characters at
// least, ignoring case), the owner's own node excluded.
std::vector<std::int64_t> _named_people(store::Db& con, const std::string& title);

std::optional<std::vector<nlohmann::ordered_json>> entails(store::Db& con, const nlohmann::ordered_json& cfg,
                                                           const util::Clock& clock, const std::vector<Entry>& entries,
                                                           const std::vector<std::string>& day_lines,
                                                           const std::vector<std::string>& tomorrow_lines = {},
                                                           bool local_only = false, const Ask& ask = nullptr);

// The plan rework's arrival handling for an event node; nothing without a
// current agenda and an event reference.
void _entails_on_arrival(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                         const PendingRow& row, const Situation& situation, bool local_only, const Ask& ask = nullptr);

}  // namespace kavio::consequence
