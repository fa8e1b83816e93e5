// read_tools: what the assistant's models may look at, by exact tool name and
// arguments: living threads, retained messages, the knowledge graph, taught
// preferences, the day's context, durable work receipts, capability states,
// open interactions and location freshness. Every item passes the current
// source grants and citation checks (chat/verify/grants.hpp) and a structural
// bound before it leaves; every result is marked untrusted.
//
// Contract: no tool writes, commits, refreshes a source or records a lookup;
// each runs on the caller's connection and thread and opens no transaction.
// Nothing raises to the caller: argument faults become invalid_arguments,
// storage faults unavailable / required_local_storage_unavailable, refusals
// permission_denied. Services of rooms above chat are seams (Services),
// filled by the application at start-up; an empty one answers "nothing there".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_protocol.hpp"
#include "chat/verify/grants.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::read_tools {

using tool_protocol::ToolResult;
using tool_protocol::ToolSpec;

inline constexpr int DEFAULT_LIMIT = 8;
inline constexpr int MAX_LIMIT = 12;
inline constexpr std::size_t MAX_TEXT_ARG = 200;
inline constexpr int MAX_CANDIDATES = 200;
inline constexpr std::size_t MAX_ANSWER_CHARS = 14000;
inline constexpr std::size_t MAX_ERROR_CHARS = 160;
inline constexpr int LOCATION_STALE_SECONDS = 3600;
inline constexpr const char* CONSENT_REQUIRED = "current_remote_private_text_consent_required";
inline constexpr const char* STORAGE_UNAVAILABLE = "required_local_storage_unavailable";
inline constexpr const char* TERMS_REFUSED = "use_one_to_twelve_search_keywords";
inline constexpr const char* PROVENANCE_WITHHELD = "missing_or_unpermitted_source_provenance";

// The sixteen tools of this module, fresh copies on each call.
std::vector<ToolSpec> catalogue();

ToolResult execute(const grants::SourceView& view, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                   std::string_view name, const nlohmann::ordered_json& arguments);
inline ToolResult execute(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                          std::string_view name, const nlohmann::ordered_json& arguments) {
  return execute(grants::ordinary_view(con), cfg, clock, name, arguments);
}

// The message-free awareness block of the chat loop's first request.
nlohmann::ordered_json interaction_awareness(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                             const std::optional<nlohmann::ordered_json>& interaction_id = std::nullopt);

// Keyword terms: case-folded runs of word characters, first occurrence kept;
// util::ValueError(TERMS_REFUSED) for fewer than one or more than twelve.
std::vector<std::string> _terms(std::string_view query);

// The structural bound: strings cut to 2,000 characters, objects to their
// first 32 keys, lists to 12 items, anything below 7 levels becomes null.
nlohmann::ordered_json _bounded(const nlohmann::ordered_json& value, int depth = 0);

// The chat's week reader: calendar events (source calendar) overlapping
// [start, end), ordered by start, grouped into occurrences by the calendar
// view; each {id, ts, ts_end, source, payload (parsed, {} when unreadable),
// source_refs (every member's event:<id>)}.
std::vector<nlohmann::ordered_json> week_events(store::Db& con, util::Instant start, util::Instant end);

// The chat's one-line displays. An event (summary, location, all_day and
// start_at as UTC text): "- Sun 2 Mar, 10:00 Dentist @ Clinic" ("all day"
// in place of the time). A commitment (ref, what, due_by):
// "- promise:4 Send the forms (Tue 4 Mar)", without the day when it has none.
std::string _event_line(const nlohmann::ordered_json& event, const std::string& zone);
std::string _promise_line(const nlohmann::ordered_json& commitment, const std::string& zone);

// ---- seams filled by the application ----
struct Services {
  // The interaction snapshot: {items, withheld, open_count, has_more,
  // next_offset}; `id` names one interaction. Unset: nothing open.
  std::function<nlohmann::ordered_json(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                       std::optional<std::int64_t> id, int limit)>
      interactions;
  // The day-close projection of a local date (YYYY-MM-DD) with `status` and
  // `source_refs`. Unset: unavailable.
  std::function<nlohmann::ordered_json(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                       const std::string& local_date)>
      day_close;
  // The open living threads (index rows with node_id, revision, status,
  // state, primary_module, display_title, summary, current_state,
  // source_title) and one thread's detail. Unset: no threads.
  std::function<std::vector<nlohmann::ordered_json>(store::Db&, const util::Clock&,
                                                    const std::optional<std::string>& module, int limit)>
      thread_index;
  std::function<std::optional<nlohmann::ordered_json>(store::Db&, const util::Clock&, std::int64_t node_id)>
      thread_detail;
  // Playbook metadata for (scope, applicability). Unset: unavailable.
  std::function<ToolResult(store::Db&, const std::string& scope, const std::string& applicability)> playbook;
  // The preparation listing of a thread: {status, items, total_count,
  // current_count}. Unset: unavailable.
  std::function<nlohmann::ordered_json(store::Db&, std::int64_t node_id, int limit)> prepared;
};
// The process's services; replace members at start-up, never while tools run.
Services& services();

}  // namespace kavio::chat::read_tools
