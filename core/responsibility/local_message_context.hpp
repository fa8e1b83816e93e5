// Local message context: evidence references turned into the attributed
// messages behind them (who said what, when, in which channel, with a
// fingerprint of each message). Only stored provenance is followed: source
// references, the message that opened a record and the evidence and
// provenance lists of a fixed set of tables. Reads only, on the caller's
// connection and thread.
//
// The items hold raw message text with sender identities: they serve local
// interpretation, currency fingerprints and the owner's own screens, never a
// model packet unscrubbed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intake/admission.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::local_message_context {

inline constexpr std::size_t MAX_WALK = 64;
inline constexpr int DEFAULT_LIMIT = 12;
inline constexpr std::size_t WINDOW_TARGETS = 3;
inline constexpr int CHAT_WINDOW = 20;
inline constexpr std::size_t BEFORE = 6;
inline constexpr int AFTER = 5;
inline constexpr int LATEST = 2;
inline constexpr std::size_t BODY_CHARS = 2000;
inline constexpr std::size_t TRANSCRIPT_CHARS = 4000;

// The chat window of a message: at most 20 messages of its source and chat
// up to and including it, oldest first; only the message itself when it has
// no chat.
std::vector<store::Row> message_window(store::Db& con, const store::Row& message);

// Request-local bulk reads of the windows: this base files them per target
// (prime_windows) and reads an unfiled one directly; the thread index's
// bulk reads override both with their own window reads. Answers equal the
// direct reads.
class IndexReads {
 public:
  struct Windows {
    std::vector<store::Row> before, after, latest;   // before oldest first, the target included
  };
  IndexReads() = default;
  IndexReads(const IndexReads&) = delete;
  IndexReads& operator=(const IndexReads&) = delete;
  virtual ~IndexReads() = default;
  // The three windows of a target message row.
  virtual Windows windows_of(store::Db& con, const store::Row& target);
  // Loads the windows of these target rows.
  virtual void prime_targets(store::Db& con, const std::vector<store::Row>& targets);
  std::map<std::int64_t, Windows> windows;   // by target message id
};

// (table, id) -> row, replacing the direct reads of the provenance walk.
using RowLookup = std::function<std::optional<store::Row>(const std::string& table, std::int64_t id)>;

struct Options {
  int limit = DEFAULT_LIMIT;
  const util::Clock* clock = nullptr;   // none: no age_minutes
  std::string time_zone = "UTC";
  IndexReads* reads = nullptr;
  // The local mail triage's verdicts; empty: nothing is suppressed.
  intake::admission::SuppressedFn suppressed;
};

// Canonical "messages:<id>" and "phone_conversations:<id>" in the order found.
std::vector<std::string> message_refs(store::Db& con, const std::vector<std::string>& refs,
                                      const RowLookup& lookup = {});

std::vector<nlohmann::ordered_json> for_refs(store::Db& con, const std::vector<std::string>& refs,
                                             const Options& opt = {});
std::vector<nlohmann::ordered_json> for_message_refs(store::Db& con, const std::vector<std::string>& message_refs,
                                                     const Options& opt = {});

// The targets alone, as for_message_refs lists them when no window adds to
// them (same gate, limit and order), each item holding only ref, speaker,
// is_from_me and body: for a screen that shows who wrote last, without the
// fingerprints and local times of the full items.
std::vector<nlohmann::ordered_json> target_items(store::Db& con, const std::vector<std::string>& message_refs,
                                                 const Options& opt = {});

// The "messages:<id>" references of the items for_refs gives, in their
// order, without building the items (the message context a basis records).
std::vector<std::string> message_item_refs(store::Db& con, const std::vector<std::string>& refs,
                                           const Options& opt = {});

void prime_windows(store::Db& con, IndexReads& reads, const std::vector<std::vector<std::string>>& ref_sets);

// (ref, source_fingerprint) of each item: the identity of the evidence
// shown, independent of its age.
std::vector<std::pair<std::string, std::string>> signature(const std::vector<nlohmann::ordered_json>& items);

// SHA-256 hex of the message's identity array in the fingerprint text form.
std::string source_fingerprint(const store::Row& message);

}  // namespace kavio::local_message_context
