/*
 * Builds one JSON object that describes the assistant as sections of labelled rows. The entry
 * point merges the live configuration over the defaults, indexes the stored capability rows by
 * key, and passes what is needed to one function per section, which fills its rows from settings,
 * row counts or fixed text. Small helpers carry the policy: a missing setting reads as null
 * instead of throwing, and a failed count reads as unknown. Two passes then edit the finished
 * sections in place: refusal counts are added to the sense rows first, and platform words are
 * replaced last.
 */
#include "views/system_map.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "capabilities/contract.hpp"
#include "capabilities/registry.hpp"
#include "capabilities/snapshot.hpp"
#include "config/config.hpp"
#include "context/refusals.hpp"
#include "util/json_values.hpp"
#include "llm/inference.hpp"
#include "llm/model_connection_settings.hpp"
#include "promises/promises.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "words/platform_words.hpp"

namespace kavio::views::system_map {

namespace {

using Json = nlohmann::ordered_json;

// Both separators are plain char pointers, so a joined text has to start from a std::string: two
// pointers cannot be added. That is why some rows below wrap a literal in std::string before the
// first plus.
const char* const DOT = " \xc2\xb7 ";        // " · "
const char* const EN_DASH = "\xe2\x80\x93";   // "–"

// Walks the path key by key and gives null at the first level that is missing or not an object, so
// callers need no checks of their own. The result refers into cfg or to one shared null, which
// means it is valid as long as cfg is: keep no reference obtained from a temporary. A key stored
// as null cannot be told from a missing one.
const Json& at(const Json& cfg, std::initializer_list<const char*> path) {
  // Static because the function returns a reference; a local null would be gone by the time the
  // caller reads it.
  static const Json null_value;
  const Json* v = &cfg;
  for (const char* k : path) {
    if (!v->is_object()) return null_value;
    const auto it = v->find(k);
    if (it == v->end()) return null_value;
    v = &*it;
  }
  return *v;
}

// A configuration scalar as shown: text as it stands, numbers in their kind.
std::string shown(const Json& v) {
  // Text leaves early because dump() would put quotes around it. Null becomes blank, so a missing
  // setting shows as nothing and not as the word null. A list or object falls through to dump()
  // and shows as JSON text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Decides whether a setting counts as filled in: non-empty text, a non-zero number, a non-empty
// list or object, or true. Null is false, so this combines with at() for settings that may be
// missing. Text is judged by length alone, so "0" counts as filled in.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// For a setting whose value must stay hidden, pair this with truthy(); shown() would print the
// value itself into the reply.
std::string configured(bool yes) { return yes ? "configured" : "not configured"; }

// The reply has detail before treatment although the parameters come the other way round:
// ordered_json keeps the order of insertion, not that of the arguments.
Json item(const char* id, const char* label, std::string value, const char* treatment, std::string detail) {
  return Json{{"id", id}, {"label", label}, {"value", std::move(value)}, {"detail", std::move(detail)},
              {"treatment", treatment}};
}

// items must already be a JSON array of rows, since add_refusals later walks it row by row and
// reads the id of each.
Json section(const char* id, const char* label, const char* summary, Json items) {
  return Json{{"id", id}, {"label", label}, {"summary", summary}, {"items", std::move(items)}};
}

// A count that fails reads "unknown" instead of failing the map.
std::optional<std::int64_t> count(store::Db& con, const std::string& sql) {
  // A query without a value counts as 0, while a SqliteError, such as one for a table that does
  // not exist, gives no number at all. The reader can thus tell an empty table ("0") from one that
  // could not be read ("unknown").
  try {
    return con.scalar_int(sql).value_or(0);
  } catch (const store::SqliteError&) {
    return std::nullopt;
  }
}
std::string count_text(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "unknown"; }

bool has_heartbeat(store::Db& con, const char* connector) {
  // A failed query is treated as no heartbeat. Callers join this with a configuration test by
  // "or", so a failure leaves the decision to the setting.
  try {
    return con.scalar_int("SELECT COUNT(*) FROM heartbeats WHERE connector = ?", {connector}).value_or(0) > 0;
  } catch (const store::SqliteError&) {
    return false;
  }
}

bool folder_exists(const Json& path) {
  // An empty path is refused before it reaches the file system. The error_code form of
  // is_directory returns false instead of throwing when the path cannot be examined, so an
  // unreadable folder is reported as not configured.
  if (!path.is_string() || path.get<std::string>().empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(util::expand_user(path.get<std::string>()), ec);
}

// A source row: the snapshot's capability when it has one, else the fallback.
Json sense(const std::map<std::string, Json>& index, const char* key, const char* label, bool fallback,
           const char* treatment, std::string detail) {
  // A stored capability row wins outright: the fallback is ignored even when the two disagree.
  // Without one the row carries just the basic fields, so a reader of the map must accept sense
  // rows that have no state, meaning, evidence or route.
  const auto it = index.find(key);
  if (it == index.end()) return item(key, label, configured(fallback), treatment, std::move(detail));
  const Json& row = it->second;
  const auto state = capabilities::state_of(row);
  std::string meaning = util::text_of(row, "meaning");
  // The stored wording is preferred; the general sentence for the state fills in when the row has
  // none, so that the state is not left unexplained.
  if (meaning.empty()) meaning = capabilities::GENERIC_MEANING(state);
  Json out = item(key, label, capabilities::STATE_LABEL(state), treatment, std::move(detail));
  out["state"] = capabilities::wire(state);
  out["meaning"] = meaning;
  out["still_works"] = util::text_of(row, "still_works");
  out["evidence"] = util::text_of(row, "evidence");
  // A missing route is written as an explicit null, which keeps the set of fields the same for all
  // rows that come from the snapshot.
  out["route"] = row.contains("route") ? row["route"] : Json(nullptr);
  // A stored true or false is taken as it stands. With any other content the answer is derived
  // from the state, together with whether the row is marked optional; a row without that mark
  // counts as not optional.
  out["is_problem"] = row.contains("is_problem") && row["is_problem"].is_boolean()
                          ? row["is_problem"].get<bool>()
                          : capabilities::is_problem(state, row.value("optional", false));
  return out;
}

// The map's texts are written for the Mac; this platform's words go in.
void localize_all(Json& v) {
  // Rewrites the tree in place, going down through lists and objects. Object keys are left alone,
  // but string values of all kinds are passed to localize, ids included, so code that looks rows
  // up by id has to run before this.
  if (v.is_string()) v = platform::words::localize(v.get<std::string>());
  else if (v.is_structured())
    for (auto& child : v) localize_all(child);
}

// A provider reads by its name in Settings, never by its configuration code.
std::string model_text(const Json& seat) {
  // Gives "provider name · model name". A provider the table does not list, or one that is not
  // text, is shown as configured. The contains() test must come first: the table is const, and
  // operator[] on a const JSON object requires that the key exists.
  const Json& provider = at(seat, {"provider"});
  const Json& names = llm::model_connection_settings::MODEL_PROVIDERS();
  const bool named = provider.is_string() && names.contains(provider.get<std::string>());
  return (named ? names[provider.get<std::string>()].get<std::string>() : shown(provider)) + DOT + shown(at(seat, {"name"}));
}

// A section per concern, in the map's order.
Json identity_section(const Json& cfg) {
  // The persona alone is read from configuration here. "enforced" and "locked" are fixed words, so
  // no setting can change what those two rows display.
  return section(
      "identity", "Identity & language", "Identity, writing style and the rules ordinary settings cannot weaken.",
      Json::array({item("persona", "Persona pack", shown(at(cfg, {"persona"})), "informational",
                        "The registered identity, domain judgement, and prompt set."),
                   item("writing_policy", "Owner writing policy", "enforced", "editable",
                        "Fixed rules plus phrases you add are applied to user-facing model prose."),
                   item("constitution", "Protected constitutional rules", "locked", "protected",
                        "Privacy, time, action, explanation, and failure rules require a code review to change.")}));
}

Json brains_section(const Json& cfg, const Json& live_cfg) {
  // This question is put to live_cfg, before the defaults are merged in, while the two model names
  // come from the merged cfg. The answer switches both the value and the detail of the local row,
  // which have to change together.
  const bool remote = llm::inference::remote(live_cfg);
  return section(
      "brains", "Brains & privacy", "Which models think, what may leave the Mac, and the gate every cloud call crosses.",
      Json::array(
          {item("cloud_brain", "Cloud brain", model_text(llm::inference::configured_model(cfg)), "editable",
                "Receives privacy-scrubbed text through the sole model gateway."),
           item("local_brain", "Private local brain",
                remote ? std::string("Paused during cloud trial") : model_text(at(cfg, {"local_model"})), "informational",
                remote ? "Text interpretation uses Cloudflare through the scrubbing gateway."
                       : "Processes private material on this computer and promotes structured extractions."),
           item("vault", "Identity vault", "local only", "protected",
                "Real names and private variants are replaced before external model calls."),
           item("gateway", "Scrub and leak gate", "mandatory", "protected",
                "Every provider call is scrubbed and checked. A detected leak blocks the call.")}));
}

Json senses_section(store::Db& con, const Json& cfg, const std::map<std::string, Json>& index) {
  // Strictly the boolean true: the number 1 or the text "true" does not compare equal to it.
  // actions_section makes the same test, and the two must stay alike or one section would describe
  // sending as possible while the other denies it.
  const bool wa_sender = at(cfg, {"actions", "whatsapp_sender", "enabled"}) == Json(true);
  // The key given to sense() has three uses: it is the id of the row, the key looked up in the
  // snapshot index, and the name add_refusals asks for. Renaming one raises no error; the row
  // would simply drop to its fallback and look for refusals under the new name. Where a fallback
  // has a heartbeat test, that query is skipped if the setting before it already holds.
  return section(
      "senses", "Senses & sources",
      "What Kavio can read, whether it is connected, and the construction limits on each source.",
      Json::array(
          {sense(index, "calendar", "Calendar",
                 truthy(at(cfg, {"calendars", "caldav_url"})) || truthy(at(cfg, {"calendars", "ics"})), "editable",
                 "Calendar events, custody context, travel timing, and day planning."),
           sense(index, "whatsapp", "WhatsApp",
                 util::setting_flag_or(&at(cfg, {"messages", "whatsapp", "enabled"}), false) || has_heartbeat(con, "whatsapp"), "editable",
                 wa_sender ? "Reads through the spool bridge. Sends a reply only after your tap."
                           : "Read-only spool bridge. No send capability is linked."),
           sense(index, "mail", "Email", truthy(at(cfg, {"messages", "imap", "host"})), "editable",
                 "Read-only inbox ingestion with bounded backfill and Keychain credentials."),
           sense(index, "signal", "Signal", truthy(at(cfg, {"messages", "signal", "signal_cli_path"})), "editable",
                 "Read-only local connector. No send capability is linked."),
           sense(index, "location", "Location", truthy(at(cfg, {"ingest", "bind_ip"})) || has_heartbeat(con, "location"),
                 "editable", "Local visit and place inference. Coordinates never enter model prompts."),
           sense(index, "health", "Health", folder_exists(at(cfg, {"health", "spool_dir"})) || has_heartbeat(con, "health"),
                 "informational", "Local structured health summaries; raw biometric rows stay local."),
           sense(index, "phone", "Phone state",
                 folder_exists(at(cfg, {"phone_events", "spool_dir"})) || has_heartbeat(con, "phone"), "informational",
                 "Local battery, focus, and device-state evidence."),
           sense(index, "corpus", "Files and corpus", truthy(at(cfg, {"corpus", "roots"})), "editable",
                 "Approved local roots only; document text stays on this computer.")}));
}

Json memory_section(store::Db& con) {
  // Nodes and links share one row, so both counts are needed before it can be written: 120 and 340
  // give "120 nodes · 340 links", and if either failed the whole value is "unknown". The other
  // rows count on their own, so one unreadable table spoils just its own row.
  const auto nodes = count(con, "SELECT COUNT(*) FROM graph_nodes");
  const auto edges = count(con, "SELECT COUNT(*) FROM graph_edges");
  return section(
      "memory", "Memory & understanding",
      "The persisted evidence used to recognise people, commitments, goals, and patterns.",
      Json::array(
          {item("people", "People", count_text(count(con, "SELECT COUNT(*) FROM relationship_profiles")), "informational",
                "Relationship profiles and owner-confirmed identity links."),
           item("beliefs", "Beliefs about you", count_text(count(con, "SELECT COUNT(*) FROM person_profile")),
                "informational", "Claims carry confidence, evidence, and confirmation state."),
           item("goals", "Goals", count_text(count(con, "SELECT COUNT(*) FROM goals")), "informational",
                "Owner priorities that can be attached to plans and recommendations."),
           item("memory_items", "Durable memories", count_text(count(con, "SELECT COUNT(*) FROM memory_items")),
                "informational", "Explicitly stored memory with provenance."),
           item("graph", "Knowledge graph",
                nodes && edges ? std::to_string(*nodes) + " nodes" + DOT + std::to_string(*edges) + " links"
                               : std::string("unknown"),
                "informational", "A projected relationship map; raw message bodies are excluded."),
           item("questions", "Open learning questions",
                count_text(count(con, "SELECT COUNT(*) FROM learning_questions WHERE status IN ('open', 'pending')")),
                "informational", "Bounded questions used to replace guesses with owner evidence.")}));
}

Json planning_section(store::Db& con, const Json& cfg) {
  // Open promises the owner has not confirmed yet: what the pending list holds.
  std::optional<std::int64_t> pending;
  // The number comes from the promises module, not from SQL written here, so count() cannot wrap
  // it. The empty catch plays the same part: pending stays without a value and the row reads
  // "unknown".
  try {
    pending = promises::pending_promise_count(con);
  } catch (const store::SqliteError&) {
  }
  // A missing or unusable flag is asked for with false as its fallback, so check-ins show as off
  // unless the setting says otherwise.
  const bool presence_on = util::setting_flag_or(&at(cfg, {"presence", "enabled"}), false);
  return section(
      "planning", "Planning & intervention",
      "How context becomes a plan, whether to interrupt is decided, and why is recorded.",
      Json::array(
          {item("agenda", "Day supervision", "deterministic", "informational",
                "Plans, observations, revisions and follow-ups are worked out by Kavio's own time arithmetic, never by a model."),
           item("promises", "Pending promises", count_text(pending), "informational",
                "Commitments awaiting completion, correction, or dismissal."),
           item("brief", "Morning brief",
                shown(at(cfg, {"brief", "deliver_at"})) + DOT + shown(at(cfg, {"brief", "max_priorities"})) + " priorities",
                "editable", "Generated after nudges have already been scheduled."),
           item("presence", "Proactive check-ins",
                std::string(presence_on ? "on" : "off") + DOT + "up to " +
                    shown(at(cfg, {"presence", "max_checkins_per_day"})) + " per day",
                "editable", "Checks reality against the accepted plan within configured hours."),
           item("attention", "Attention budget",
                shown(at(cfg, {"interventions", "max_per_day"})) + " interventions per day", "editable",
                "The intervention engine applies budgets, cooldowns, and silence."),
           item("explainability", "Recommendation ledger", count_text(count(con, "SELECT COUNT(*) FROM recommendations")),
                "protected", "Every surfaced recommendation is persisted with evidence and reason codes.")}));
}

Json voice_section(const Json& cfg) {
  // The text needs a list with at least a start and an end; anything else leaves the row blank. A
  // list of "08:00" and "21:00" gives "08:00–21:00", and entries after the second are ignored.
  const Json& hours = at(cfg, {"voice", "hours"});
  std::string hours_text;
  if (hours.is_array() && hours.size() >= 2) hours_text = shown(hours[0]) + EN_DASH + shown(hours[1]);
  return section(
      "voice", "Voice & notifications", "How Kavio listens, speaks, reaches your devices, and limits interruption.",
      Json::array(
          {item("voice_channel", "Unprompted voice",
                std::string(util::setting_flag_or(&at(cfg, {"voice", "enabled"}), false) ? "on" : "off") + DOT + "level " +
                    shown(at(cfg, {"voice", "min_level"})) + "+",
                "editable", "Bounded by hours, focus protection, and whether you are alone."),
           item("voice_hours", "Voice hours", hours_text, "editable", "The period in which spoken interventions may occur."),
           item("voice_rendering", "Speech rendering", "voice-friendly", "protected",
                "Written replies are converted into speech: markup is removed, identifiers are skipped, and long numbers "
                "are spoken as grouped digits."),
           item("notifications", "Phone and watch", configured(truthy(at(cfg, {"ntfy", "topic"}))), "editable",
                "A local recommendation is persisted before notification delivery."),
           item("feedback", "Feedback controls", configured(truthy(at(cfg, {"feedback", "control_topic"}))),
                "informational", "Dismiss, snooze, mute, and correction signals feed deterministic policy.")}));
}

Json actions_section(store::Db& con, const Json& cfg) {
  // A mail host is enough to count mail as able to send, whereas the other channel needs its
  // explicit switch.
  const bool smtp = truthy(at(cfg, {"actions", "smtp", "host"}));
  const bool wa_sender = at(cfg, {"actions", "whatsapp_sender", "enabled"}) == Json(true);
  // Sending exists only behind the owner's tap, and only where configured.
  std::string channels;
  // Builds the start of the sentence shown below: one channel stands alone and two are joined, as
  // in "Mail and WhatsApp". It stays empty exactly when can_send is false, and then the other
  // sentence is used, so no detail begins with a blank name.
  if (smtp) channels = "Mail";
  if (wa_sender) channels += channels.empty() ? "WhatsApp" : " and WhatsApp";
  const bool can_send = smtp || wa_sender;
  return section(
      "actions", "Actions & permissions",
      "What Kavio may propose, what requires a tap, and what can never happen automatically.",
      Json::array(
          {item("outside_actions", "External actions", "confirm first", "protected",
                "Typed proposals enter a persist-before-act outbox. The model cannot execute them."),
           item("message_writes", "Message sending", can_send ? "confirm first" : "unavailable", "protected",
                can_send ? channels + " replies are sent only after your tap; every other bridge is read-only."
                         : "WhatsApp, Signal, and mail bridges are read-only by construction."),
           item("action_outbox", "Waiting actions",
                count_text(count(con, "SELECT COUNT(*) FROM action_outbox WHERE status IN ('proposed', 'approved')")),
                "informational", "Pending or approved work in the deterministic action ledger."),
           item("self_change", "Changing Kavio's own code",
                shown(at(cfg, {"actions", "code_change", "max_diff_lines"})) + " line limit" + DOT +
                    shown(at(cfg, {"actions", "code_change", "daily_budget"})) + " per day",
                "protected", "The protected ring always requires the owner\xe2\x80\x99s tap.")}));
}

Json system_section() {
  // Needs neither database nor configuration. The number of abilities is taken from the registry's
  // list of known keys and not from the snapshot, so it is right even before a snapshot has been
  // stored.
  return section(
      "system", "Components & health", "The daemon, optional packages, connectors, jobs, database, and live capability truth.",
      Json::array(
          {item("capabilities", "Capability registry", std::to_string(capabilities::known_keys().size()) + " tracked abilities",
                "informational",
                "Each ability reports one canonical state \xe2\x80\x94 working, waiting, partly working, stopped, switched "
                "off, not set up, not on this machine, or parked \xe2\x80\x94 with what still works and who moves next."),
           item("scheduler", "Scheduler", "server-side", "protected",
                "Jobs, nudges, and connector freshness are checked independently of models."),
           item("database", "Local database", "SQLite", "protected",
                "Schema changes require migrations; timestamps are stored in UTC."),
           item("failure", "Failure behaviour", "fallback required", "protected",
                "A failed model or component produces plain code-generated output instead of silence.")}));
}

Json data_section(const Json& cfg) {
  // The backup row tells just whether a recipient is set. The time zone and the number of chat
  // turns are harmless to show and appear with their values.
  return section(
      "data", "Data & recovery", "Where time, backups, history, and retained personal state are governed.",
      Json::array(
          {item("timezone", "Time zone", shown(at(cfg, {"timezone"})), "editable",
                "All user-facing time arithmetic uses this zone."),
           item("backup", "Encrypted backups", configured(truthy(at(cfg, {"backup", "age_recipient"}))), "editable",
                "Backup destination and encryption are local configuration; secret material is never shown here."),
           item("chat_history", "Chat context", shown(at(cfg, {"chat", "history_rehydrate"})) + " recent turns", "editable",
                "Replies are stored aliased and rehydrated only for local display.")}));
}

Json appearance_section() {
  // Json::array is spelled out because the list has a single element: plain braces around one JSON
  // value can be taken as a copy of that value, and the section would then hold an object where a
  // list is expected.
  return section("appearance", "Appearance",
                             "Window presentation only. These controls do not change judgement or memory.",
                             Json::array({item("theme", "Theme", "system, light, or dark", "editable",
                                               "Changes the Window appearance.")}));
}

// The capability snapshot's rows by key.
std::map<std::string, Json> capability_index(store::Db& con) {
  // With no stored snapshot, or one without a capabilities list, the map stays empty and all
  // senses use their fallbacks. Rows are copied, because the snapshot itself ends with the block
  // below.
  std::map<std::string, Json> index;
  if (const auto snap = capabilities::load_snapshot(con)) {
    const Json& rows = at(*snap, {"capabilities"});
    // Entries without a text key are passed over. emplace does not overwrite, so if a key occurs
    // twice the first row is kept.
    if (rows.is_array())
      for (const auto& r : rows)
        if (r.is_object() && r.contains("key") && r["key"].is_string()) index.emplace(r["key"].get<std::string>(), r);
  }
  return index;
}

// Each sense's row counts the readings its intake refused, by reason.
void add_refusals(store::Db& con, Json& sections) {
  // Finds its target by the id that senses_section writes; change that id in both places or the
  // refusals silently vanish from the map.
  for (auto& sec : sections)
    if (sec["id"] == "senses")
      for (auto& row : sec["items"]) {
        // Null means there is nothing to report, and the row then gets neither of the two extra
        // fields. Any other result must carry an integer total, which is read below without a
        // check.
        const Json refused = context::refusals::read(con, row["id"].get<std::string>());
        if (refused.is_null()) continue;
        row["refused"] = refused;
        // The readable form of the same record: a total of 1 gives "1 refused reading, last: ..."
        // and 3 gives "3 refused readings, last: ...". A record without a last reason ends after
        // the colon.
        row["refused_line"] = std::to_string(refused["total"].get<std::int64_t>()) + " refused reading" +
                              (refused["total"] == 1 ? "" : "s") + ", last: " +
                              refused.value("last_reason", std::string());
      }
}

}  // namespace

Json build(store::Db& con, const Json& live_cfg) {
  // The live configuration is the second argument, so its values lie over the defaults. The
  // section functions can therefore expect the usual keys; live_cfg itself is still passed on for
  // the question of which brain is in use.
  const Json cfg = config::deep_merge(config::DEFAULTS(), live_cfg);
  const std::map<std::string, Json> index = capability_index(con);
  Json sections = Json::array({identity_section(cfg), brains_section(cfg, live_cfg), senses_section(con, cfg, index),
                               memory_section(con), planning_section(con, cfg), voice_section(cfg),
                               actions_section(con, cfg), system_section(), data_section(cfg), appearance_section()});
  // Must come before localize_all: the rows are found by their ids, which that pass may rewrite,
  // and the refusal texts added here should get the platform's words as well.
  add_refusals(con, sections);
  localize_all(sections);
  // The name and summary are added after localize_all has run, so wording placed here reaches the
  // reader unchanged. Platform-dependent words belong in the sections.
  return Json{{"name", "Inside Kavio"},
              {"summary", "A live map of sources, memory, judgement, expression, permissions, safeguards, and runtime."},
              {"sections", std::move(sections)}};
}

}  // namespace kavio::views::system_map
