#include "routes/settings.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "actions/executors/calendar_google.hpp"
#include "agenda/event_roles.hpp"
#include "config/config.hpp"
#include "connectors/browser/history_mirror.hpp"
#include "deliver/channels.hpp"
#include "engagement/engagement.hpp"
#include "intake/processing_window.hpp"
#include "llm/caretaker.hpp"
#include "llm/cli_runtime.hpp"
#include "llm/inference.hpp"
#include "llm/model_connection_settings.hpp"
#include "llm/model_setup.hpp"
#include "privacy/language_policy.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"
#include "routes/plan_calendar.hpp"
#include "work_generation/work_generation.hpp"

namespace kavio::routes::settings_routes {

using http::LeafWrite;
using nlohmann::ordered_json;
namespace mcs = llm::model_connection_settings;

namespace {

constexpr const char* UNKNOWN = "unknown key or invalid value";
constexpr const char* DEFAULTS_PREFIX = "calendars.defaults.";
constexpr const char* GOOGLE_NAMES_PREFIX = "calendars.google.names.";
constexpr const char* SOURCE_SCOPE_PREFIX = "actions.source_scope.";
constexpr std::size_t MAX_LOCAL_MODEL_CHARS = 160;
constexpr std::size_t MAX_TTS_VOICE_CHARS = 64;
// Bounds of the calendar maps, so that no request can make the owner's file
// large, slow to write or unreadable.
constexpr std::size_t MAX_CALENDAR_NAME_CHARS = 200;
constexpr std::size_t MAX_CALENDAR_VALUE_BYTES = 4096;
constexpr std::size_t MAX_CALENDAR_ENTRIES = 500;
constexpr const char* NAME_TOO_LONG = "a calendar name holds at most 200 characters";
constexpr const char* VALUE_TOO_LONG = "a mapped calendar name holds at most 4096 bytes";
constexpr const char* TOO_MANY_NAMES = "at most 500 calendars can be mapped";
constexpr const char* TOO_MANY_DEFAULTS = "at most 500 calendars can have defaults";

const ordered_json& section(const ordered_json& cfg, const std::string& name) {
  static const ordered_json empty = ordered_json::object();
  if (!cfg.is_object()) return empty;
  auto it = cfg.find(name);
  return it != cfg.end() && it->is_object() ? *it : empty;
}

// The leaf's value when it is present and not null, else the fallback.
ordered_json leaf(const ordered_json& cfg, const std::string& sec, const std::string& key, const ordered_json& fallback) {
  const ordered_json& s = section(cfg, sec);
  auto it = s.find(key);
  return it != s.end() && !it->is_null() ? *it : fallback;
}

std::string leaf_text(const ordered_json& cfg, const std::string& sec, const std::string& key) {
  const ordered_json v = leaf(cfg, sec, key, "");
  return v.is_string() ? v.get<std::string>() : "";
}

std::vector<std::string> text_list(const ordered_json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

bool zero_or_one(const ordered_json& v) { return v.is_string() && (v == "0" || v == "1"); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

void ok(Exchange& ex) { ex.json(ordered_json{{"ok", true}}); }

bool table_exists(store::Db& con, const char* name) {
  auto st = con.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, std::string(name));
  return st.step();
}

// ---- the view ----

ordered_json window_preferences(store::Db& con, const ordered_json& cfg) {
  ordered_json out = SETTING_DEFAULTS();
  for (auto it = out.begin(); it != out.end(); ++it)
    if (auto stored = store::kv_get(con, it.key())) it.value() = *stored;
  out["model.name"] = leaf(cfg, "model", "name", mcs::DEFAULT_MODEL_NAME);
  return out;
}

ordered_json inference_view(const ordered_json& cfg) {
  ordered_json out = ordered_json::object();
  out["mode"] = leaf(cfg, "inference", "mode", "hybrid");
  out["private_text_consent"] = llm::inference::consent(cfg);
  std::string model;
  try {
    const ordered_json seat = llm::inference::configured_model(cfg);
    if (seat.is_object() && seat.contains("name") && seat["name"].is_string()) model = seat["name"].get<std::string>();
  } catch (const std::exception&) {
  }
  out["model"] = model;
  out["recommended_mode"] = "cloud_trial";
  out["claude_cli_available"] = llm::cli_runtime::claude_path().has_value();
  return out;
}

// The typed connection as the model card shows it: the fields per provider,
// what is saved now, and whether a key is on file (never the key).
ordered_json model_setup_view(RouteHost& server, const ordered_json& cfg) {
  namespace ms = llm::model_setup;
  const auto runner = server.keychain_runner() ? server.keychain_runner() : platform::keychain::default_keychain_runner();
  const ordered_json& model = section(cfg, "model");
  ordered_json keys = ordered_json::object();
  for (auto it = ms::PROVIDER_FIELDS().begin(); it != ms::PROVIDER_FIELDS().end(); ++it)
    if (it.value()["key"].get<bool>()) keys[it.key()] = ms::stored_key(runner, it.key()).has_value();
  ordered_json out = ordered_json::object();
  out["providers"] = ms::PROVIDER_FIELDS();
  out["provider"] = leaf_text(cfg, "model", "provider");
  out["base_url"] = leaf_text(cfg, "model", "base_url");
  out["name"] = model.contains("name") && model["name"].is_string() ? model["name"] : ordered_json("");
  out["key_on_file"] = keys;
  out["suggested"] = mcs::MODEL_CHOICES();
  out["set_up"] = llm::inference::model_set_up(cfg);
  return out;
}

ordered_json judgement_view(const ordered_json& cfg) {
  ordered_json provider = leaf(cfg, "judgement", "provider", "single_model");
  if (provider == "local") provider = "single_model";
  return ordered_json{{"provider", provider}, {"providers", mcs::JUDGEMENT_PROVIDERS()}};
}

ordered_json calendar_write_view(const ordered_json& cfg) {
  const std::string provider = privacy::to_lower(privacy::strip(leaf_text(cfg, "calendars", "write_provider")));
  if (provider == "google") {
    const auto [account, calendar] = actions::executors::calendar_google::write_target(cfg);
    return ordered_json{{"account", account}, {"calendar_id", calendar}};
  }
  return ordered_json{{"account", ""}, {"calendar_id", ""}};
}

ordered_json calendar_defaults_view(const ordered_json& cfg) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, d] : agenda::event_roles::calendar_defaults(cfg)) {
    ordered_json entry = ordered_json::object();
    if (d.subject) entry["subject"] = *d.subject;
    if (d.claim) entry["claim"] = *d.claim;
    out[name] = entry;
  }
  return out;
}

ordered_json google_names_view(const ordered_json& cfg) {
  ordered_json out = ordered_json::object();
  const ordered_json& names = section(section(cfg, "calendars"), "google");
  auto it = names.find("names");
  if (it == names.end() || !it->is_object()) return out;
  for (auto n = it->begin(); n != it->end(); ++n)
    out[n.key()] = n->is_string() ? n->get<std::string>() : n->dump();
  return out;
}

bool device_collection(store::Db& con) {
  const auto row = accounts::read(con, "device");
  return row && row->collect;
}

// ---- the write table ----

using Row = std::function<bool(RouteHost&, Exchange&, const std::string& key, const ordered_json& body)>;

const ordered_json& value_of(const ordered_json& body) { return body["value"]; }

bool standing_duty_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (!starts_with(key, "standing_duties.")) return false;
  store::Db con = server.con();
  try {
    engagement::apply_setting(con, *server.cfg(), server.clock(), key, value_of(body));
  } catch (const util::ValueError& e) {
    con.rollback();
    ex.deny(400, e.what());
    return true;
  }
  con.commit();
  ok(ex);
  return true;
}

bool device_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "device.collect") return false;
  const ordered_json& v = value_of(body);
  if (!zero_or_one(v)) {
    ex.deny(400, "device.collect must be '0' or '1'");
    return true;
  }
  store::Db con = server.con();
  accounts::set_collect(con, "device", v == "1");
  if (v == "0") store::kv_delete(con, "device.current");
  con.commit();
  ok(ex);
  return true;
}

bool processing_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  namespace pw = intake::processing_window;
  if (key != pw::SETTINGS_KEY) return false;
  int hours = 0;
  try {
    hours = pw::validate_hours(value_of(body));
  } catch (const util::ValueError& e) {
    ex.deny(400, e.what());
    return true;
  }
  persist_cfg_override(server, ordered_json{{"processing", {{"lookback_hours", hours}}}});
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["processing"] = ordered_json{{"lookback_hours", hours}};
  ex.json(reply);
  return true;
}

bool phrases_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != privacy::CUSTOM_RULES_KEY) return false;
  store::Db con = server.con();
  std::vector<std::string> saved;
  try {
    saved = privacy::save_custom_phrases(con, value_of(body));
  } catch (const util::ValueError& e) {
    con.rollback();
    ex.deny(400, e.what());
    return true;
  }
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["custom_phrases"] = saved;
  ex.json(reply);
  return true;
}

// The scope lists are read and written back under the writers' lock: two
// toggles at once must not each write a list computed before the other.
void write_scopes(RouteHost& server, bool on, const std::optional<std::string>& scope = std::nullopt) {
  persist_cfg_change(server, [&](const ordered_json& live) {
    const ordered_json scopes = sources_scopes(section(live, "actions"), on, scope);
    std::vector<LeafWrite> leaves;
    for (auto it = scopes.begin(); it != scopes.end(); ++it) leaves.push_back({{"actions", it.key()}, it.value()});
    return leaves;
  });
}

bool sources_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "actions.sources_without_asking") return false;
  if (!zero_or_one(value_of(body))) {
    ex.deny(400, key + " must be '0' or '1'");
    return true;
  }
  write_scopes(server, value_of(body) == "1");
  ok(ex);
  return true;
}

bool source_scope_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (!starts_with(key, SOURCE_SCOPE_PREFIX)) return false;
  const std::string scope = key.substr(std::string(SOURCE_SCOPE_PREFIX).size());
  auto eligible = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), scope) != list.end();
  };
  if (!zero_or_one(value_of(body)) || !(eligible(SOURCES_AUTO_SCOPES()) || eligible(SOURCES_GRACE_SCOPES()))) {
    ex.deny(400, "Choose an eligible connected-source permission");
    return true;
  }
  write_scopes(server, value_of(body) == "1", scope);
  ok(ex);
  return true;
}

bool calendar_scopes_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "actions.calendar_without_asking") return false;
  if (!zero_or_one(value_of(body))) {
    ex.deny(400, key + " must be '0' or '1'");
    return true;
  }
  const bool on = value_of(body) == "1";
  persist_cfg_change(server, [&](const ordered_json& live) {
    const auto& own = CALENDAR_AUTO_SCOPES();
    ordered_json taint = ordered_json::array();
    for (const auto& s : text_list(leaf(live, "actions", "taint_auto_scopes", ordered_json::array())))
      if (std::find(own.begin(), own.end(), s) == own.end()) taint.push_back(s);
    if (on)
      for (const auto& s : own) taint.push_back(s);
    return std::vector<LeafWrite>{{{"actions", "taint_auto_scopes"}, taint}};
  });
  ok(ex);
  return true;
}

bool bool_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  for (const auto& [name, where] : _BOOL_CFG_KEYS()) {
    if (name != key) continue;
    if (!zero_or_one(value_of(body))) {
      ex.deny(400, key + " must be '0' or '1'");
      return true;
    }
    persist_cfg_override(server, ordered_json{{where.first, {{where.second, value_of(body) == "1"}}}});
    ok(ex);
    return true;
  }
  return false;
}

bool browsers_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "browser.browsers") return false;
  const ordered_json& v = value_of(body);
  std::set<std::string> chosen;
  bool valid = v.is_array();
  if (valid) {
    for (const auto& item : v) {
      if (!item.is_string() || !connectors::browser::known_browser(item.get<std::string>())) {
        valid = false;
        break;
      }
      chosen.insert(item.get<std::string>());
    }
  }
  if (!valid) {
    ex.deny(400, "browser.browsers must be a list of known browsers");
    return true;
  }
  const ordered_json list(std::vector<std::string>(chosen.begin(), chosen.end()));
  persist_cfg_path(server, {"browser", "browsers"}, list);
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["browsers"] = list;
  ex.json(reply);
  return true;
}

bool companion_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  const char* refusal = nullptr;
  if (key == "companion.app_url") refusal = "an app link is an https:// address, or empty";
  if (key == "companion.pair_page_url") refusal = "a pairing page is an https:// address, or empty";
  if (!refusal) return false;
  if (!_valid_companion_link(value_of(body))) {
    ex.deny(400, refusal);
    return true;
  }
  persist_cfg_override(server, ordered_json{{"companion", {{key.substr(10), value_of(body)}}}});
  ok(ex);
  return true;
}

bool topic_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "ntfy.topic") return false;
  if (!_valid_ntfy_topic(value_of(body))) {
    ex.deny(400, "a topic is 1-64 letters, digits, - or _");
    return true;
  }
  persist_cfg_override(server, ordered_json{{"ntfy", {{"topic", value_of(body)}}}});
  ok(ex);
  return true;
}

bool quiet_hours_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "quiet_hours") return false;
  const ordered_json& v = value_of(body);
  if (!v.is_array() || v.size() != 2 || !_valid_hhmm(v[0]) || !_valid_hhmm(v[1])) {
    ex.deny(400, "quiet_hours must be two 'HH:MM' times");
    return true;
  }
  persist_cfg_override(server, ordered_json{{"quiet_hours", v}});
  ok(ex);
  return true;
}

bool calendar_defaults_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (!starts_with(key, DEFAULTS_PREFIX)) return false;
  const std::string name = key.substr(std::string(DEFAULTS_PREFIX).size());
  const ordered_json& v = value_of(body);
  if (name.empty() || !v.is_object()) {
    ex.deny(400, "expected {key: 'calendars.defaults.<name>', value: {subject?, claim?}}");
    return true;
  }
  if (privacy::char_count(name) > MAX_CALENDAR_NAME_CHARS) {
    ex.deny(400, NAME_TOO_LONG);
    return true;
  }
  struct Axis {
    const char* field;
    std::vector<std::string> allowed;
    const char* refusal;
  };
  const std::vector<Axis> axes = {
      {"subject", {"owner", "child", "other", "household"},
       "subject must be one of ('owner', 'child', 'other', 'household') or blank"},
      {"claim", {"attend", "do", "notice"}, "claim must be one of ('attend', 'do', 'notice') or blank"}};
  for (const auto& a : axes) {
    auto it = v.find(a.field);
    if (it == v.end()) continue;
    const bool fine = it->is_string() && (it->get<std::string>().empty() ||
                                          std::find(a.allowed.begin(), a.allowed.end(), it->get<std::string>()) !=
                                              a.allowed.end());
    if (!fine) {
      ex.deny(400, a.refusal);
      return true;
    }
  }
  ordered_json entry;
  bool full = false;
  persist_cfg_change(server, [&](const ordered_json& live) {
    const ordered_json& current = section(section(live, "calendars"), "defaults");
    const bool known = current.contains(name);
    if (!known && current.size() >= MAX_CALENDAR_ENTRIES) {
      full = true;
      return std::vector<LeafWrite>{};
    }
    entry = known && current[name].is_object() ? current[name] : ordered_json::object();
    for (const auto& a : axes) {
      auto it = v.find(a.field);
      if (it == v.end()) continue;
      if (it->get<std::string>().empty())
        entry.erase(a.field);
      else
        entry[a.field] = *it;
    }
    return std::vector<LeafWrite>{{{"calendars", "defaults", name}, entry}};
  });
  if (full) {
    ex.deny(400, TOO_MANY_DEFAULTS);
    return true;
  }
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["defaults"] = ordered_json{{name, entry}};
  ex.json(reply);
  return true;
}

bool google_names_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (!starts_with(key, GOOGLE_NAMES_PREFIX)) return false;
  const std::string name = key.substr(std::string(GOOGLE_NAMES_PREFIX).size());
  const ordered_json& v = value_of(body);
  if (name.empty() || !v.is_string()) {
    ex.deny(400, "expected {key: 'calendars.google.names.<name>', value: a string ('' to unmap)}");
    return true;
  }
  if (privacy::char_count(name) > MAX_CALENDAR_NAME_CHARS) {
    ex.deny(400, NAME_TOO_LONG);
    return true;
  }
  const std::string trimmed = privacy::strip(v.get<std::string>());
  if (trimmed.size() > MAX_CALENDAR_VALUE_BYTES) {
    ex.deny(400, VALUE_TOO_LONG);
    return true;
  }
  ordered_json mapping;
  bool full = false;
  persist_cfg_change(server, [&](const ordered_json& live) {
    const ordered_json& google = section(section(live, "calendars"), "google");
    mapping = google.contains("names") && google["names"].is_object() ? google["names"] : ordered_json::object();
    if (trimmed.empty()) {
      mapping.erase(name);
    } else {
      if (!mapping.contains(name) && mapping.size() >= MAX_CALENDAR_ENTRIES) {
        full = true;
        return std::vector<LeafWrite>{};
      }
      mapping[name] = trimmed;
    }
    return std::vector<LeafWrite>{{{"calendars", "google", "names"}, mapping}};
  });
  if (full) {
    ex.deny(400, TOO_MANY_NAMES);
    return true;
  }
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["google_names"] = mapping;
  ex.json(reply);
  return true;
}

bool caretaker_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "caretaker.name") return false;
  const ordered_json& v = value_of(body);
  if (!v.is_string() || privacy::strip(v.get<std::string>()).empty() ||
      privacy::char_count(v.get<std::string>()) > MAX_LOCAL_MODEL_CHARS) {
    ex.deny(400, mcs::LOCAL_NAME_NEEDED);
    return true;
  }
  const std::string sent = v.get<std::string>();
  const std::string name = privacy::strip(sent);
  bool offered = false;
  for (const auto& choice : llm::caretaker::catalogue()["choices"])
    if (choice.value("model", "") == sent) offered = true;
  if (!offered) {
    // Inspected at the local engine (5 s, a bounded reply); any failure is the one refusal.
    const auto cfg = server.cfg();
    ordered_json probe = *cfg;
    probe["caretaker"] = section(*cfg, "caretaker");
    probe["caretaker"]["name"] = name;
    const std::string inspect_url = leaf_text(*cfg, "caretaker", "inspect_url");
    probe["caretaker"]["base_url"] = inspect_url.empty() ? llm::caretaker::DEFAULT_ENGINE : inspect_url;
    try {
      llm::caretaker::inspect_model(probe);
    } catch (const std::exception&) {
      ex.deny(400, mcs::LOCAL_MODEL_UNFIT);
      return true;
    }
  }
  // An empty address lets the local model's endpoint be resolved again.
  persist_cfg_paths(server, {{{"caretaker", "name"}, name}, {{"caretaker", "base_url"}, ""}});
  ex.json(ordered_json{{"ok", true}, {"restart_required", true}});
  return true;
}

bool inference_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "inference.mode") return false;
  const ordered_json consent = body.contains("consent") ? body["consent"] : ordered_json();
  const auto cfg = server.cfg();
  if (auto refusal = mcs::inference_mode_refusal(*cfg, value_of(body), consent,
                                                 [] { return llm::cli_runtime::claude_path().has_value(); })) {
    ex.deny(400, *refusal);
    return true;
  }
  const std::string mode = value_of(body).get<std::string>();
  const bool remote = mode == "cloud_trial" || mode == "claude_subscription";
  persist_cfg_path(server, {"inference"}, ordered_json{{"mode", mode}, {"private_text_consent", remote}});
  ex.json(ordered_json{{"ok", true}, {"mode", mode}});
  return true;
}

// The consent switch saves on its own; the mode is left as it is.
bool consent_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "inference.private_text_consent") return false;
  if (!zero_or_one(value_of(body))) {
    ex.deny(400, key + " must be '0' or '1'");
    return true;
  }
  const bool on = value_of(body) == "1";
  persist_cfg_path(server, {"inference", "private_text_consent"}, on);
  ex.json(ordered_json{{"ok", true}, {"private_text_consent", on}});
  return true;
}

bool judgement_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "judgement.provider") return false;
  const ordered_json& v = value_of(body);
  if (!(v == "single_model" || v == "local" || v == "cloudflare_vesk")) {
    ex.deny(400, mcs::UNKNOWN_JUDGEMENT);
    return true;
  }
  persist_cfg_path(server, {"judgement", "provider"}, v);
  ok(ex);
  return true;
}

bool writer_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "work_generation.provider") return false;
  const ordered_json& v = value_of(body);
  if (!work_generation::known_provider(v)) {
    ex.deny(400, work_generation::UNKNOWN_PROVIDER_MESSAGE);
    return true;
  }
  persist_cfg_path(server, {"work_generation", "provider"}, v);
  ex.json(ordered_json{{"ok", true}, {"provider", v}});
  return true;
}

bool connection_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "model.provider") return false;
  const ordered_json& v = value_of(body);
  if (!v.is_string() || !mcs::MODEL_PROVIDERS().contains(v.get<std::string>())) {
    ex.deny(400, mcs::UNKNOWN_PROVIDER);
    return true;
  }
  const auto cfg = server.cfg();
  if (v == "workers_ai" && mcs::workers_ai_base_url(*cfg).empty()) {
    ex.deny(400, mcs::ACCOUNT_FIRST);
    return true;
  }
  // Computed on a copy and written once: no reader pairs one provider's key
  // with another's address.
  auto [model, connections] = mcs::switched_model_section(*cfg, v.get<std::string>());
  std::vector<LeafWrite> leaves = {{{"model"}, model}};
  if (connections != section(*cfg, "model_connections")) leaves.push_back({{"model_connections"}, connections});
  persist_cfg_paths(server, leaves);
  ex.json(ordered_json{{"ok", true}, {"connection", mcs::model_connection(*server.cfg())}});
  return true;
}

bool account_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "workers_ai.account_id") return false;
  const auto cfg = server.cfg();
  const auto id = mcs::clean_account_id(*cfg, value_of(body));
  if (!id) {
    ex.deny(400, mcs::BAD_ACCOUNT_ID);
    return true;
  }
  std::vector<LeafWrite> leaves = {{{"workers_ai", "account_id"}, *id}};
  if (mcs::model_connection(*cfg) == "workers_ai") {
    ordered_json next = *cfg;
    next["workers_ai"]["account_id"] = *id;
    leaves.push_back({{"model", "base_url"}, mcs::workers_ai_base_url(next)});
  }
  persist_cfg_paths(server, leaves);
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["account_id"] = *id;
  reply["connection"] = mcs::model_connection(*server.cfg());
  ex.json(reply);
  return true;
}

bool token_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "workers_ai.token") return false;
  const auto token = mcs::clean_token(value_of(body));
  if (!token) {
    ex.deny(400, mcs::BAD_TOKEN);
    return true;
  }
  if (!mcs::store_token(server.keychain_runner(), *token)) {
    ex.deny(500, mcs::TOKEN_NOT_SAVED);
    return true;
  }
  ex.json(ordered_json{{"ok", true}, {"token_on_file", true}});
  return true;
}

bool plan_calendar_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != plan_calendar::SETTINGS_KEY) return false;
  plan_calendar::post_plan_calendar_select(server, ex, body);
  return true;
}

bool model_name_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (key != "model.name") return false;
  const ordered_json& v = value_of(body);
  if (!v.is_string() || !mcs::model_options(*server.cfg()).contains(v.get<std::string>())) {
    ex.deny(400, mcs::MODEL_NOT_OFFERED);
    return true;
  }
  persist_cfg_override(server, ordered_json{{"model", {{"name", v}}}});
  ok(ex);
  return true;
}

bool window_row(RouteHost& server, Exchange& ex, const std::string& key, const ordered_json& body) {
  if (!SETTING_DEFAULTS().contains(key)) return false;
  const ordered_json& v = value_of(body);
  bool valid = v.is_string();
  if (valid && key == "window.theme") valid = v == "auto" || v == "light" || v == "dark";
  if (valid && key == "window.auto_speak") valid = zero_or_one(v);
  if (valid && key == "window.tts_voice") valid = privacy::char_count(v.get<std::string>()) <= MAX_TTS_VOICE_CHARS;
  if (!valid) {
    ex.deny(400, UNKNOWN);
    return true;
  }
  store::Db con = server.con();
  store::kv_set(con, key, v.get<std::string>());
  con.commit();
  ok(ex);
  return true;
}

const std::vector<Row>& ROWS() {
  static const std::vector<Row> rows = {
      standing_duty_row, device_row,         processing_row, phrases_row,       sources_row,
      source_scope_row,  calendar_scopes_row, bool_row,      browsers_row,      companion_row,
      topic_row,         quiet_hours_row,     calendar_defaults_row, google_names_row, caretaker_row,
      inference_row,     consent_row,         judgement_row,       writer_row,    connection_row,    account_row,
      token_row,         plan_calendar_row,   model_name_row, window_row};
  return rows;
}

}  // namespace

const std::vector<std::string>& SETTINGS() {
  static const std::vector<std::string> keys = {"window.theme", "window.auto_speak", "window.tts_voice", "model.name"};
  return keys;
}

const ordered_json& SETTING_DEFAULTS() {
  static const ordered_json d = {{"window.theme", "auto"}, {"window.auto_speak", "0"}, {"window.tts_voice", ""}};
  return d;
}

const ordered_json& BROWSER_LABELS() {
  static const ordered_json labels = {{"safari", "Safari"}, {"chrome", "Chrome"},     {"brave", "Brave"},
                                      {"edge", "Edge"},     {"arc", "Arc"},           {"vivaldi", "Vivaldi"},
                                      {"chromium", "Chromium"}, {"opera", "Opera"}};
  return labels;
}

const std::vector<std::string>& SOURCES_AUTO_SCOPES() {
  static const std::vector<std::string> s = {"calendar.create", "calendar.update", "memory.note", "promise.archive"};
  return s;
}
const std::vector<std::string>& SOURCES_GRACE_SCOPES() {
  static const std::vector<std::string> s = {"calendar.cancel", "email.unsubscribe"};
  return s;
}
const std::vector<std::string>& CALENDAR_AUTO_SCOPES() {
  static const std::vector<std::string> s = {"calendar.create", "calendar.update"};
  return s;
}

const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& _BOOL_CFG_KEYS() {
  static const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> keys = {
      {"voice.enabled", {"voice", "enabled"}},
      {"voice.ambient_listening", {"voice", "ambient_listening"}},
      {"presence.enabled", {"presence", "enabled"}},
      {"presence.surface_learning_questions", {"presence", "surface_learning_questions"}},
      {"interventions.spontaneous", {"interventions", "spontaneous"}}};
  return keys;
}

ordered_json sources_scopes(const ordered_json& actions, bool on, const std::optional<std::string>& scope) {
  ordered_json out = ordered_json::object();
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"taint_auto_scopes", &SOURCES_AUTO_SCOPES()}, {"grace_scopes", &SOURCES_GRACE_SCOPES()}};
  for (const auto& [name, eligible] : lists) {
    std::vector<std::string> chosen;
    for (const auto& s : *eligible)
      if (!scope || *scope == s) chosen.push_back(s);
    ordered_json list = ordered_json::array();
    const auto it = actions.is_object() ? actions.find(name) : actions.end();
    for (const auto& s : text_list(it != actions.end() ? *it : ordered_json()))
      if (std::find(chosen.begin(), chosen.end(), s) == chosen.end()) list.push_back(s);
    if (on)
      for (const auto& s : chosen) list.push_back(s);
    out[name] = list;
  }
  return out;
}

bool _valid_ntfy_topic(const ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  if (privacy::valid_utf8(text) != text) return false;
  const auto cps = privacy::decode(text);
  if (cps.empty() || cps.size() > 64) return false;
  return std::all_of(cps.begin(), cps.end(),
                     [](char32_t cp) { return cp == U'-' || cp == U'_' || privacy::is_letter_or_digit(cp); });
}

bool _valid_hhmm(const ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string s = value.get<std::string>();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(s[0]) || !digit(s[1]) || !digit(s[3]) || !digit(s[4])) return false;
  return (s[0] - '0') * 10 + (s[1] - '0') <= 23 && (s[3] - '0') * 10 + (s[4] - '0') <= 59;
}

bool _valid_companion_link(const ordered_json& value) {
  if (!value.is_string()) return false;
  const std::string s = value.get<std::string>();
  if (s.empty()) return true;
  if (!starts_with(s, "https://")) return false;
  const std::string rest = s.substr(8);
  return !rest.empty() && rest.size() <= 500 &&
         std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
}

std::string browser_label(const std::string& id) {
  if (BROWSER_LABELS().contains(id)) return BROWSER_LABELS()[id].get<std::string>();
  std::string out = id;
  bool start = true;
  for (char& c : out) {
    const bool alpha = std::isalpha(static_cast<unsigned char>(c));
    if (alpha) c = start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    start = !alpha;
  }
  return out;
}

ordered_json _browsers_payload(store::Db& con, const ordered_json& cfg) {
  std::set<std::string> installed;
  try {
    // Discovery without the owner's choice: what is on this machine.
    ordered_json bare = cfg;
    if (bare.is_object() && bare.contains("browser")) bare.erase("browser");
    for (const auto& p : connectors::browser::default_profiles({}, bare))
      if (!p.history_path.empty()) installed.insert(p.browser);
  } catch (const std::exception&) {
    installed.clear();
  }
  struct Seen {
    std::int64_t visits = 0;
    ordered_json last_visit = nullptr, last_read = nullptr;
  };
  std::map<std::string, Seen> seen;
  if (table_exists(con, "browser_visits")) {
    auto st = con.prepare(
        "SELECT browser, COUNT(*) AS n, MAX(ts) AS last_visit, MAX(ingested_at) AS last_read "
        "FROM browser_visits GROUP BY browser");
    while (st.step()) {
      if (st.is_null("browser")) continue;
      Seen s;
      s.visits = st.get_int("n");
      if (!st.is_null("last_visit")) s.last_visit = st.get_text("last_visit");
      if (!st.is_null("last_read")) s.last_read = st.get_text("last_read");
      seen[st.get_text("browser")] = s;
    }
  }
  std::set<std::string> ids = installed;
  for (const auto& [id, _] : seen) ids.insert(id);
  ordered_json found = ordered_json::array();
  for (const auto& id : ids) {
    const Seen s = seen.count(id) ? seen[id] : Seen{};
    ordered_json entry = ordered_json::object();
    entry["id"] = id;
    entry["label"] = browser_label(id);
    entry["installed"] = installed.count(id) > 0;
    entry["visits"] = s.visits;
    entry["last_visit"] = s.last_visit;
    entry["last_read"] = s.last_read;
    found.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["found"] = found;
  out["selected"] = connectors::browser::chosen_browsers(cfg);
  ordered_json last_ok = nullptr;
  bool has_error = false;
  if (table_exists(con, "heartbeats")) {
    auto st = con.prepare("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'browser'");
    if (st.step()) {
      if (!st.is_null("last_ok")) last_ok = st.get_text("last_ok");
      has_error = !st.is_null("last_error") && !st.get_text("last_error").empty();
    }
  }
  out["last_ok"] = last_ok;
  out["has_error"] = has_error;
  return out;
}

void get_settings(RouteHost& server, Exchange& ex) {
  const auto live = server.cfg();
  const ordered_json& cfg = *live;
  ordered_json body = ordered_json::object();
  store::Db con = server.con();
  body["settings"] = window_preferences(con, cfg);
  const ordered_json duties = engagement::settings_fields(con, cfg, server.clock());
  body["standing_duties"] = duties["standing_duties"];
  body["companion_app_url"] = leaf_text(cfg, "companion", "app_url");
  body["companion_pair_page_url"] = leaf_text(cfg, "companion", "pair_page_url");
  body["handled_mail"] = duties["handled_mail"];
  body["quiet_sources"] = duties["quiet_sources"];
  body["duty_history"] = duties["duty_history"];
  body["model_options"] = mcs::model_options(cfg);
  body["model_provider"] = mcs::model_connection(cfg);
  body["model_providers"] = mcs::MODEL_PROVIDERS();
  body["work_generation"] = work_generation::settings_view(cfg);
  body["inference"] = inference_view(cfg);
  body["judgement"] = judgement_view(cfg);
  body["model_setup"] = model_setup_view(server, cfg);
  body["workers_ai"] = ordered_json{{"account_id", leaf_text(cfg, "workers_ai", "account_id")},
                                    {"token_on_file", mcs::token_on_file(server.keychain_runner())},
                                    {"models", mcs::WORKERS_AI_MODELS()}};
  body["kavio_calendar"] = privacy::strip(leaf_text(cfg, "calendars", "kavio_calendar"));
  body["processing"] = ordered_json{
      {"lookback_hours", leaf(cfg, "processing", "lookback_hours", intake::processing_window::DEFAULT_HOURS)}};
  body["calendar_write"] = calendar_write_view(cfg);
  body["quiet_hours"] = cfg.contains("quiet_hours") && cfg["quiet_hours"].is_array()
                            ? cfg["quiet_hours"]
                            : ordered_json::array({"22:30", "06:30"});
  body["delivery_channel"] = deliver::read_delivery_settings(cfg).channel;
  body["voice_enabled"] = leaf(cfg, "voice", "enabled", false);
  const ordered_json ambient = leaf(cfg, "voice", "ambient_listening", nullptr);
  body["ambient_listening"] = ambient.is_null() ? ordered_json(!leaf_text(cfg, "voice", "wake_word").empty()) : ambient;
  body["ntfy_topic"] = leaf_text(cfg, "ntfy", "topic");
  body["presence_enabled"] = leaf(cfg, "presence", "enabled", true);
  body["spontaneous"] = leaf(cfg, "interventions", "spontaneous", false);
  body["surface_questions"] = leaf(cfg, "presence", "surface_learning_questions", false);
  const auto taint = text_list(leaf(cfg, "actions", "taint_auto_scopes", ordered_json::array()));
  body["calendar_without_asking"] = std::all_of(CALENDAR_AUTO_SCOPES().begin(), CALENDAR_AUTO_SCOPES().end(),
                                                [&](const std::string& s) {
                                                  return std::find(taint.begin(), taint.end(), s) != taint.end();
                                                });
  const auto grace = text_list(leaf(cfg, "actions", "grace_scopes", ordered_json::array()));
  const auto listed = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  // The switch shows on when every one of its six scopes is granted; each
  // scope shows apart, automatic ones from the automatic list, the others
  // from the grace list.
  ordered_json scopes = ordered_json::object();
  bool every = true;
  for (const auto& [eligible, list] : {std::pair{&SOURCES_AUTO_SCOPES(), &taint}, std::pair{&SOURCES_GRACE_SCOPES(), &grace}})
    for (const auto& s : *eligible) {
      const bool on = listed(*list, s);
      scopes[s] = on;
      every = every && on;
    }
  body["sources_without_asking"] = every;
  body["source_scopes"] = scopes;
  body["writing_policy"] = privacy::policy_payload(con);
  body["calendars"] = leaf(cfg, "calendars", "ics", ordered_json::array());
  body["calendar_defaults"] = calendar_defaults_view(cfg);
  body["calendar_google_names"] = google_names_view(cfg);
  body["browsers"] = _browsers_payload(con, cfg);
  body["device_collection"] = device_collection(con);
  con.close();
  ex.json(body);
}

void post_settings(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("key") || !body.contains("value")) {
    ex.deny(400, "expected JSON {key, value}");
    return;
  }
  if (!body["key"].is_string()) {
    ex.deny(400, UNKNOWN);
    return;
  }
  const std::string key = body["key"].get<std::string>();
  for (const auto& row : ROWS())
    if (row(server, ex, key, body)) return;
  ex.deny(400, UNKNOWN);
}

void register_settings_routes() {
  http::register_route("GET", "/api/settings", get_settings);
  http::register_route("POST", "/api/settings", post_settings);
}

}  // namespace kavio::routes::settings_routes
