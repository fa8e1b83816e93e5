// The one displayable matter that accepted work belongs to. A conversation,
// a person or a place only holds matters: work judged on one of them is tied
// to the thread it was attached to, to the matter its evidence anchors, or,
// for work judged from one message, to a `source` node made for that
// message. When no single current matter can be named, `resolve` raises
// MissingMatter and nothing is written; the consequence engine then puts the
// graph change back with the code as its retry reason.
//
// Contract: on the caller's connection and thread. `resolve` writes at most
// the message matter node (committed, never fed to the change feed);
// `withdraw_invisible_questions` commits each case it moves.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::source_matter {

inline constexpr const char* MISSING_ANCHOR = "missing_matter_anchor";
inline constexpr const char* UNSUPPLIED = "unsupplied_matter_source";
inline constexpr const char* AMBIGUOUS = "ambiguous_matter_source";
inline constexpr const char* UNAVAILABLE = "matter_source_unavailable";
inline constexpr const char* SOURCE_CHANGED = "matter_source_changed";

inline constexpr const char* MATTER_LABEL = "A matter from a message";
inline constexpr double DEFAULT_CONFIDENCE = 0.7;

// what() is one of the five codes above.
class MissingMatter : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

// The module home that module birth decided for the work: the thread it is
// attached to and the module that owns it. `module` none means no module
// birth decided one; then some enabled module must read the message's source.
struct Placement {
  std::optional<std::int64_t> thread_node_id;
  std::optional<std::string> module;
};

// What resolution asks of the rooms above: whether a message work candidate
// node is still current, and the marker of a message row.
struct Reads {
  std::function<bool(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, std::int64_t node_id)>
      work_current;
  std::function<std::string(const store::Row& message)> message_marker;
};

// "source_matter:message:<id>".
std::string matter_key(std::int64_t message_id);

// The matter's graph node id; MissingMatter when none can be named.
std::int64_t resolve(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                     std::int64_t source_node_id, const std::vector<std::string>& evidence,
                     const nlohmann::ordered_json& engagement, const std::vector<std::string>& context_refs,
                     const std::optional<Placement>& placement, const Reads& reads);

// Takes back the open owner questions of the source's action-free cases
// waiting for the owner that no longer anchor to any matter: the questions
// withdrawn, the gap closed as superseded, the case waiting for evidence.
void withdraw_invisible_questions(store::Db& con, const util::Clock& clock, std::int64_t source_node_id);

}  // namespace kavio::threads::source_matter
