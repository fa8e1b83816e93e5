#include "consequence/module_home.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "actions/agency.hpp"
#include "actions/ledger.hpp"
#include "consequence/disposal.hpp"
#include "engagement/engagement.hpp"
#include "engagement/message_work_candidates.hpp"
#include "gaps/gaps.hpp"
#include "modules/module_birth.hpp"
#include "persona/registry.hpp"
#include "responsibility/local_message_context.hpp"
#include "store/db.hpp"
#include "threads/views/anchors.hpp"
#include "threads/views/thread_index.hpp"
#include "util/json_values.hpp"

namespace kavio::consequence {

using nlohmann::ordered_json;
namespace mb = modules::module_birth;

namespace {

std::vector<std::string> mh_texts(const ordered_json& v) {
  std::vector<std::string> out;
  const ordered_json list = v.is_string() ? ordered_json::parse(v.get<std::string>(), nullptr, false) : v;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

const char* const MH_ASSESSMENT_FIELDS[] = {"disposition", "benefit_kind", "benefit", "decision", "missing_fact"};

// The stored engagement decision of the node as an assessment, when it is
// current, of the change's revision and cites only what the pass holds.
std::optional<ordered_json> mh_assessment(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                          std::int64_t node, const mb::Change& change,
                                          const std::set<std::string>& held) {
  const auto stored = store::kv_get(con, std::string(engagement::PREFIX) + "node:" + std::to_string(node));
  if (!stored) return std::nullopt;
  const ordered_json decision = ordered_json::parse(*stored, nullptr, false);
  if (!decision.is_object() || decision.value("revision", ordered_json()) != change.revision) return std::nullopt;
  if (engagement::source_policy(con, cfg, clock, node).value("current", false) != true) return std::nullopt;
  const auto refs = decision.find("evidence_refs");
  if (refs == decision.end() || !refs->is_array()) return std::nullopt;
  ordered_json cited = ordered_json::array();
  for (const auto& r : *refs) {
    if (!r.is_string() || !held.count(r.get<std::string>())) return std::nullopt;
    if (cited.size() < engagement::REFS_MAX) cited.push_back(r);
  }
  ordered_json out = ordered_json::object();
  for (const char* k : MH_ASSESSMENT_FIELDS) out[k] = mb::shorten(util::text_of(decision, k), 300);
  out["evidence_refs"] = cited;
  return out;
}

}  // namespace

std::optional<ordered_json> interpreted_context(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                                const ordered_json& node, const mb::Change& change,
                                                const std::vector<std::string>& evidence,
                                                const mb::CapturedContext& captured) {
  const auto id_it = node.find("id");
  if (id_it == node.end() || !id_it->is_number_integer()) return std::nullopt;
  const std::int64_t id = id_it->get<std::int64_t>();
  if (!message_work_candidates::is_current(con, cfg, clock, id)) return std::nullopt;
  const auto row = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {id});
  if (!row || !change.present || row->get_text("at") != change.at || row->get_int("revision") != change.revision)
    return std::nullopt;
  // The messages the pass showed must be the messages as they stand now.
  local_message_context::Options opt;
  opt.clock = &clock;
  opt.time_zone = util::configured_zone(cfg);
  if (local_message_context::signature(local_message_context::for_refs(con, captured.source_refs, opt)) !=
      captured.signature)
    return std::nullopt;
  const auto& props = node.contains("props") && node["props"].is_object() ? node["props"] : ordered_json::object();
  const std::string ref = util::text_of(props, "source_ref");
  if (ref.empty()) return std::nullopt;
  const auto reading = con.query_one(
      "SELECT summary, interpretation, decision_hint, confidence FROM intake_reasoning WHERE source_ref = ?", {ref});
  if (!reading) return std::nullopt;
  ordered_json out{{"status", "fallible_prior_model_interpretation_not_user_truth_or_authority"},
                   {"source_ref", ref},
                   {"source_revision", props.value("source_revision", ordered_json(1))},
                   {"reading",
                    {{"summary", mb::shorten(reading->opt_text("summary").value_or(""), 300)},
                     {"interpretation", mb::shorten(reading->opt_text("interpretation").value_or(""), 400)},
                     {"decision_hint", reading->opt_text("decision_hint").value_or("")},
                     {"confidence",
                      reading->is_null("confidence") ? ordered_json() : ordered_json(reading->get_double("confidence"))}}}};
  std::set<std::string> held(evidence.begin(), evidence.end());
  held.insert(captured.refs.begin(), captured.refs.end());
  if (auto assessment = mh_assessment(con, cfg, clock, id, change, held)) out["assessment"] = std::move(*assessment);
  return out;
}

mb::Links module_birth_links() {
  mb::Links links;
  links.recent_index = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
    threads::IndexRequest req;
    req.state = "recent";
    req.limit = 400;
    req.timezone = util::configured_zone(cfg);
    return threads::index(con, clock, req);
  };
  links.anchor_for_case = [](store::Db& con, const ordered_json& record) {
    return threads::anchors::anchor_for_case(con, record, nullptr);
  };
  links.stance = [](const ordered_json& cfg) {
    return persona::load_persona(persona::configured_name(cfg)).compose_stance();
  };
  links.notice = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& key,
                    const std::string& title, std::int64_t node) {
    double bar = 0.5;
    if (cfg.is_object() && cfg.contains("gaps") && cfg["gaps"].is_object()) {
      const auto& b = cfg["gaps"].value("salience_bar", ordered_json());
      if (b.is_number() && !b.is_boolean()) bar = b.get<double>();
    }
    gaps::Wanted w;
    w.title = title;
    w.salience = 0.4;
    w.evidence = {"graph_node:" + std::to_string(node)};
    w.domain = "admin";
    w.cause = "graph:" + std::to_string(node);
    gaps::open_or_refresh(con, clock, mb::NOTICE_KIND, key, w, bar);
  };
  // A prior local reading of the message behind a message work node, still
  // current: evidence for the placement, never authority.
  links.interpreted_context = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                 const ordered_json& node, const mb::Change& change,
                                 const std::vector<std::string>& evidence,
                                 const mb::CapturedContext& captured) -> std::optional<ordered_json> {
    return interpreted_context(con, cfg, clock, node, change, evidence, captured);
  };
  links.reject = [](store::Db& con, const util::Clock& clock, std::int64_t id) {
    return actions::ledger::reject_action(con, clock, id, false);
  };
  links.propose = [](store::Db& con, const util::Clock& clock, const ordered_json& old,
                     const std::vector<std::string>& codes, const std::string& module) {
    actions::ledger::Proposal p;
    p.action_type = old.value("action_type", std::string());
    const auto params = ordered_json::parse(old.value("params", std::string("{}")), nullptr, false);
    p.params = params.is_object() ? params : ordered_json::object();
    p.reason_codes = codes;
    p.features_used = mh_texts(old.value("features_used", ordered_json("[]")));
    p.goal_refs = mh_texts(old.value("goal_refs", ordered_json("[]")));
    p.source_refs = mh_texts(old.value("source_refs", ordered_json("[]")));
    const auto tainted = old.value("tainted", ordered_json(0));
    p.tainted = tainted.is_number_integer() && tainted.get<std::int64_t>() != 0;
    const std::string by = old.value("proposed_by", ordered_json("")).is_string() ? old.value("proposed_by", std::string()) : "";
    p.proposed_by = by.empty() ? "kavio" : by;
    p.module = module;
    p.commit = false;
    return actions::ledger::propose_action(con, clock, p);
  };
  links.approve = [](store::Db& con, const util::Clock& clock, std::int64_t id) {
    return actions::ledger::approve_action(con, clock, id, false, "owner");
  };
  return links;
}

}  // namespace kavio::consequence
