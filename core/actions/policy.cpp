/*
 * Decides in which mode a proposed action may go ahead, and stores the settings that decision
 * reads. disposition starts from the shared mode of the action's scope, lets a module's own mode
 * replace it, then applies the owner's consent, the taint rules and the module's error-rate gate
 * in that order, noting reason codes on the way. All state is in the database, as policy rows and
 * key-value entries, and is read afresh at each call. The setters commit the connection they are
 * given. Code changes have a second check before they run, made of a canary, a daily budget and a
 * cooldown.
 */
#include "actions/policy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "actions/registry.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::policy {

namespace {

// Trims, lowers ASCII letters and turns "_" into ".", so " Code_Merge " becomes "code.merge";
// blank text gives "". configured_mode looks up a type's scope as it stands, so a registered scope
// must already have this form for its row to be found.
std::string normalize_scope(const std::string& scope) {
  std::string s = scope;
  const auto b = s.find_first_not_of(" \t\r\n");
  s = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '.';
  }
  return s;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A number from 0 to 1: bare, as JSON text, or the error_rate (else rate)
// member of a JSON object. Booleans never read.
std::optional<double> fraction(const ordered_json& v) {
  const ordered_json* x = &v;
  ordered_json parsed;
  if (v.is_string()) {
    // Parses without exceptions. The text 0.02 and the text {"error_rate": 0.02} both give 0.02.
    parsed = ordered_json::parse(v.get<std::string>(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    x = &parsed;
  }
  if (x->is_object()) {
    // rate is read only when error_rate is missing; an error_rate that is present but unusable
    // gives none.
    auto it = x->find("error_rate");
    if (it == x->end()) it = x->find("rate");
    if (it == x->end()) return std::nullopt;
    x = &*it;
  }
  if (!x->is_number() || x->is_boolean()) return std::nullopt;
  const double d = x->get<double>();
  // Out of range means no value, not a clamped one: a 5 meant as a percentage is not read as 1 or
  // 0.05.
  if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
  return d;
}

// An unreadable value counts as a missing one. For the error rate that means "unmeasured", which
// closes the gate; for the threshold it means the next fallback.
std::optional<double> stored_fraction(store::Db& con, const std::string& key) {
  auto v = store::kv_get(con, key);
  if (!v) return std::nullopt;
  return fraction(ordered_json(*v));
}

void require_module(store::Db& con, const std::string& module) {
  if (!con.scalar_int("SELECT 1 FROM advocate_modules WHERE id = ?", {module}))
    throw util::ValueError("Choose a recognised module");
}

// Records one change of a module's settings. It does not commit; callers do that once both the
// change and its receipt are written.
void receipt(store::Db& con, const util::Clock& clock, const std::string& module, const std::string& kind,
             const std::string& subject, const std::string& reason_code, const ordered_json& detail) {
  const std::string now = util::iso_utc(clock.now());
  con.exec("INSERT INTO module_receipts (created_at, updated_at, module, kind, subject, reason_code, detail, count)"
           " VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, 1)",
           {now, module, kind, subject, reason_code, util::canonical_json(detail)});
}

}  // namespace

const std::vector<std::string>& VALID_MODES() {
  static const std::vector<std::string> m = {"auto", "notify_grace", "notify_confirm", "conversation_confirm",
                                             "forbidden"};
  return m;
}

// The modes that run without a tap. disposition spells out the same two where it applies the
// module gate, so a change here has to be made there too.
const std::vector<std::string>& UNTAPPED_MODES() {
  static const std::vector<std::string> m = {"auto", "notify_grace"};
  return m;
}

bool valid_mode(const std::string& mode) { return contains(VALID_MODES(), mode); }

bool agency_enabled(store::Db& con) {
  // On unless the stored text is "0": a missing key means on, and so does any other text.
  auto v = store::kv_get(con, AGENCY_ENABLED_KEY);
  return !v || *v != "0";
}

void set_agency_enabled(store::Db& con, bool enabled) {
  store::kv_set(con, AGENCY_ENABLED_KEY, enabled ? "1" : "0");
  con.commit();
}

void set_policy(store::Db& con, const util::Clock& clock, const std::string& scope, const std::string& mode,
                const std::string& reason) {
  // Both checks come before the write, so a refused call leaves the table as it was. The merge
  // check looks at the normalized scope, so "Code_Merge" is caught as well.
  if (!valid_mode(mode)) throw util::ValueError("invalid action policy mode: " + mode);
  // Its disposition is fixed; a stored mode would only misstate it.
  if (normalize_scope(scope) == "code.merge" && mode != "conversation_confirm" && mode != "forbidden")
    throw util::ValueError("a merge of Kavio's own code always waits for your tap");
  con.exec("INSERT INTO action_policies (scope, mode, reason, updated_at) VALUES (?, ?, ?, ?)"
           " ON CONFLICT(scope) DO UPDATE SET mode = excluded.mode, reason = excluded.reason,"
           " updated_at = excluded.updated_at",
           {normalize_scope(scope), mode, reason, util::iso_utc(clock.now())});
  con.commit();
}

// The stored mode, else the type's default. This is the setting and not the verdict, which
// disposition may still change.
std::string configured_mode(store::Db& con, const std::string& action_type) {
  const auto& type = registry::type_for(action_type);
  if (auto m = con.scalar_text("SELECT mode FROM action_policies WHERE scope = ?", {type.scope})) return *m;
  return type.default_policy;
}

std::vector<PolicyEntry> list_policies(store::Db& con) {
  std::vector<PolicyEntry> out;
  // Goes through the registered types, not the stored rows, so a type without a row appears with
  // its default, and types that share a scope show the same row.
  for (const auto& t : registry::ACTION_TYPES()) {
    PolicyEntry e{t.scope, t.default_policy, "(default)", "", t.name};
    if (auto row = con.query_one("SELECT mode, reason, updated_at FROM action_policies WHERE scope = ?", {t.scope})) {
      e.mode = row->get_text("mode");
      e.reason = row->get_text("reason");
      e.updated_at = row->get_text("updated_at");
    }
    out.push_back(std::move(e));
  }
  return out;
}

// None means there is no usable measurement, which is not the same as a rate of 0.
std::optional<double> module_error_rate(store::Db& con, const std::string& module) {
  return stored_fraction(con, MODULE_ERROR_RATE_KEY + module);
}

double module_threshold(store::Db& con, const std::string& module, std::optional<double> fallback) {
  // The owner's stored value wins, then the caller's fallback if it is a share from 0 to 1, then
  // the built-in default.
  if (auto v = stored_fraction(con, MODULE_THRESHOLD_KEY + module)) return *v;
  if (fallback && std::isfinite(*fallback) && *fallback >= 0 && *fallback <= 1) return *fallback;
  return DEFAULT_MODULE_AUTO_THRESHOLD;
}

// Gives the reason why a module may not act untapped, or none when it may.
std::optional<std::string> module_auto_gate(store::Db& con, const std::string& module,
                                            std::optional<double> default_threshold) {
  const auto rate = module_error_rate(con, module);
  if (!rate) return std::string(MODULE_UNMEASURED);
  // The threshold itself already closes the gate: a rate of 0.05 against 0.05 is refused, 0.04
  // passes. A threshold of 0 therefore closes it for every rate.
  if (*rate >= module_threshold(con, module, default_threshold)) return std::string(MODULE_ABOVE_THRESHOLD);
  return std::nullopt;
}

// None means the module has no mode of its own and the shared one applies. The type is normalized
// as in the setter, so both use the same key.
std::optional<std::string> module_mode(store::Db& con, const std::string& module, const std::string& action_type) {
  return con.scalar_text("SELECT mode FROM module_policy WHERE module = ? AND action_type = ?",
                         {module, registry::normalize_action_type(action_type)});
}

void set_module_policy(store::Db& con, const util::Clock& clock, const std::string& module,
                       const std::string& action_type, const std::string& mode, const std::string& reason) {
  // Module, type and mode are all checked before the first write. A code.merge row may be stored
  // here, but it has no effect, because disposition answers that type before it looks at module
  // modes.
  require_module(con, module);
  const std::string t = registry::normalize_action_type(action_type);
  if (!valid_mode(mode)) throw util::ValueError("invalid action policy mode: " + mode);
  con.exec("INSERT INTO module_policy (module, action_type, mode, reason, updated_at) VALUES (?, ?, ?, ?, ?)"
           " ON CONFLICT(module, action_type) DO UPDATE SET mode = excluded.mode, reason = excluded.reason,"
           " updated_at = excluded.updated_at",
           {module, t, mode, reason, util::iso_utc(clock.now())});
  receipt(con, clock, module, "policy_set", t, "owner_set_" + mode, ordered_json::object());
  con.commit();
}

void clear_module_policy(store::Db& con, const util::Clock& clock, const std::string& module,
                         const std::string& action_type) {
  require_module(con, module);
  const std::string t = registry::normalize_action_type(action_type);
  con.exec("DELETE FROM module_policy WHERE module = ? AND action_type = ?", {module, t});
  // Written even when there was no row to delete; it records the owner's choice, not a difference
  // in the table.
  receipt(con, clock, module, "policy_set", t, "owner_cleared", ordered_json::object());
  con.commit();
}

void set_module_threshold(store::Db& con, const util::Clock& clock, const std::string& module,
                          const ordered_json& value) {
  require_module(con, module);
  // Null removes the stored threshold, so module_threshold goes back to its fallbacks.
  if (value.is_null()) {
    store::kv_delete(con, MODULE_THRESHOLD_KEY + module);
    receipt(con, clock, module, "threshold_set", "threshold", "owner_cleared", ordered_json::object());
  } else {
    if (!value.is_number() || value.is_boolean() || value.get<double>() < 0 || value.get<double>() > 1)
      throw util::ValueError("The threshold is a share between 0 and 1");
    // Stored as JSON text, the form fraction() parses back: 0.05 is kept as "0.05".
    store::kv_set(con, MODULE_THRESHOLD_KEY + module, util::compact_json(value));
    receipt(con, clock, module, "threshold_set", "threshold", "owner_set", ordered_json{{"threshold", value}});
  }
  con.commit();
}

std::vector<ModulePolicyEntry> list_module_policies(store::Db& con, const std::string& module,
                                                    std::optional<double> default_threshold) {
  std::vector<ModulePolicyEntry> out;
  // The gate depends on the module and not on the action type, so it is read at most once, and
  // only when some entry has an untapped mode.
  std::optional<std::string> gate;
  bool gate_read = false;
  for (const auto& shared : list_policies(con)) {
    ModulePolicyEntry e;
    e.scope = shared.scope;
    e.action_type = shared.action_type;
    e.shared_mode = shared.mode;
    if (auto row = con.query_one("SELECT mode, reason, updated_at FROM module_policy WHERE module = ? AND action_type = ?",
                                 {module, shared.action_type})) {
      e.mode = row->get_text("mode");
      e.origin = "module";
      e.reason = row->get_text("reason");
      e.updated_at = row->get_text("updated_at");
    } else {
      e.mode = shared.mode;
      e.origin = "shared";
      e.reason = shared.reason;
      e.updated_at = shared.updated_at;
    }
    // Entries that wait for a tap or are forbidden get no gate value, as the error rate does not
    // matter to them.
    if (contains(UNTAPPED_MODES(), e.mode)) {
      if (!gate_read) {
        gate = module_auto_gate(con, module, default_threshold);
        gate_read = true;
      }
      e.auto_gate = !gate ? "measured" : *gate == MODULE_UNMEASURED ? "unmeasured" : "above_threshold";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The order of the steps carries the meaning: later ones see the mode the earlier ones left. No
// step after the module override raises "forbidden", so a refusal stands to the end.
std::pair<std::string, std::vector<std::string>> disposition(store::Db& con, const DispositionInput& in) {
  std::string type;
  try {
    // An unknown type becomes a refusal with a reason, not an exception for the caller to handle.
    type = registry::normalize_action_type(in.action_type);
  } catch (const registry::ActionValidationError&) {
    return {"forbidden", {"unknown_action_type"}};
  }
  // Comes before the rules for single types, so the switch also stops what a tap would otherwise
  // allow.
  if (!agency_enabled(con)) return {"forbidden", {"agency_off"}};
  // No mode, grant or module brings a change into the live checkout untapped.
  if (type == "code.merge") return {"conversation_confirm", {"code_merge_requires_tap"}};
  const auto& spec = registry::type_for(type);
  std::vector<std::string> codes;
  std::string mode = configured_mode(con, type);
  std::optional<std::string> own;
  // The module's mode replaces the shared one in both directions, so a module set to auto
  // overrides even a shared "forbidden".
  if (in.module) own = module_mode(con, *in.module, type);
  if (own) {
    codes.push_back(MODULE_OVERRIDE);
    mode = *own;
  }
  if (type == "mcp.call" && mode != "forbidden")
    return {"conversation_confirm", {"reviewed_mcp_effect_requires_confirmation"}};
  // Taint cancels the consent: a request in the user's name that is tainted goes through the same
  // rules as any other proposal.
  const bool owner_request = in.proposed_by == "user" && !in.tainted;
  if (type == "code.change" && mode != "forbidden") {
    if (owner_request) {
      // During a cooldown the request does not lift the mode, and the configured one stands.
      // code_change_execution_block looks at the cooldown again before the run. Without a clock
      // the check is skipped.
      if (in.clock && code_change_cooldown_active(con, *in.clock)) {
        codes.push_back("revert_cooldown");
      } else {
        // The code is added only when the consent changes something; a mode that was already auto
        // needs no reason.
        if (mode != "auto") codes.push_back("owner_consent");
        mode = "auto";
      }
    } else if (mode == "auto") {
      codes.push_back("kavio_code_change_requires_tap");
      mode = "notify_confirm";
    }
  } else if (owner_request && spec.owner_request_auto &&
             (mode == "notify_grace" || mode == "notify_confirm" || mode == "conversation_confirm")) {
    // Asking the owner about their own request would be asking twice, so the three modes that wait
    // become auto. "forbidden" is not among them and stays.
    codes.push_back("owner_request_is_consent");
    mode = "auto";
  } else if (type == "calendar.cancel" && in.proposed_by == "kavio" && !in.tainted && mode == "notify_grace") {
    std::string ref;
    if (in.params.is_object() && in.params.contains("event_ref")) ref = registry::as_text(in.params["event_ref"]);
    // Skips leading blanks. The npos check has to come first, since compare raises when its start
    // lies beyond the text. 11 is the length of "plan_event:", so "plan_event:12" matches.
    const auto b = ref.find_first_not_of(" \t\r\n");
    if (b != std::string::npos && ref.compare(b, 11, "plan_event:") == 0) {
      codes.push_back("own_plan_entry");
      mode = "auto";
    }
  }
  // A grant may name either the scope or the action type.
  const bool instant_grant = contains(in.taint_auto_scopes, spec.scope) || contains(in.taint_auto_scopes, type);
  // Tainted input loses auto unless the owner granted it, and for code.change no grant helps. What
  // is lowered to notify_confirm here no longer meets the grace check below.
  if (in.tainted && mode == "auto") {
    if (type != "code.change" && instant_grant) {
      codes.push_back("owner_granted_instant");
    } else {
      codes.push_back("taint_requires_confirmation");
      mode = "notify_confirm";
    }
  }
  if (in.tainted && mode == "notify_grace") {
    if (contains(in.grace_granted_scopes, spec.scope) || contains(in.grace_granted_scopes, type)) {
      codes.push_back("owner_granted_grace");
    } else {
      codes.push_back("taint_requires_grace_grant");
      mode = "notify_confirm";
    }
  }
  bool granted = false;
  // An explicit grant for notes also frees them from the module gate below, tainted or not.
  if (type == "memory.note" && mode == "auto" && contains(in.taint_auto_scopes, "memory.note")) {
    codes.push_back("owner_granted_internal_memory");
    granted = true;
  }
  // The same exemption for the calendar, except where the module has a mode of its own: the
  // module's error rate then still counts.
  if ((type == "calendar.create" || type == "calendar.update") && mode == "auto" &&
      contains(in.taint_auto_scopes, type) && (!in.module || !own)) {
    codes.push_back("owner_granted_calendar_category");
    granted = true;
  }
  // The last step that can lower the mode. A module with a rate of 0.2 and a threshold of 0.1
  // falls from auto to notify_confirm; the owner's own requests and granted types are not
  // measured.
  if (in.module && (mode == "auto" || mode == "notify_grace") && !granted && !owner_request) {
    if (auto gate = module_auto_gate(con, *in.module, in.module_auto_threshold)) {
      codes.push_back(*gate);
      mode = "notify_confirm";
    }
  }
  if (mode == "forbidden") codes.push_back("policy_forbidden");
  return {mode, codes};
}

// A missing or unreadable end time counts as no cooldown. The end itself is already outside it.
bool code_change_cooldown_active(store::Db& con, const util::Clock& clock) {
  auto v = store::kv_get(con, CODE_COOLDOWN_KEY);
  if (!v) return false;
  auto until = util::parse_iso_instant(*v, false);
  return until && clock.now() < *until;
}

std::string start_code_change_cooldown(store::Db& con, const util::Clock& clock, const CodeChangeSettings& set) {
  const double hours = set.cooldown_hours;
  // Fractions of an hour count: 1.5 gives 5400 seconds. A new cooldown replaces a running one,
  // even if it ends sooner.
  const auto until = clock.now() + std::chrono::duration_cast<util::Instant::duration>(std::chrono::duration<double, std::ratio<3600>>(hours));
  const std::string text = util::iso_utc(until);
  store::kv_set(con, CODE_COOLDOWN_KEY, text);
  con.commit();
  return text;
}

long long code_change_budget_used(store::Db& con, const std::string& zone, const util::Clock& clock,
                                  std::optional<long long> exclude_id) {
  // The budget's day is the calendar day in the given zone, turned back into UTC bounds for the
  // query.
  const auto local = util::to_local(clock.now(), zone);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(local.wall)};
  const auto [start, end] = util::local_day_bounds(date, zone);
  // Runs in progress and failed ones use up budget too, by their execution time or, lacking that,
  // their last update. The range includes the start and excludes the end, so a run at midnight
  // counts for one day only. Without exclude_id the parameter is NULL and no row is left out.
  return con
      .scalar_int(
          "SELECT COUNT(*) FROM action_outbox WHERE action_type = 'code.change'"
          " AND status IN ('executing', 'executed', 'failed') AND (?1 IS NULL OR id <> ?1)"
          " AND COALESCE(executed_at, updated_at) >= ?2 AND COALESCE(executed_at, updated_at) < ?3",
          {exclude_id, util::iso_utc(start), util::iso_utc(end)})
      .value_or(0);
}

std::optional<ordered_json> read_canary(store::Db& con) {
  auto v = store::kv_get(con, CODE_CANARY_KEY);
  if (!v) return std::nullopt;
  auto parsed = ordered_json::parse(*v, nullptr, false);
  // Only a JSON object counts as armed, though an empty one does too; arm_canary must therefore be
  // given an object.
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

void arm_canary(store::Db& con, const ordered_json& data) {
  store::kv_set(con, CODE_CANARY_KEY, util::readable_json(data));
  con.commit();
}

void clear_canary(store::Db& con) {
  store::kv_delete(con, CODE_CANARY_KEY);
  con.commit();
}

// Gives the first reason against running now, or none. The canary and the budget also stop changes
// the owner has tapped; the cooldown stops only untapped ones.
std::optional<std::string> code_change_execution_block(store::Db& con, const CodeChangeSettings& set,
                                                       const std::string& zone, const util::Clock& clock,
                                                       const ordered_json& row) {
  if (read_canary(con)) return std::string("canary_armed: a previous change is still under observation");
  const long long budget = set.daily_budget;
  std::optional<long long> id;
  // The row may already be marked as executing when this is asked, so its id is left out and it
  // does not count against itself.
  if (row.is_object() && row.contains("id") && row["id"].is_number_integer()) id = row["id"].get<long long>();
  const long long used = code_change_budget_used(con, zone, clock, id);
  // With a budget of 3, two earlier runs let this one pass and three stop it; a budget of 0 stops
  // every run.
  if (used >= budget)
    return "daily_budget_exhausted: " + std::to_string(used) + " of " + std::to_string(budget) + " runs used today";
  // Only an integer 0 marks a run as untapped; a row without the field is treated as tapped.
  const bool untapped = row.is_object() && row.contains("requires_confirmation") &&
                        row["requires_confirmation"].is_number_integer() && row["requires_confirmation"].get<long long>() == 0;
  if (untapped && code_change_cooldown_active(con, clock))
    return std::string("revert_cooldown_active: a recent auto-revert paused auto runs");
  return std::nullopt;
}

}  // namespace kavio::actions::policy
