// The owner's removals of items the assistant put into his day: one dated,
// immutable row per removal, the item's time freed in the agenda, and notes
// he may append later (an `occurrence` note about that one removal, or a
// `preference` note, his standing words for the planner). Notes are only
// ever withdrawn. No model is called here. Every write takes BEGIN IMMEDIATE.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::agenda::plan_removals {

inline constexpr int WINDOW_SECONDS = 30;
inline constexpr const char* STALE =
    "That item has changed or is not a removable Kavio suggestion. Refresh the day.";
inline constexpr const char* REMOVED_RATIONALE = "Removed this occurrence; no lasting preference inferred.";

// A refusal of this module; what() is the owner-facing text.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool eligible(const nlohmann::ordered_json& block);
// The same of a block's kind and status texts (empty when not text).
bool eligible(std::string_view kind, std::string_view status);
std::string token(const nlohmann::ordered_json& block);
// The fields a token is made of, in order: the readable JSON text of their
// values as one array ("[1, 2, \"...\", ...]", null for a missing field) is
// what is digested.
inline constexpr const char* TOKEN_FIELDS[] = {"id",   "agenda_id",  "start_at", "end_at", "title",
                                               "kind", "source_ref", "revision", "status"};
// The token of that text, for readers that write it from their own rows.
std::string token_of_text(std::string_view fields_text);
// The same token's TOKEN_SIZE characters written into `out`, no text made.
inline constexpr std::size_t TOKEN_SIZE = 64;
void token_of_text(std::string_view fields_text, char* out);
struct Excluded {
  std::set<std::string> source_refs, atom_kinds;
};
Excluded excluded(store::Db& con, const std::string& local_date);
nlohmann::ordered_json receipt(const store::Row& row, const util::Clock& clock, store::Db* con = nullptr);
nlohmann::ordered_json remove(store::Db& con, const util::Clock& clock, std::int64_t block_id, const std::string& expected);
std::optional<std::int64_t> record_calendar_deletion(store::Db& con, const util::Clock& clock,
                                                     const nlohmann::ordered_json& block, const std::string& local_date);
nlohmann::ordered_json explain(store::Db& con, const util::Clock& clock, std::int64_t removal_id,
                               const nlohmann::ordered_json& text, const std::string& kind = "occurrence");
nlohmann::ordered_json withdraw(store::Db& con, const util::Clock& clock, std::int64_t note_id);
nlohmann::ordered_json notes(store::Db& con, std::int64_t removal_id);
nlohmann::ordered_json recent(store::Db& con, const util::Clock& clock, int days = 14, int limit = 20);
nlohmann::ordered_json feedback(store::Db& con);

}  // namespace kavio::agenda::plan_removals
