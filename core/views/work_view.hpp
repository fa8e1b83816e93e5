// The day work view: what the assistant is handling, has done, is waiting on
// and needs from the owner, and the records on file about one block of the
// day plan. It only reads (cases, the outbox, prepared drafts, plan
// removals) and turns instants into local words here, never in the browser.
//
// Every function runs on the caller's connection and thread and writes
// nothing. Name restoring of one digest shares one display batch, opened by
// digest() and linked_records() themselves.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::views::work_view {

const std::map<std::string, std::string>& OPERATION_WORDS();
const std::map<std::string, std::string>& STATE_WORDS();
const std::map<std::string, std::string>& BLOCKED_WORDS();

// "Thu 09:00" in the zone; "" for an absent or unreadable instant.
std::string local_time_word(std::string_view instant, const std::string& tz);
// "just now", "<n>h ago", "<n>d ago"; "" for an absent or unreadable instant.
std::string age(std::string_view instant, util::Instant now);
// Every zoned ISO instant inside the text as "Thu 24 Sep 09:00".
std::string plain_times(std::string_view text, const std::string& tz);
std::string reason_words(store::Db& con, std::string_view reason);
// The execution words of an action status, or none.
std::optional<std::string> execution_words(std::string_view status, std::string_view failure);
// The outcome words of a case record, or none without an observation.
std::optional<std::string> outcome_words(store::Db& con, const nlohmann::ordered_json& record);

// One case record (responsibility::as_dict form) joined with its action's
// `action_status` and `action_failure`.
nlohmann::ordered_json case_item(store::Db& con, const util::Clock& clock, const std::string& tz,
                                 const nlohmann::ordered_json& record);

nlohmann::ordered_json digest(store::Db& con, const util::Clock& clock, const std::string& tz, int days = 7,
                              int limit = 30);

// source_ref already cut to 200 characters ("" for none).
nlohmann::ordered_json linked_records(store::Db& con, const util::Clock& clock, const std::string& tz,
                                      const std::string& source_ref, std::optional<std::int64_t> block_id);

// The route bodies of GET /api/day/work (which lets case reconciliation
// advance linked receipts first) and GET /api/day/work/linked (raw query
// parameters: the reference is cut to 200 characters, a block id counts only
// when it is all digits).
std::pair<int, nlohmann::ordered_json> day_work_route(store::Db& con, const util::Clock& clock,
                                                      const nlohmann::ordered_json& cfg);
std::pair<int, nlohmann::ordered_json> day_work_linked_route(store::Db& con, const util::Clock& clock,
                                                             const nlohmann::ordered_json& cfg,
                                                             const std::optional<std::string>& source_ref,
                                                             const std::optional<std::string>& block_id);

}  // namespace kavio::views::work_view
