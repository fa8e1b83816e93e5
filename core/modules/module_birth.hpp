// Where a new matter lives before a case is opened for it: which recent
// thread it continues (attached only with a hard link) and which module owns
// it, asked as two closed questions in one model request and checked against
// what was offered. Every judgement leaves a `module_births` receipt; the
// owning home of a thread is its `thread_homes` row. The bounded re-homing
// pass and the owner's one-tap move place threads that already exist.
//
// Contract:
// - Everything runs on the caller's connection and thread. decide, bind,
//   code_home, rehome and move commit their writes; model calls run only
//   with no transaction open (ask refuses otherwise).
// - The reads of the rooms above (the thread index, anchors, the persona's
//   stance, notices, the interpreted context, the action ledger) come through
//   Links, installed once at start-up; without them there are no recent
//   threads, the anchor is the case's own source, and a move refuses.
// - move writes in one immediate transaction: it commits whole or changes
//   nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::modules::module_birth {

inline constexpr std::size_t MAX_THREAD_OPTIONS = 60;
inline constexpr std::size_t VESK_THREAD_OPTIONS = 20;
inline constexpr std::size_t VESK_MODULE_OPTIONS = 30;
inline constexpr std::size_t OPTION_LINE = 200;
inline constexpr std::size_t MAX_EVIDENCE = 12;
inline constexpr int LINK_WINDOW_FACTOR = 7;
inline constexpr int DEFAULT_REHOME_PER_RUN = 4;
inline constexpr const char* BIRTH_PURPOSE = "consequence_birth";
inline constexpr const char* REHOME_PURPOSE = "consequence_rehome";
inline constexpr const char* REFUSAL_KEY = "module_birth.vesk_refused";
inline constexpr const char* REHOME_KEY = "module_birth.rehome";
inline constexpr const char* NOTICE_KIND = "module_birth.unplaced";
inline constexpr const char* SCOPE_CHANGED = "The selected module no longer reads this source";
inline constexpr const char* IN_TRANSACTION = "Finish pending changes before module judgement";
inline constexpr const char* NOT_AN_OBJECT = "birth answer is not an object";
inline constexpr const char* LINK_SETTING = "processing.birth_attach_requires_link must be true or false";
inline constexpr const char* REHOME_SETTING = "processing.module_rehome_per_run must be a whole number, 0 or more";

inline constexpr const char* GUARD_NO_LINK = "attach_rejected_no_hard_link";
inline constexpr const char* GUARD_VESK_SKIPPED = "vesk_skipped_after_400";
inline constexpr const char* GUARD_UNAVAILABLE = "birth_route_unavailable";
inline constexpr const char* GUARD_CODE = "code_fallback";

class ScopeChanged : public util::ValueError {
 public:
  ScopeChanged() : util::ValueError(SCOPE_CHANGED) {}
};

// The result handed to the caller. origin: receipt, inherit, owner, birth,
// legacy or code.
struct Home {
  std::optional<std::string> module;
  bool watch_only = false;
  std::optional<std::int64_t> thread_node_id;
  std::string origin;
  std::optional<std::int64_t> anchor;
  std::optional<std::int64_t> birth_id;
};

// The matter's change-feed row; `present` false when there is none.
struct Change {
  std::int64_t node_id = 0;
  std::int64_t revision = 0;
  std::string at;
  std::string reason;
  bool present = true;
};

// The local message context a pass captured for its matter: the references
// it was read from, the attributed messages' references and their signature
// (reference, source fingerprint).
struct CapturedContext {
  std::vector<std::string> source_refs;
  std::vector<std::string> refs;
  std::vector<std::pair<std::string, std::string>> signature;
};

// What the rooms above lend.
struct Links {
  // Thread index items of state `recent` (at most 400, configured zone).
  std::function<nlohmann::ordered_json(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&)> recent_index;
  // The thread anchor of a case record (source_node_id, evidence, action_id).
  std::function<std::optional<std::int64_t>(store::Db&, const nlohmann::ordered_json& case_record)> anchor_for_case;
  // The persona's stance text for deciding calls.
  std::function<std::string(const nlohmann::ordered_json& cfg)> stance;
  // Opens or refreshes the daily unplaced notice.
  std::function<void(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, const std::string& key,
                     const std::string& title, std::int64_t node_id)>
      notice;
  // The interpreted context of a message work node, when it and the context
  // the pass captured are still current; evidence is what the pass holds.
  std::function<std::optional<nlohmann::ordered_json>(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&,
                                                      const nlohmann::ordered_json& node, const Change& change,
                                                      const std::vector<std::string>& evidence,
                                                      const CapturedContext& captured)>
      interpreted_context;
  // The action ledger, all inside the caller's transaction (no commit):
  // rejects a pending action (whether it took), proposes an old action again
  // with the reason codes and module (the new id), approves by the owner.
  std::function<bool(store::Db&, const util::Clock&, std::int64_t action_id)> reject;
  std::function<std::int64_t(store::Db&, const util::Clock&, const nlohmann::ordered_json& old_action,
                             const std::vector<std::string>& reason_codes, const std::string& module)>
      propose;
  std::function<bool(store::Db&, const util::Clock&, std::int64_t action_id)> approve;
};
void install(Links links);
bool installed();

struct Option {
  std::string id;     // thread:<node id>
  std::string line;   // written by code
  std::int64_t node_id = 0;
};

// "…"-shortening: white space collapsed; cut to limit - 1 code points, trailing blanks trimmed.
std::string shorten(const std::string& text, std::size_t limit);

// The recent threads, read once and lazily; one object may serve several decide calls.
class Recent {
 public:
  Recent(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& cfg);
  const std::vector<nlohmann::ordered_json>& items();
  std::vector<Option> options(const std::set<std::int64_t>& exclude);
  std::optional<nlohmann::ordered_json> item(std::int64_t node_id);

 private:
  store::Db& con_;
  const util::Clock& clock_;
  const nlohmann::ordered_json& cfg_;
  std::optional<std::vector<nlohmann::ordered_json>> items_;
};

// "<label>: <description>" for each id in the catalogue, in the given order.
std::vector<std::pair<std::string, std::string>> module_lines(store::Db& con, const std::vector<std::string>& ids);

bool requires_link(const nlohmann::ordered_json& cfg);
int rehome_per_run(const nlohmann::ordered_json& cfg);
bool unavailable(const std::exception& e);
bool vesk_refused_today(store::Db& con, const util::Clock& clock);
bool phone_matter(const nlohmann::ordered_json& node);

struct Answer {
  std::string route;   // vesk, text_model
  std::optional<std::string> thread, module;
  std::optional<double> confidence;
};
// Raises the text route's failures; a typed refusal falls through to it.
Answer ask(store::Db& con, const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& matter,
           const std::vector<std::pair<std::string, std::string>>& thread_lines,
           const std::vector<std::pair<std::string, std::string>>& module_lines, bool allow_home, bool phone,
           const std::string& purpose, const util::Clock& clock);

// The graph node as {id, type, node_key, label, props, evidence, status}, or none.
std::optional<nlohmann::ordered_json> node_record(store::Db& con, std::int64_t node_id);

nlohmann::ordered_json matter_packet(const nlohmann::ordered_json& node, const std::string& headline,
                                     const std::vector<std::string>& sources, const std::optional<Change>& change);

bool hard_link(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
               const nlohmann::ordered_json& node, const nlohmann::ordered_json& source,
               const std::vector<std::string>& evidence, const nlohmann::ordered_json& item);

Home decide(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const Change& row,
            const nlohmann::ordered_json& source, const std::vector<std::string>& evidence, const std::string& headline,
            Recent& recent, bool retry_unanswered = false, bool require_current_scope = false,
            const CapturedContext* captured = nullptr);

void bind(store::Db& con, const util::Clock& clock, std::int64_t case_id, const std::optional<Home>& home,
          std::int64_t node_id, std::optional<std::int64_t> matter_node_id = std::nullopt);

std::optional<Home> code_home(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& node,
                              std::int64_t revision, const std::vector<std::string>& preferred,
                              const std::vector<std::string>& sources, const std::vector<std::string>& evidence);

std::optional<std::string> owning_module(store::Db& con, std::optional<std::int64_t> case_id,
                                         const std::vector<std::string>& refs);

std::optional<store::Row> home_of(store::Db& con, std::int64_t node_id);
std::map<std::int64_t, store::Row> homes(store::Db& con);
std::vector<std::string> owner_modules(store::Db& con, std::int64_t node_id);

// {owner, asked, placed, unanswered, done}
nlohmann::ordered_json rehome(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              std::optional<int> limit = std::nullopt);

// {ok, module, related_modules, move_id, withdrawn, proposed}; the caller validated the node and modules.
nlohmann::ordered_json move(store::Db& con, const util::Clock& clock, std::int64_t node,
                            const std::vector<std::string>& modules);

}  // namespace kavio::modules::module_birth
