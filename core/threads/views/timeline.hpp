// The thread line: the observation a matter began with, its latest
// developments and where it stands now; compact in the index, full in the
// detail, where the assistant's own process steps (read, understood,
// judged, reviewed, prepared, checked the calendar, asked the model, put
// away) hang off it as minor marks folded per hour.
//
// Contract: _timeline and _collapse_processes are pure; _processes and
// _cited_rows read only, on the caller's connection and thread. A step
// without a time is dropped; a time that does not parse folds alone; text
// the wording contract refuses falls back to the step's fixed words.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "threads/index_reads.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::timeline {

using index_reads::NodeRecord;

inline constexpr std::size_t MAX_TIMELINE_NODES = 8;
inline constexpr std::array<const char*, 5> MINOR_KINDS = {"link", "quiet", "watch", "memory", "process"};
inline constexpr std::size_t MAX_MINOR_NODES = 24;
inline constexpr std::array<const char*, 8> PROCESS_STEPS = {"read",     "understood",       "judged",      "reviewed",
                                                             "prepared", "checked_calendar", "asked_model", "retired"};
inline constexpr std::chrono::hours PROCESS_BURST{1};
inline constexpr std::size_t MAX_PROCESS_TEXTS = 6;

// The fixed words of a step kind.
std::string step_words(const std::string& step);
// (step, text) of an agent tool that counts as a process step, or none.
std::optional<std::pair<std::string, std::string>> agent_tool_step(const std::string& tool);

struct Step {
  std::string step;
  std::string at;
  std::string text;
};

nlohmann::ordered_json _timeline(const nlohmann::ordered_json& beginning, const nlohmann::ordered_json& developments,
                                 const nlohmann::ordered_json& resolution, bool full = false,
                                 const nlohmann::ordered_json& processes = nlohmann::ordered_json::array());
nlohmann::ordered_json _processes(store::Db& con, std::int64_t node, const NodeRecord* source,
                                  const std::vector<store::Row>& cases, const nlohmann::ordered_json& beginning,
                                  const std::string& zone = "UTC");
std::pair<std::vector<store::Row>, std::vector<store::Row>> _cited_rows(store::Db& con, const NodeRecord* source,
                                                                        const nlohmann::ordered_json& beginning);
nlohmann::ordered_json _collapse_processes(const std::vector<Step>& steps);
std::string _process_text(store::Db& con, const std::string& step, const std::string& text);

}  // namespace kavio::threads::timeline
