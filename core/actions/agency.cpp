/*
 * Turns a typed action into a stored proposal and, if it is still waiting afterwards, into one
 * notice. propose_and_notify fills the proposal from the settings and the caller's options, lets
 * the ledger decide its status, and then either runs it, ends silently, records it as a group
 * member or hands it to the gate. The row is committed before execution or notice. A notice sent
 * to the gate carries the reference "action:<id>", which recommendation_for_action later uses to
 * find it.
 */
#include "actions/agency.hpp"

#include <algorithm>

#include "actions/executors/calendar.hpp"

#include <chrono>
#include <cstdio>

#include "actions/grace.hpp"
#include "actions/ledger.hpp"
#include "actions/registry.hpp"
#include "actions/settings.hpp"
#include "intervene/coalesce.hpp"
#include "intervene/feedback_actions.hpp"
#include "intervene/gate.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::agency {

namespace {

std::string hh_mm(util::Instant at, const std::string& zone) {
  const auto local = util::to_local(at, zone);
  const auto since = local.wall - std::chrono::floor<std::chrono::days>(local.wall);
  const long long minutes = std::chrono::duration_cast<std::chrono::minutes>(since).count();
  char buf[48];  // room for any two long long values, not only a time of day
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", minutes / 60, minutes % 60);
  return buf;
}

// What the intervention gate is given for one waiting proposal.
struct ProposalNotice {
  std::string domain, type_;
  int proposed_level = 3;
  std::string title, body;
  std::vector<std::string> reason_codes, features_used, goal_refs;
  bool window = false;   // buttons: "Stop it" / "Do it now" instead of "Do it" / "Leave it"
  bool speak = true;
  bool aliased_push = false;
};

// The one place a proposal notice leaves for the owner: the intervention
// gate persists the recommendation before any delivery, so a notice that did
// not go out stays undelivered and its window is disarmed at settling.
std::optional<std::int64_t> deliver_proposal_notice(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                                    const Push& push, const ProposalNotice& n) {
  intervene::Candidate c;
  c.domain = n.domain;
  c.type = n.type_;
  c.level = n.proposed_level;
  c.title = n.title;
  c.body = n.body;
  c.reason_codes = n.reason_codes;
  c.features_used = n.features_used;
  c.goal_refs = n.goal_refs;
  const bool window = n.window;
  // The buttons need the recommendation id, which exists only once the gate has stored the row, so
  // they are built through a callback. It captures copies and does not depend on this frame.
  c.actions = [cfg, window](std::int64_t rec_id) {
    return window ? intervene::grace_actions(cfg, rec_id) : intervene::action_actions(cfg, rec_id);
  };
  c.speak = n.speak;
  c.aliased_push = n.aliased_push;
  return intervene::gate_and_deliver(con, cfg, clock, push, c);
}

}  // namespace

static OwningModule& owning_module_slot() {
  // A function-local static is built on first use, so an installer that runs during static
  // initialisation finds it ready.
  static OwningModule slot;
  return slot;
}

void set_owning_module(OwningModule module) { owning_module_slot() = std::move(module); }
KAVIO_SEAM("actions.agency.owning_module", owning_module_slot());

std::optional<std::string> owning_module(store::Db& con, const std::optional<std::int64_t>& case_id,
                                         const std::vector<std::string>& refs) {
  // An installed answer replaces the lookup below entirely, even when it returns none.
  if (owning_module_slot()) return owning_module_slot()(con, case_id, refs);
  std::vector<std::int64_t> cases;
  if (case_id) cases.push_back(*case_id);
  for (const auto& ref : refs) {
    for (const std::string prefix : {"responsibility:", "responsibilities:"}) {
      if (ref.rfind(prefix, 0) != 0) continue;
      const std::string digits = ref.substr(prefix.size());
      // At most 18 digits, so stoll stays in range.
      if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      cases.push_back(std::stoll(digits));
    }
  }
  std::optional<std::string> found;
  for (auto id : cases) {
    auto m = con.scalar_text("SELECT module FROM responsibilities WHERE id = ?", {id});
    // A case without a module has no say. Modules "home", none, "home" give "home"; "home" and
    // "work" give none.
    if (!m || m->empty()) continue;
    if (found && *found != *m) return std::nullopt;
    found = m;
  }
  return found;
}

std::pair<std::int64_t, std::optional<std::int64_t>> propose_and_notify(
    store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Push& push, const std::string& action_type,
    const ordered_json& params, const std::vector<std::string>& reason_codes, const std::string& title,
    const std::string& body, const NoticeOptions& o) {
  const std::optional<std::string> module = o.module ? o.module : owning_module(con, o.case_id, o.source_refs);
  const ProposalSettings set = read_proposal_settings(cfg);
  // Taken once: the stored grace_until and the time named in the notice come from the same
  // instant.
  const auto window_end = clock.now() + std::chrono::minutes(set.grace_minutes);

  ledger::Proposal p;
  p.action_type = action_type;
  p.params = params;
  p.reason_codes = reason_codes;
  // Only the stored proposal gets the group marker; the notice and the group member keep the
  // caller's reason codes.
  if (o.coalesce_group) p.reason_codes.push_back(intervene::coalesce::group_marker(o.domain, o.type_));
  p.features_used = o.features_used;
  p.goal_refs = o.goal_refs;
  p.source_refs = o.source_refs;
  p.tainted = o.tainted;
  p.proposed_by = o.proposed_by;
  p.grace_until = util::iso_utc(window_end);
  p.grace_granted_scopes = set.grace_scopes;
  p.taint_auto_scopes = set.taint_auto_scopes;
  p.module = module;
  p.module_auto_threshold = set.module_auto_threshold;
  // With a callback the row stays uncommitted until the commit after it, so the action and what
  // the callback writes are stored together or not at all.
  p.commit = !o.before_commit;
  // A Google calendar proposal that cannot land is refused in code, with
  // the owner's sentence as its receipt.
  const std::string normalized = registry::normalize_action_type(action_type);
  if (normalized.rfind("calendar.", 0) == 0)
    if (auto line = executors::calendar::google_proposal_block(cfg, &con, normalized, params)) {
      p.reason_codes.push_back(executors::calendar::GOOGLE_UNRESOLVABLE);
      p.reason_codes.push_back(*line);
      p.disposition = "forbidden";
    }
  // A disposition set above wins: a forbidden calendar proposal does not become one that waits for
  // a tap.
  if (o.confirm_first && !p.disposition) {
    p.disposition = "notify_confirm";
    if (std::find(p.reason_codes.begin(), p.reason_codes.end(), *o.confirm_first) == p.reason_codes.end())
      p.reason_codes.push_back(*o.confirm_first);
  }
  const std::int64_t id = ledger::propose_action(con, clock, p);
  if (o.before_commit) {
    o.before_commit(id);
    con.commit();
  }

  // Read back because the ledger decides the status; a row that is not found counts as not waiting
  // and ends without a notice.
  const auto row = ledger::get_action(con, id);
  const std::string status = row ? (*row)["status"].get<std::string>() : "";
  if (status != "proposed") {
    // An approved code.change is not run here.
    if (status == "approved" && registry::normalize_action_type(action_type) != "code.change") {
      // The proposal is already committed, so the rollback in the handler discards only what the
      // failed execution left open.
      try {
        ledger::execute_action(con, cfg, clock, id);
      } catch (const std::exception&) {
        // The row holds the failure; the proposer is not told.
        if (con.in_transaction()) con.rollback();
      }
    }
    return {id, std::nullopt};
  }
  ProposalNotice n;
  n.domain = o.domain;
  n.type_ = o.type_;
  n.proposed_level = o.proposed_level;
  n.title = title;
  n.body = body;
  // not_before is set when the row has a running window. stop_buttons alone changes the buttons
  // but adds no time to the body.
  const bool armed = !(*row)["not_before"].is_null();
  n.window = armed || o.stop_buttons;
  if (armed) n.body += "\n\nHappens at " + hh_mm(window_end, util::configured_zone(cfg)) + " unless you stop it.";
  if (o.coalesce_group) {
    // A member returns before the gate is called and carries its action id in its own field
    // instead of in goal_refs.
    intervene::coalesce::Member m;
    m.domain = o.domain;
    m.type = o.type_;
    m.body = n.body;
    m.reason_codes = reason_codes;
    m.action_id = id;
    m.features_used = o.features_used;
    m.goal_refs = o.goal_refs;
    return {id, intervene::coalesce::note_member(con, clock, m)};
  }
  n.reason_codes = reason_codes;
  n.features_used = o.features_used;
  n.goal_refs = o.goal_refs;
  n.goal_refs.push_back("action:" + std::to_string(id));
  n.speak = o.speak;
  n.aliased_push = o.aliased_push;
  return {id, deliver_proposal_notice(con, cfg, clock, push, n)};
}

std::optional<RecommendationRef> recommendation_for_action(store::Db& con, std::int64_t action_id) {
  if (!con.has_table("recommendations")) return std::nullopt;
  // The quotes make the match exact: "action:12" with both quotes is not found inside
  // "action:123".
  const std::string needle = "\"action:" + std::to_string(action_id) + "\"";
  auto row = con.query_one("SELECT id, delivered FROM recommendations WHERE instr(goal_refs, ?) > 0 ORDER BY id DESC LIMIT 1",
                           {needle});
  if (!row) return std::nullopt;
  return RecommendationRef{row->get_int("id"), row->opt_int("delivered").value_or(0) == 1};
}

std::optional<std::int64_t> recommendation_id_for_action(store::Db& con, std::int64_t action_id) {
  auto ref = recommendation_for_action(con, action_id);
  if (!ref) return std::nullopt;
  return ref->id;
}

}  // namespace kavio::actions::agency
