// The memory ledger: the one writer of lasting facts (rows of the knowledge
// view memory_items, each a claim:memory:<id> graph node) and the one place
// that decides, for every reader, which rows count: trust class, validity
// window, support, forgotten topics and the single row that speaks for a
// topic. Never calls a model; never grants an action permission.
//
// Contract: writes go through the knowledge adapter (BEGIN IMMEDIATE when
// the caller holds no transaction); remember() commits unless told not to,
// retire() always commits. Readers work on the caller's connection and cache
// nothing between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::memory {

inline constexpr const char* PROTECTED_WINDOW_MARKER = "memory.protected-window:";
// Over a chat_turns row: no protected-window marker names that turn.
extern const char* const SHAREABLE_CHAT_TURN;

// One row of memory_items. The twelve revision values keep the storage class
// they were read with (a confidence stored as 1 stays an integer).
struct MemoryRow {
  std::int64_t id = 0;
  std::string created_at, updated_at;
  std::string key, kind, value;
  store::Value confidence = 0.8;
  store::Value user_confirmed = std::int64_t{0};
  std::string evidence = "[]";
  std::string source_ref;
  store::Value valid_from = nullptr, valid_until = nullptr;
  std::string status = "active";
  bool evidence_null = false;   // the stored evidence was NULL, read as "[]"

  double confidence_value() const;   // 0 when not a number
  bool confirmed() const;            // user_confirmed is 1
  std::optional<std::string> from() const;    // text bound, none when NULL
  std::optional<std::string> until() const;
};

MemoryRow row_from(const store::Row& row);

struct RememberArgs {
  std::string key;
  std::string value;
  std::string kind = "fact";
  double confidence = 0.8;
  bool user_confirmed = true;
  std::vector<std::string> evidence;
  std::string source_ref;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_until;
  bool commit = true;
};

// The row id. ValueError "memory needs both key and value" for an empty or
// blank key or value (nothing written).
std::int64_t remember(store::Db& con, const util::Clock& clock, const RememberArgs& args);

// True when an active row with that id existed and was retired. ValueError
// "invalid memory retirement status" unless expired, rejected or superseded.
bool retire(store::Db& con, const util::Clock& clock, std::int64_t memory_id,
            const std::string& status = "superseded");

// One row per dedup key, strongest first, at most `limit`.
std::vector<MemoryRow> active_memories(store::Db& con, const util::Clock* clock, int limit = 30,
                                       bool exclude_preferences = false);

// The statement active_memories reads with: active rows strongest trust
// class first, in an index's order so that the reader can stop early.
const std::string& active_read_sql(bool exclude_preferences);

// Prompt lines: owner-taught preference lines, then one per memory.
std::vector<std::string> context_lines(store::Db& con, const util::Clock& clock, int limit = 12);

// Trust classes in rank order owner 4, inferred 3, outside_text 2,
// unverified 1, assistant_output 0.
std::string trust(const MemoryRow& row);
int trust_rank(const std::string& trust_class);

std::string key_identity(std::string_view key);
std::string category(std::string_view kind);
using DedupKey = std::pair<std::string, std::string>;   // (topic identity, category)
DedupKey dedup_key(const MemoryRow& row);
std::set<DedupKey> forgotten_keys(store::Db& con, bool local = false);

// Lower-case hex SHA-256 over the twelve values in their revision order.
std::string revision(const MemoryRow& row);

bool local_only(const MemoryRow& row);
std::string chat_source_ref(std::int64_t turn_id, std::string_view created_at, std::string_view question);

struct ChatTurn {
  std::int64_t id = 0;
  std::string created_at;
  std::string question;
};
std::optional<ChatTurn> chat_source(store::Db& con, std::string_view source_ref);
bool local_source_matches(store::Db& con, const MemoryRow& row);
std::string chat_semantic_ref(std::string_view source_ref);
bool chat_semantic_verified(const MemoryRow& row);

// Support of a row's evidence (memory_formation::supported): its support
// rows still hold, or it has none and no tainted memory.note names it.
bool supported(store::Db& con, std::int64_t memory_id);

bool current(const MemoryRow& row, const util::Clock* clock);

// The chat citation check a row that is not local-only must pass before
// chat sees it: its citation resolved down to sources the module may use.
// The chat room installs it at start-up; without one no such row is shown.
using CitationCheck = std::function<bool(store::Db& con, const util::Clock& clock, const MemoryRow& row,
                                         const std::optional<std::string>& module)>;
void set_citation_check(CitationCheck check);
// A check made for one ranking's rows, which are read in one snapshot: it
// may keep its answers about sources from one row to the next. Without one
// the ranking uses the check above for each row.
using CitationBatch =
    std::function<CitationCheck(store::Db& con, const util::Clock& clock, const std::optional<std::string>& module)>;
void set_citation_batch(CitationBatch batch);
bool visible(store::Db& con, const util::Clock& clock, const MemoryRow& row,
             const std::optional<std::string>& module = std::nullopt, bool local = false);
std::vector<MemoryRow> ranked(store::Db& con, const util::Clock& clock,
                              const std::optional<std::string>& module = std::nullopt, bool local = false);

// The window suffix " (<from or ?> to <until or ?>)", empty when both open.
std::string window_text(const MemoryRow& row);

}  // namespace kavio::memory
