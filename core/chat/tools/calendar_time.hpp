// calendar_time: what the owner said about a time (English or German, often
// transcribed speech) turned into an exact UTC start and end in his configured
// zone, or into one precise reason why it cannot be. Code owns dates, spans and
// daylight-saving arithmetic; a model at most hands over a typed proposal
// (local day, local clock, whole minutes), validated here.
//
// Contract: pure. Reads only the configuration and the clock given, touches
// no storage, keeps no state; patterns are compiled once and shared by all
// threads. Words and fields never raise: they answer a failure record.
// Only `_instant` raises (util::ValueError "ambiguous_dst_fold" or
// "nonexistent_dst_time"); `resolve_proposed`, `resolve_stated` and
// `source_time_fields` let an unknown zone's error reach the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::chat::calendar_time {

// A time resolution record: {status "ok", start, end, timezone, basis,
// duration_basis[, start_local][, clock_basis]} or {status
// "needs_clarification", reason, basis "owner_text"[, clock]}.
using Resolution = nlohmann::ordered_json;

// What to ask the owner for a failure reason: "time", "day" or "length".
std::string missing(const std::string& reason);
// The model instruction for "time", "day" or "length".
const std::map<std::string, std::string>& ASK();

const std::vector<std::pair<std::string, int>>& _NUMBERS();
const std::vector<std::pair<std::string, int>>& _MINUTES();
// The names longest first (ties in table order), each escaped, joined by "|".
std::string _alternatives(const std::vector<std::string>& names);

// The owner's words with every clock, day word and length rewritten into the
// plain English forms `resolve` reads.
std::string spoken(const std::string& text);

util::Instant _instant(std::chrono::year_month_day day, int hour, int minute, const std::string& zone);

Resolution resolve(const nlohmann::ordered_json& cfg, const util::Clock& clock, const nlohmann::ordered_json& owner_request,
                   const nlohmann::ordered_json& current_event = nlohmann::ordered_json());
Resolution resolve_proposed(const nlohmann::ordered_json& cfg, const util::Clock& clock, const nlohmann::ordered_json& day,
                            const nlohmann::ordered_json& local_time,
                            const nlohmann::ordered_json& duration_minutes = nlohmann::ordered_json(),
                            const nlohmann::ordered_json& duration_basis = nlohmann::ordered_json(),
                            const nlohmann::ordered_json& current_event = nlohmann::ordered_json());
// earlier: the owner's own recent messages (words, when), newest first.
Resolution resolve_stated(const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          const nlohmann::ordered_json& owner_request, const nlohmann::ordered_json& minutes = nlohmann::ordered_json(),
                          const std::vector<std::pair<std::string, util::Instant>>& earlier = {},
                          const nlohmann::ordered_json& current_event = nlohmann::ordered_json());
// {day, local_time, duration_minutes|null, start, end|null}, or none.
std::optional<nlohmann::ordered_json> source_time_fields(const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                                         const std::string& words);

}  // namespace kavio::chat::calendar_time
