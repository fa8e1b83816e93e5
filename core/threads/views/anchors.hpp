// Thread anchors, beginnings and developments: which matter a responsibility
// case belongs to, how the matter began and what has happened on it since,
// each built in code from stored rows, never from model prose.
//
// Contract:
// - Readers only, on the caller's connection and thread. `reads` is always
//   optional; with it single-row lookups go through the request's bulk reads
//   and some answers are memoised in its `view_memo`; every answer equals the one
//   the single-row queries give.
// - Stored data never raises here: unparseable JSON reads as empty, a
//   missing row is skipped, a reference whose id is not all digits does not
//   count. Message references are written as `messages:<id>`, node
//   references as `graph_node:<id>`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "threads/index_reads.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::anchors {

using index_reads::IndexReads;
using index_reads::NodeRecord;

inline constexpr std::size_t MAX_CHAIN_REFS = 64;
inline constexpr std::size_t MAX_SITUATION_MESSAGES = 5;
inline constexpr std::size_t SITUATION_TEXT = 280;
inline constexpr std::size_t EXCERPT_CHARS = 280;
inline constexpr std::size_t MAX_LINKS = 6;

// The graph node the case belongs to, or none when it resolves to no matter.
// `source` is the case's own source node when the caller read it (none: it
// is read here from the case's source_node_id).
std::optional<std::int64_t> anchor_for_case(store::Db& con, const store::Row& case_row, const NodeRecord* source,
                                            IndexReads* reads = nullptr);
std::optional<std::int64_t> anchor_for_case(store::Db& con, const nlohmann::ordered_json& case_record,
                                            const NodeRecord* source, IndexReads* reads = nullptr);

std::optional<NodeRecord> _event_node(store::Db& con, std::int64_t event_id, IndexReads* reads = nullptr);
std::optional<NodeRecord> _action_matter(store::Db& con, const store::Row& action, IndexReads* reads = nullptr);

std::vector<std::string> _direct_message_refs(store::Db& con, const NodeRecord& source, IndexReads* reads = nullptr);
std::optional<std::int64_t> _message_event_id(store::Db& con, std::int64_t event_id, IndexReads* reads = nullptr);
std::vector<std::string> _case_observations(store::Db& con, const NodeRecord& source,
                                            const std::vector<store::Row>& cases, IndexReads* reads = nullptr);

// The origin record of the detail, or null without a source.
nlohmann::ordered_json _thread_origin(store::Db& con, const NodeRecord* source, const std::vector<store::Row>& cases,
                                      const util::Clock& clock, const std::string& zone = "UTC");

// (name, kind, participants) of the conversation a message belongs to.
struct Conversation {
  std::string name;
  std::string kind;
  std::vector<std::string> participants;
};
Conversation _conversation(store::Db& con, const store::Row& message, IndexReads* reads = nullptr);
std::string _message_name(store::Db& con, const store::Row& message);
std::string channel_of(const store::Row& message);

// `known`: the message's conversation when the caller has read it already
// (its senders are a read over the whole chat).
nlohmann::ordered_json _situation(store::Db& con, const store::Row& message, const std::string& zone = "UTC",
                                  std::optional<std::int64_t> cited = std::nullopt, const Conversation* known = nullptr);
nlohmann::ordered_json _event_situation(store::Db& con, const NodeRecord& node);

// The beginning record, or null without a source.
nlohmann::ordered_json _beginning(store::Db& con, const NodeRecord* source, const std::vector<store::Row>& cases,
                                  const util::Clock* clock = nullptr, const std::string& zone = "UTC",
                                  bool excerpt = false, IndexReads* reads = nullptr);
nlohmann::ordered_json _observed_beginning(store::Db& con, const NodeRecord* source,
                                           const std::vector<store::Row>& cases, const util::Clock* clock = nullptr,
                                           const std::string& zone = "UTC", bool excerpt = false,
                                           IndexReads* reads = nullptr);

struct DevelopmentInputs {
  const std::vector<store::Row>* instructions = nullptr;
  const std::vector<store::Row>* drafts = nullptr;
  const nlohmann::ordered_json* engagement = nullptr;
  const nlohmann::ordered_json* care = nullptr;
  const std::vector<store::Row>* inputs = nullptr;
  std::string zone = "UTC";
  bool links = false;
};
nlohmann::ordered_json _developments(store::Db& con, const util::Clock& clock, std::int64_t node,
                                     const NodeRecord* source, const std::vector<store::Row>& cases,
                                     const DevelopmentInputs& inputs = {}, IndexReads* reads = nullptr);

// UTC text, or null.
nlohmann::ordered_json _last_development_at(const nlohmann::ordered_json& beginning,
                                            const nlohmann::ordered_json& developments,
                                            const std::vector<store::Row>& cases);
std::string _watch_text(const nlohmann::ordered_json& engagement, store::Db* con = nullptr,
                        const std::optional<std::string>& person = std::nullopt);
std::optional<std::string> _conversation_person(const nlohmann::ordered_json& beginning);

}  // namespace kavio::threads::anchors
