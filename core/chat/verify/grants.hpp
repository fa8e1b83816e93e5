// grants: source grants and citation checks: whether stored content may be
// shown to a cloud model, quoted or acted on now. A citation is "<kind>:<id>";
// a list is allowed when every citation in its chain is still permitted and the
// chain reaches something that grounds permission (a permitted message, the
// owner's own words, a confirmed record). Nothing stored carries its
// permission: every use checks again against the current grants.
//
// Every grant lookup is one call of a GrantReader: the ordinary reader gives
// the row's collect and derive flags; the proactive reader, used by
// background work, gives them only when the row's proactive flag is set and
// (0, 0) otherwise. A source without a row reads as the registry's default
// (accounts::default_for) under both. All other reads go to the connection.
//
// Contract: read-only, no model call; every check works on the caller's
// connection and thread and keeps its cache for that one call. Bad citations
// and malformed stored values deny; database errors propagate.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::graph::utility { struct GraphFact; }
namespace kavio::memory { struct MemoryRow; }

namespace kavio::chat::grants {

inline constexpr std::size_t MAX_REF_CHARS = 500;
inline constexpr int MAX_REF_DEPTH = 40;
inline constexpr int MAX_REF_VISITS = 256;
inline constexpr int THREAD_PROVENANCE_CASES = 81;

// The one grant lookup: (collect, derive) of a source's row, none without a row.
class GrantReader {
 public:
  virtual ~GrantReader() = default;
  virtual std::optional<std::pair<bool, bool>> flags(store::Db& con, std::string_view source) const = 0;
};
const GrantReader& ordinary_grants();
const GrantReader& proactive_grants();

// The connection as the checks see it: the database and the grant reader.
struct SourceView {
  store::Db& con;
  const GrantReader& grants = ordinary_grants();
  bool proactive() const { return &grants == &proactive_grants(); }
};
inline SourceView ordinary_view(store::Db& con) { return SourceView{con, ordinary_grants()}; }
inline SourceView proactive_view(store::Db& con) { return SourceView{con, proactive_grants()}; }

// Private text may go to a remote model now: a remote inference mode with
// the owner's private-text consent and a model that resolves.
bool remote_allowed(const nlohmann::ordered_json& cfg);

// The source may be read: its grant (collect and derive, or the default
// without a row) and at least one enabled module reading it (the named one
// when given).
bool source_permitted(const SourceView& view, std::string_view source, const std::optional<std::string>& module = std::nullopt);

bool refs_allowed(const SourceView& view, const std::vector<std::string>& refs,
                   const std::optional<std::string>& module = std::nullopt, const util::Clock* clock = nullptr);
// Many lists checked against one view at one moment, each judged as
// refs_allowed judges it; the permission answers and statements are shared.
class RefsCheck {
 public:
  explicit RefsCheck(const SourceView& view, const std::optional<std::string>& module = std::nullopt,
                     const util::Clock* clock = nullptr);
  ~RefsCheck();
  RefsCheck(const RefsCheck&) = delete;
  RefsCheck& operator=(const RefsCheck&) = delete;
  bool allowed(const std::vector<std::string>& refs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// A JSON value: anything but a non-empty list of strings denies.
bool refs_allowed(const SourceView& view, const nlohmann::ordered_json& refs,
                   const std::optional<std::string>& module = std::nullopt, const util::Clock* clock = nullptr);

bool graph_node_allowed(const SourceView& view, std::int64_t node_id, const util::Clock* clock = nullptr);
bool graph_fact_allowed(const SourceView& view, const graph::utility::GraphFact& fact,
                         const util::Clock* clock = nullptr);

// The memory ledger's checks under the ordinary grant for the module, which
// the app hands to the memory room: the chat citation check (memory::visible;
// a row is shown when its own `memory:<id>` citation passes refs_allowed)
// and the check of a tainted memory note's evidence before it is written.
struct MemoryChecks {
  std::function<bool(store::Db& con, const util::Clock& clock, const memory::MemoryRow& row,
                     const std::optional<std::string>& module)>
      citation;
  // One check for one ranking's rows: the permission answers are kept across them.
  std::function<std::function<bool(store::Db& con, const util::Clock& clock, const memory::MemoryRow& row,
                                   const std::optional<std::string>& module)>(
      store::Db& con, const util::Clock& clock, const std::optional<std::string>& module)>
      citation_batch;
  std::function<bool(store::Db& con, const util::Clock& clock, const std::vector<std::string>& refs,
                     const std::optional<std::string>& module)>
      refs_allowed;
};
MemoryChecks memory_checks();

// The evidence citations of an event; none when its provenance is unreadable.
std::optional<std::vector<std::string>> _event_evidence_refs(std::string_view source,
                                                             const nlohmann::ordered_json& payload);

// The citations of a living thread keyed by its graph node (empty when any
// part is unreadable, which no check permits).
std::vector<std::string> thread_provenance(store::Db& con, std::int64_t node_id);

// A stored citation list: JSON text of a list of strings; none otherwise
// (NULL, malformed, another shape).
std::optional<std::vector<std::string>> decoded_refs(const std::optional<std::string>& text);
std::optional<std::vector<std::string>> decoded_refs(const nlohmann::ordered_json& value);

// SHA-256 (64 lower-case hex digits) of the canonical JSON (non-ASCII kept)
// of {"inference": {mode, private_text_consent}, "sources": [[source, collect,
// derive, proactive], ...], "modules": [[id, enabled], ...], "bindings":
// [[module, source, enabled], ...]}, rows ordered by their keys.
std::string permission_signature(store::Db& con, const nlohmann::ordered_json& cfg);

}  // namespace kavio::chat::grants
