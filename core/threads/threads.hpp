// Living threads: the owner's view of one matter, keyed by its graph node.
// This header holds the vocabulary every thread view shares, the store of a
// judgement's forecast (`thread_comparisons`), the owner's instructions as
// the consequence engine reads them, and the text helpers through which a
// stored model string passes before the owner sees it.
//
// Contract:
// - Every function runs on the caller's connection and thread. Only
//   record_comparison writes (one row, then it commits).
// - owner_surfaces is computed once per connection inside an open
//   privacy::DisplayBatch and afresh outside one.
// - Malformed model output never raises: it is dropped and counted.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads {

inline constexpr const char* CONTAINER_TYPES[] = {"place", "topic", "person", "thread", "contact", "participant"};
inline constexpr const char* BATCH_TYPES[] = {"thread", "contact", "participant"};
inline constexpr const char* INTERNAL_ACTIONS[] = {"memory.note", "promise.archive"};
inline constexpr std::size_t MAX_COMPARISON_ALTERNATIVES = 5;
inline constexpr const char* STALL_RECEIPT = "thread.stall.node:";
inline constexpr const char* STALL_SWEEP_KEY = "thread.stall.swept_on";
inline constexpr std::size_t CLEAN_LIMIT = 160;

bool is_container_type(std::string_view type);

// "thread:<node>" and "graph_node:<node>".
std::string thread_id(std::int64_t node);
std::string source_ref(std::int64_t node);

// The new row id, or none when nothing usable was given. Commits.
std::optional<std::int64_t> record_comparison(store::Db& con, const util::Clock& clock, std::int64_t node,
                                              std::optional<std::int64_t> case_id, std::optional<std::int64_t> revision,
                                              const nlohmann::ordered_json& assessment,
                                              const nlohmann::ordered_json& evidence);

// Up to 12 {id, body, target_draft_id, target_draft_version}, unconsumed first, newest first.
nlohmann::ordered_json instruction_context(store::Db& con, std::int64_t node);

// Display text with names restored, or "" when the contract refuses it.
std::string display_text(store::Db& con, const nlohmann::ordered_json& text, std::size_t limit = CLEAN_LIMIT);
std::string display_text(store::Db& con, std::string_view text, std::size_t limit = CLEAN_LIMIT);

// The owner's name forms, sorted (empty without a confirmed preferred name).
std::vector<std::string> owner_surfaces(store::Db& con);

// A stored aliased model text in the owner's voice with names restored;
// "" when a mention of the owner cannot be rewritten.
std::string voiced_text(store::Db& con, const nlohmann::ordered_json& text, const util::Clock* clock,
                    const std::string& timezone, const std::optional<std::string>& produced_at);

// "20 Oct": the instant's day in the zone (UTC when none or unknown).
std::string local_day(util::Instant instant, const std::string& timezone);
// An aware instant from ISO text ("Z" is UTC); none without an offset.
std::optional<util::Instant> parse_time(const nlohmann::ordered_json& value);
// The parsed text when it has the fallback's type (object or list), else the fallback.
nlohmann::ordered_json parsed_or(const std::optional<std::string>& raw, const nlohmann::ordered_json& fallback);

// The owner's standing choices (thread_preferences): an insert of the node
// with the given columns and updated_at, or an update of only those when
// the row exists. Does not commit. std::invalid_argument for a name that is
// not a preference column.
void write_preferences(store::Db& con, const util::Clock& clock, std::int64_t node,
                       const nlohmann::ordered_json& changes);

// An owner instruction (`thread_instructions`): {ok, id, node_id, status
// "Queued for consideration"}, or {ok, id, node_id} of the first
// instruction under a request key already used. Request fields:
// request_key, text, node_id (absent: a new owner task node), comparison_id
// with option, module, target_draft_id with target_draft_version. Reopens a
// closed thread and queues its node with reason owner_instruction; commits.
// Refusals are util::ValueError with the owner's message, made before any
// write. preparation_only marks a new task node as local document work.
nlohmann::ordered_json instruct(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& request,
                                bool preparation_only = false);

// Whether a prepared_drafts row still rests on a current basis. The
// preparation room installs it; while unset no draft counts as current.
using DraftCurrent = std::function<bool(store::Db&, const util::Clock&, const store::Row& draft)>;
void set_draft_current(DraftCurrent check);
// The installed check; false while none is installed.
bool draft_is_current(store::Db& con, const util::Clock& clock, const store::Row& draft);

// Drops the thread index cache.
void clear_index_cache();

}  // namespace kavio::threads
