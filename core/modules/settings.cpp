/*
 * Builds the JSON that the settings page shows for each work area and carries out one owner change
 * at a time. snapshot() only reads: it joins the catalogue, scope's sources and receipts, the
 * action rules and the stored thresholds. apply() checks a payload and hands it to scope, to the
 * action policy or to set_module_threshold(). The action policy is reached through one
 * process-wide ActionRules slot, so set_action_rules() has to run before action rules can be
 * listed or changed. Thresholds and error rates are kept as text in the key-value store, under a
 * prefix followed by the module id.
 */
#include "modules/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "intake/sources.hpp"
#include "modules/catalog.hpp"
#include "modules/scope.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/seams.hpp"

namespace kavio::modules::settings {

using nlohmann::ordered_json;
using util::ValueError;

// The order here is the order in which snapshot() sends the modes.
const std::vector<ModeLabel>& MODES() {
  static const std::vector<ModeLabel> m = {{"shared", "As everywhere"},
                                           {"auto", "Automatic"},
                                           {"notify_grace", "With a window to stop it"},
                                           {"notify_confirm", "Asks first"},
                                           {"conversation_confirm", "Talks it through first"},
                                           {"forbidden", "Never"}};
  return m;
}

// An unknown mode comes back unchanged, so a receipt naming one still gets readable text.
std::string mode_label(const std::string& mode) {
  for (const auto& m : MODES())
    if (mode == m.mode) return m.label;
  return mode;
}

// Tries the fixed table first, then the message channels, then builds words from the type itself,
// so an unlisted type still gets a label.
std::string action_label(const std::string& t) {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"calendar.create", "Add to the calendar"},     {"calendar.update", "Change a calendar entry"},
      {"calendar.cancel", "Cancel a calendar entry"}, {"calendar.provision", "Create a calendar"},
      {"email.send", "Send an email"},                {"email.unsubscribe", "Unsubscribe from a mailing"},
      {"memory.note", "Remember a note"},             {"promise.archive", "Put away a finished commitment"},
      {"code.change", "Change Kavio's own code"},     {"mcp.call", "Use a connected service"}};
  for (const auto& [k, v] : labels)
    if (k == t) return v;
  // The search stops at the first dot and the whole rest must be ".send". A type such as
  // "a.b.send" therefore skips the channel lookup and gets the plain wording below, as does a
  // channel that by_id() does not know.
  const auto dot = t.find('.');
  if (dot != std::string::npos && t.substr(dot) == ".send") {
    if (const auto* s = intake::sources::by_id(t.substr(0, dot))) return "Send a " + s->label + " message";
  }
  std::string out = t;
  std::replace(out.begin(), out.end(), '.', ' ');
  out = privacy::to_lower(out);
  return privacy::upper_first(out);
}

// The order is what the page receives as allowed_modes. The extra mode goes in at index 1, right
// after "shared", so calendar.create gives shared, auto, notify_confirm, conversation_confirm,
// forbidden, while email.send keeps just the four base modes.
std::vector<std::string> permission_modes(const std::string& t) {
  std::vector<std::string> m = {"shared", "notify_confirm", "conversation_confirm", "forbidden"};
  if (t == "calendar.create" || t == "calendar.update" || t == "memory.note" || t == "promise.archive")
    m.insert(m.begin() + 1, "auto");
  else if (t == "calendar.cancel" || t == "email.unsubscribe")
    m.insert(m.begin() + 1, "notify_grace");
  return m;
}

namespace {

// A function-local static is built on the first call, so it can be used whatever the
// initialisation order of other source files. Nothing here locks it: install the rules before
// other threads read them.
ActionRules& rules_slot() {
  static ActionRules rules;
  return rules;
}

}  // namespace

void set_action_rules(ActionRules rules) { rules_slot() = std::move(rules); }
KAVIO_SEAM("modules.settings.action_rules.types", rules_slot().types);
KAVIO_SEAM("modules.settings.action_rules.list", rules_slot().list);
KAVIO_SEAM("modules.settings.action_rules.outcome", rules_slot().outcome);
KAVIO_SEAM("modules.settings.action_rules.set_shared", rules_slot().set_shared);
KAVIO_SEAM("modules.settings.action_rules.set_module", rules_slot().set_module);

// With nothing installed the list is empty, so registered() is false for any type and apply()
// refuses a shared_policy change with its ordinary message.
std::vector<std::string> registered_action_types() {
  return rules_slot().types ? rules_slot().types() : std::vector<std::string>{};
}

double default_threshold(const ordered_json& cfg) {
  if (cfg.is_object()) {
    auto a = cfg.find("actions");
    if (a != cfg.end() && a->is_object()) {
      auto t = a->find("module_auto_threshold");
      if (t != a->end() && t->is_number()) return t->get<double>();
    }
  }
  return DEFAULT_MODULE_AUTO_THRESHOLD;
}

namespace {
// Reads a stored number strictly. std::stod stops quietly at trailing text, so "0.2x" uses 3 of 4
// characters and is rejected by the length check. It also accepts "inf" and "nan", which
// isfinite() rejects. Empty or out-of-range text throws, and that too ends as no value.
std::optional<double> stored_share(store::Db& con, const std::string& key) {
  auto v = store::kv_get(con, key);
  if (!v) return std::nullopt;
  try {
    std::size_t used = 0;
    const double d = std::stod(*v, &used);
    if (used == v->size() && std::isfinite(d)) return d;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}
}  // namespace

// The module's stored value wins, then the caller's fallback, then 0.1. snapshot() passes the
// configured default as the fallback.
double module_threshold(store::Db& con, const std::string& module, std::optional<double> fallback) {
  if (auto v = stored_share(con, MODULE_THRESHOLD_KEY + module)) return *v;
  return fallback.value_or(DEFAULT_MODULE_AUTO_THRESHOLD);
}

std::optional<double> module_error_rate(store::Db& con, const std::string& module) {
  return stored_share(con, MODULE_ERROR_RATE_KEY + module);
}

// The range check comes before the first write, so a refused value leaves the store and the
// receipts as they were. Both bounds, 0 and 1, are accepted.
void set_module_threshold(store::Db& con, const util::Clock& clock, const std::string& module, const ordered_json& value) {
  if (value.is_null()) {
    // Deleting the key, rather than storing the default, lets the module follow later changes of
    // the configured default.
    store::kv_delete(con, MODULE_THRESHOLD_KEY + module);
    scope::record(con, clock, module, "threshold_set", "threshold", "owner_cleared", ordered_json::object());
  } else {
    if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1)
      throw ValueError("The threshold is a share between 0 and 1");
    const double share = value.get<double>();
    store::kv_set(con, MODULE_THRESHOLD_KEY + module, util::float_repr(share));
    ordered_json detail = ordered_json::object();
    // receipt_text() reads this key back to show the percentage.
    detail["threshold"] = value;
    scope::record(con, clock, module, "threshold_set", "threshold", "owner_set", detail);
  }
  // record() leaves the commit to its caller, so without this line the receipt would stay
  // uncommitted.
  con.commit();
}

namespace {

// Rounds to tenths of a percent and drops a zero decimal: 0.1 gives "10%", 0.125 gives "12.5%",
// and 0.0625 becomes 62.5 tenths, rounds to 62 and gives "6.2%".
std::string percent(double share) {
  const double tenths = std::nearbyint(share * 1000.0) / 10.0;   // halves to even
  char buf[64];
  if (tenths == std::floor(tenths)) std::snprintf(buf, sizeof buf, "%.0f%%", tenths);
  else std::snprintf(buf, sizeof buf, "%.1f%%", tenths);
  return buf;
}

}  // namespace

// Picks the sentence by kind, then refines it by reason. A kind without a sentence of its own
// falls through to the reason code with underscores turned into spaces.
std::string receipt_text(const std::string& kind, const std::string& reason, const std::string& subject,
                         std::int64_t count, const ordered_json& detail) {
  if (kind == "source_skipped")
    return scope::label(subject) + " not read: no work area has it on" +
           (count > 1 ? " (" + std::to_string(count) + " times)" : std::string()) + ".";
  if (kind == "source_switched")
    return scope::label(subject) + (reason == "owner_switched_on" ? " turned on here." : " turned off here.");
  if (kind == "policy_set") {
    if (reason == "owner_cleared") return action_label(subject) + ": back to the rule used everywhere.";
    // The prefix is 10 characters long, so "owner_set_notify_confirm" leaves "notify_confirm" and
    // the text ends in "set to asks first." A reason without the prefix is taken as the mode
    // itself.
    const std::string mode = reason.rfind("owner_set_", 0) == 0 ? reason.substr(10) : reason;
    return action_label(subject) + ": set to " + privacy::to_lower(mode_label(mode)) + ".";
  }
  if (kind == "policy_override") return action_label(subject) + ": this work area's own rule applied.";
  if (kind == "auto_withheld")
    return action_label(subject) + (reason == "module_routing_unmeasured" ? ": asked first, filing here not yet checked."
                                                                           : ": asked first, too much filed wrongly here.");
  if (kind == "threshold_set") {
    auto t = detail.is_object() ? detail.find("threshold") : detail.end();
    // is_object() is tested before t is used, since for other JSON types t is just a placeholder.
    if (reason == "owner_cleared" || !detail.is_object() || t == detail.end() || !t->is_number())
      return "Threshold back to the default.";
    return "Threshold set to " + percent(t->get<double>()) + ".";
  }
  std::string out = reason;
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

ordered_json snapshot(store::Db& con, const ordered_json& cfg, bool effective) {
  const double def = default_threshold(cfg);
  // The set removes duplicates between the gated and the known sources and gives each block the
  // same sorted order.
  std::set<std::string> names(scope::GATED_SOURCES().begin(), scope::GATED_SOURCES().end());
  for (auto& s : scope::known_sources(con)) names.insert(s);
  // Worked out once, because it depends on the source alone: "read" can be true in a block whose
  // own "on" is false, when another module reads that source.
  std::set<std::string> read;
  for (const auto& s : names)
    if (!scope::modules_for_source(con, s).empty()) read.insert(s);

  ordered_json blocks = ordered_json::array();
  for (const auto& m : catalog(con)) {
    ordered_json b = ordered_json::object();
    b["id"] = m.id;
    b["label"] = m.label;
    b["enabled"] = m.enabled;
    b["color"] = m.color;
    ordered_json srcs = ordered_json::array();
    for (const auto& s : names) {
      ordered_json e = ordered_json::object();
      e["source"] = s;
      e["label"] = scope::label(s);
      e["on"] = scope::is_on(con, m.id, s);
      e["read"] = read.count(s) > 0;
      srcs.push_back(std::move(e));
    }
    b["sources"] = std::move(srcs);
    ordered_json acts = ordered_json::array();
    const auto& rules = rules_slot();
    // Without an installed list function this loops over an empty vector, and "actions" stays an
    // empty array.
    for (const auto& item : rules.list ? rules.list(con, m.id, def) : std::vector<ActionRule>{}) {
      ordered_json e = ordered_json::object();
      e["action_type"] = item.action_type;
      e["label"] = action_label(item.action_type);
      e["mode"] = item.mode;
      e["mode_label"] = mode_label(item.mode);
      e["shared_mode"] = item.shared_mode;
      e["origin"] = item.origin;
      // A missing gate is sent as null, so the key is present for each action.
      e["auto_gate"] = item.auto_gate ? ordered_json(*item.auto_gate) : ordered_json();
      e["allowed_modes"] = permission_modes(item.action_type);
      if (effective && rules.outcome) {
        // What happens here to the owner's own request and to a proposal
        // drawn from a message.
        auto outcome = [&](const char* by, bool tainted) {
          // The last argument is the configured default, not this module's own threshold.
          auto [mode, reasons] = rules.outcome(con, cfg, m.id, item.action_type, by, tainted, def);
          return ordered_json{{"mode", mode}, {"reasons", reasons}};
        };
        e["requested"] = outcome("user", false);
        e["source"] = outcome("kavio", true);
      }
      acts.push_back(std::move(e));
    }
    b["actions"] = std::move(acts);
    ordered_json rs = ordered_json::array();
    for (const auto& r : scope::receipts(con, m.id, 6)) {
      ordered_json e = ordered_json::object();
      e["kind"] = r.kind;
      e["reason_code"] = r.reason_code;
      e["subject"] = r.subject;
      e["at"] = r.updated_at;
      e["count"] = r.count;
      e["action_id"] = r.action_id ? ordered_json(*r.action_id) : ordered_json();
      e["text"] = receipt_text(r.kind, r.reason_code, r.subject, r.count, r.detail());
      rs.push_back(std::move(e));
    }
    b["receipts"] = std::move(rs);
    b["threshold"] = module_threshold(con, m.id, def);
    // Lets the page tell an owner's value from a default that happens to be the same number.
    b["threshold_set"] = store::kv_get(con, MODULE_THRESHOLD_KEY + m.id).has_value();
    const auto rate = module_error_rate(con, m.id);
    b["error_rate"] = rate ? ordered_json(*rate) : ordered_json();
    blocks.push_back(std::move(b));
  }
  ordered_json modes = ordered_json::array();
  for (const auto& m : MODES()) modes.push_back(ordered_json{{"mode", m.mode}, {"label", m.label}});
  ordered_json out = ordered_json::object();
  out["modules"] = std::move(blocks);
  out["modes"] = std::move(modes);
  out["default_threshold"] = def;
  return out;
}

namespace {

bool registered(const std::string& t) {
  const auto& r = registered_action_types();
  return std::find(r.begin(), r.end(), t) != r.end();
}

// Lets apply() name a non-string mode in its error: a missing one becomes "null", which matches no
// mode.
std::string text_or_dump(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Each branch ends in one call that makes the change, and the checks before it throw ValueError.
// The shared rule comes first because it needs no module; the other operations need a known one.
void apply(store::Db& con, const util::Clock& clock, const ordered_json& payload) {
  if (!payload.is_object()) throw ValueError("Expected one change");
  // Declared outside the lambda because field() returns a reference to it for a missing key.
  const ordered_json none;
  auto field = [&](const char* k) -> const ordered_json& {
    auto it = payload.find(k);
    return it == payload.end() ? none : *it;
  };
  const std::string operation = field("operation").is_string() ? field("operation").get<std::string>() : "";
  if (operation == "shared_policy") {
    const ordered_json& t = field("action_type");
    const ordered_json& mode = field("mode");
    bool ok = t.is_string() && registered(t.get<std::string>()) && mode.is_string();
    if (ok) {
      const auto modes = permission_modes(t.get<std::string>());
      const std::string md = mode.get<std::string>();
      // The rule used everywhere cannot defer to itself, so "shared" is excluded, and so is
      // "conversation_confirm". For email.send that leaves notify_confirm and forbidden.
      ok = std::find(modes.begin(), modes.end(), md) != modes.end() && md != "shared" && md != "conversation_confirm";
    }
    if (!ok) throw ValueError("Choose a rule available for this action");
    // A logic_error rather than a ValueError: this is a fault in program setup, not in the owner's
    // input.
    if (!rules_slot().set_shared) throw std::logic_error("no action policy installed");
    rules_slot().set_shared(con, clock, t.get<std::string>(), mode.get<std::string>());
    return;
  }
  const ordered_json& module = field("module");
  if (!module.is_string() || !exists(con, module.get<std::string>())) throw ValueError("Choose a recognised work area");
  const std::string m = module.get<std::string>();
  if (operation == "source") {
    scope::set_source(con, clock, module, field("source"), field("enabled"));
    return;
  }
  if (operation == "policy") {
    const ordered_json& t = field("action_type");
    if (!t.is_string()) throw ValueError("Choose an action");
    const std::string mode = text_or_dump(field("mode"));
    static const std::set<std::string> policy_modes = {"auto", "notify_grace", "notify_confirm", "conversation_confirm",
                                                       "forbidden"};
    // "shared" is accepted apart from the set because set_module takes it as clearing the module's
    // own rule.
    if (mode != "shared" && !policy_modes.count(mode)) throw ValueError("invalid action policy mode: " + mode);
    if (!rules_slot().set_module) throw std::logic_error("no action policy installed");
    rules_slot().set_module(con, clock, m, t.get<std::string>(), mode);
    return;
  }
  if (operation == "threshold") {
    // A payload without "value" arrives here as null, which clears the threshold.
    set_module_threshold(con, clock, m, field("value"));
    return;
  }
  throw ValueError("Unknown change");
}

}  // namespace kavio::modules::settings
