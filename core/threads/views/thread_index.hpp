// The thread index: one row per matter the assistant acted on, grouped by
// what waits on the owner, filtered by state, module and search text, paged,
// with truthful counts; and the request-local index context and thread facts
// the detail, the owner operations and the stall sweep reuse.
//
// Contract:
// - index and _index only read, on the caller's connection and thread, inside
//   one privacy display batch. Refusals are util::ValueError with the
//   owner's message.
// - The cache is process-wide: lookups, stores and clear_index_cache are each
//   atomic; no lock is held while a page is built; callers always receive
//   deep copies. A page lives at most 30 s and never across a thread write of
//   this process (update, instruct and the input operations clear it).
// - An IndexContext belongs to one request and is never kept across a write.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "threads/index_reads.hpp"
#include "threads/views/resolution.hpp"
#include "threads/views/standing.hpp"
#include "util/clock.hpp"

namespace kavio::threads {

namespace thread_care { class MarkerContext; }

inline constexpr int INDEX_CACHE_SECONDS = 30;
inline constexpr std::size_t INDEX_CACHE_ENTRIES = 32;
inline constexpr const char* NOTHING_TO_DO = "Nothing to do";
inline constexpr const char* STATE_REFUSAL = "Choose open, recent, closed, iced, trash or all threads";
inline constexpr const char* MODULE_REFUSAL = "Choose a recognised module";
inline constexpr int DEFAULT_STALL_DAYS = 14;

struct IndexContext {
  // anchor node -> its listed cases (with action_status, action_failure),
  // most recently updated first.
  std::map<std::int64_t, std::vector<store::Row>> cases;
  std::map<std::int64_t, std::optional<std::int64_t>> anchors;   // case id -> anchor
  std::set<std::int64_t> live_actions;
  std::map<std::int64_t, std::vector<store::Row>> instructions, inputs, drafts;
  std::map<std::int64_t, store::Row> comparisons, preferences, homes, changes;
  std::set<std::int64_t> reopened, owner_inputs;
  std::map<std::int64_t, nlohmann::ordered_json> stalls;
  standing::QuestionsByGate questions;
  index_reads::IndexReads* reads = nullptr;

  const std::vector<store::Row>& cases_of(std::int64_t node) const;
  const std::vector<store::Row>& instructions_of(std::int64_t node) const;
  const std::vector<store::Row>& inputs_of(std::int64_t node) const;
  const std::vector<store::Row>& drafts_of(std::int64_t node) const;
  std::optional<store::Row> preference(std::int64_t node) const;
  // What the admission rules read of the whole request, built once.
  const resolution::AdmissionContext& admission() const;

 private:
  mutable std::shared_ptr<const resolution::AdmissionContext> admission_;
};

IndexContext _index_context(store::Db& con, const util::Clock& clock, index_reads::IndexReads* reads = nullptr);

struct ThreadFacts {
  std::optional<store::Row> pref;
  const std::vector<store::Row>* instructions = nullptr;
  const std::vector<store::Row>* draft_rows = nullptr;
  nlohmann::ordered_json terminal, past;
  std::vector<std::int64_t> current_drafts;
  int drafts = 0;
  bool pending_instruction = false;
  std::vector<std::string> admission;
  nlohmann::ordered_json beginning, developments, resolution, since, stalled;
};

// `cases` are the node's listed cases as the context holds them.
ThreadFacts _thread_facts(store::Db& con, const util::Clock& clock, std::int64_t node,
                          const index_reads::NodeRecord* source, const std::vector<store::Row>& cases,
                          const IndexContext& context, thread_care::MarkerContext* care_context,
                          const nlohmann::ordered_json& care, const nlohmann::ordered_json& engagement,
                          const std::string& timezone, bool links = false);

// The processing wait of the stall sweep: whole days (digit text read as a
// number), below 1 counts as 1, anything else 14.
int stall_days(const nlohmann::ordered_json& cfg);

struct IndexRequest {
  std::string module;
  std::string query;
  nlohmann::ordered_json state = "open";
  nlohmann::ordered_json offset = 0;
  nlohmann::ordered_json limit = 80;
  nlohmann::ordered_json group_limit = 0;
  std::string timezone = "UTC";
  int stall_days = DEFAULT_STALL_DAYS;
};

nlohmann::ordered_json index(store::Db& con, const util::Clock& clock, const IndexRequest& request = {});
// The same page as its readable JSON text, from the same cache.
std::string index_text(store::Db& con, const util::Clock& clock, const IndexRequest& request = {});
nlohmann::ordered_json _index(store::Db& con, const util::Clock& clock, const IndexRequest& request = {});

// The 19 values that move when anything the index is made of changes.
nlohmann::ordered_json index_stamp(store::Db& con);

void clear_index_cache();
// Pages built for the cache so far in this process (a page answered from the
// cache is not built).
std::uint64_t index_builds_made();

// The write wrapped so that the cache is dropped after it, returned or raised.
template <class Write>
auto _invalidates_index(Write write) {
  return [write](auto&&... args) {
    struct Drop {
      ~Drop() { clear_index_cache(); }
    } drop;
    return write(std::forward<decltype(args)>(args)...);
  };
}

std::vector<nlohmann::ordered_json> _watch_only_rows(store::Db& con, const IndexContext& context,
                                                     index_reads::IndexReads* reads, const std::string& timezone);

}  // namespace kavio::threads
