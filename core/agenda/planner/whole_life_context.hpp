// The typed day context a planner may hand to a model: opaque item ids
// (`item_01` on) and closed, code-typed fields only. The map from an item id
// back to its source ref, the human labels and the versions each item was
// read from stay in the record and never enter the packet.
//
// Contract: `build` and `current` only read, on the caller's connection;
// every unreadable or disallowed input drops its one item, never raises. The
// source-permission and citation checks of the chat room come through
// `set_seams`, installed once at start; unset, they refuse (nothing from the
// calendar is listed).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::agenda::whole_life_context {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_ITEMS = 48;

struct WholeLifeContext {
  Json packet;                                   // {local_date, horizon, items}
  std::map<std::string, std::string> refs;       // item id -> source ref
  std::set<std::string> candidate_refs;          // item ids that may become confirmed work
  std::set<std::string> tentative;               // item ids of tentative items
  std::map<std::string, std::string> labels;     // item id -> local label
  std::vector<std::pair<std::string, std::string>> versions;
  std::int64_t agenda_id = 0;
  std::string horizon;
  std::vector<std::string> requested;

  bool operator==(const WholeLifeContext&) const = default;
  // Whether `build` with the same arguments gives an equal record now.
  bool current(store::Db& con, const Json& cfg, const util::Clock& clock) const;
};

WholeLifeContext build(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                       const std::string& horizon, const std::vector<std::string>& candidate_refs = {});

// Private text or a protected source by its properties.
bool _private(const Json& props);
// The graph node as {id, type, props, confidence, ...} when it is open now.
std::optional<Json> _open_node(store::Db& con, const util::Clock& clock, std::int64_t node_id);
// The event rows of the refs when every one passes the calendar-source check.
std::optional<std::vector<Json>> _calendar_rows(store::Db& con, const std::vector<Json>& refs,
                                                const std::optional<std::string>& module);

// The version of an event row as the context records it.
std::string _event_version(const store::Row& row);

struct Seams {
  // (source, module or none) -> the source may be read.
  std::function<bool(store::Db&, const std::string& source, const std::optional<std::string>& module)> permitted;
  // The citation check of a list of refs.
  std::function<bool(store::Db&, const std::vector<std::string>& refs, const std::optional<std::string>& module,
                     const util::Clock& clock)>
      refs_allowed;
};
void set_seams(Seams seams);

// The ordinary material brief: ordinary facts of the owner's whole life,
// restated on the local model in fresh wording, so a consented cloud planner
// sees no raw text. Nothing is stored; no caller is wired yet.
inline constexpr std::size_t _MATERIAL_LIMIT = 16;
inline constexpr std::size_t MAX_CONTEXT_REFS = 64;
inline constexpr std::size_t BRIEF_INPUT_BYTES = 14000;
inline constexpr int MAX_SOURCE_MESSAGES = 6;
inline constexpr const char* BRIEF_PURPOSE = "whole_life_ordinary_brief";
extern const char* const BRIEF_INSTRUCTION;

struct MaterialInput {
  std::string ref, label, text;
  Json fields;                      // {operation, object, purpose, domain?}
  bool assignable = false;
  std::vector<Json> messages;       // the source messages read
  Json version;
  bool operator==(const MaterialInput&) const = default;
};

struct MaterialBrief {
  Json items = Json::array();
  std::map<std::string, std::string> refs, labels;
  std::set<std::string> candidate_refs;
  bool valid = false;
  std::string material;
  std::vector<std::string> valid_refs;
  Json basis;
  std::vector<MaterialInput> snapshot;
  bool operator==(const MaterialBrief&) const = default;
  // Still valid, still remote with consent, and the same material admits the
  // same inputs now. Calls no model.
  bool current(store::Db& con, const Json& cfg, const util::Clock& clock) const;
};

// Readers of rooms above; unset, a source that needs one is not admitted
// and no reply passes the brief check.
struct BriefSeams {
  std::function<bool(store::Db&, std::int64_t node_id, const util::Clock&)> graph_node_allowed;
  // Canonical message refs of the refs, through stored provenance.
  std::function<std::vector<std::string>(store::Db&, const std::vector<std::string>&)> message_refs;
  // At most `limit` messages of the refs, each {ref, source_fingerprint, body, is_from_me}.
  std::function<std::vector<Json>(store::Db&, const std::vector<std::string>&, int limit)> messages;
  // Work catalogue entries {id, work, prepared_output, associated_operations}.
  std::function<std::vector<Json>()> work_catalogue;
  // The memory row as a mapping when it is not local-only, trusted as the owner's and current.
  std::function<std::optional<Json>(store::Db&, const util::Clock&, std::int64_t id)> owner_memory;
  // The work brief check of a value over the refs.
  std::function<bool(const Json& brief, const std::vector<std::string>& refs)> brief_ok;
  // Whether the value copies a span of the user text.
  std::function<bool(store::Db&, const Json& value, const std::string& user)> copied_source;
  // Whether the source may be read under the ordinary grants; unset: never.
  std::function<bool(store::Db&, const std::string& source)> source_permitted;
};
void set_brief_seams(BriefSeams seams);

// (reference, version) in visit order; none when the walk fails.
std::optional<std::vector<std::pair<std::string, std::string>>> _ordinary_context_versions(
    store::Db& con, const util::Clock& clock, const std::vector<std::string>& roots);
std::vector<MaterialInput> _material_inputs(store::Db& con, const Json& cfg, const util::Clock& clock,
                                            const std::string& material, const std::vector<std::string>& valid_refs,
                                            const Json& basis);
// The usable entries of a reply over the offered items ({id, kinds: {kind: work}}).
std::vector<Json> _ordinary_items(const Json& reply, const std::vector<Json>& offered);
MaterialBrief material_brief(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& material,
                             const std::vector<std::string>& valid_refs, const Json& basis,
                             const std::function<bool()>& is_cancelled = {});

}  // namespace kavio::agenda::whole_life_context
