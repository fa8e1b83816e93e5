/*
 * Turns stored actions, intake decisions and policies into the JSON and plain sentences the owner
 * reads: what waits for a tap, what happened lately, and what may run without asking. Outbox rows
 * are first read into OutboxRow, with lenient defaults for missing columns, and then worded by
 * action_details, waiting_because, what_happened and why_it_happened. Intake rows share one SELECT
 * and pass a row test before they are shown, and the lookups by id use the same tests as the
 * lists. agency_page gathers its three lists in one read snapshot. The SQL written here selects
 * and changes nothing.
 */
#include "views/agency_view.hpp"

#include "actions/action_evidence.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "actions/grace.hpp"
#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "intervene/coalesce.hpp"
#include "intake/sources.hpp"
#include "preparation/basis.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/local_message_context.hpp"
#include "inbox/inbox.hpp"
#include "store/db.hpp"
#include "threads/views/engagement_view.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/refs.hpp"
#include "views/work_view.hpp"

using nlohmann::ordered_json;

namespace kavio::views::agency_view {

namespace action_evidence = actions::action_evidence;
namespace grace = actions::grace;
namespace ledger = actions::ledger;
namespace policy = actions::policy;
namespace registry = actions::registry;

// What every standing-grant offer of one listing shares, read once.
struct AgencyGrantGate {
  // Both optionals stay unset until the first row that gets far enough to need them, which keeps
  // "not read yet" apart from "read, and empty or off".
  std::optional<std::vector<std::string>> scopes;
  std::optional<bool> agency_on;
  // One entry per action type asked about, so two rows of a type in one listing are judged by the
  // same mode.
  std::map<std::string, std::string> modes;
};
// Declared here because agency_pending_item calls it before its definition. It has to stay outside
// the unnamed namespace, where the declaration would name a different function. A null gate means
// the settings are read for this call alone.
std::optional<ordered_json> agency_standing_grant(store::Db& con, const ordered_json& cfg, const ordered_json& row,
                                                  AgencyGrantGate* gate);

namespace {

// The pointer goes into the table, so the table must outlive it; the label tables here are
// statics. The first entry with the key wins.
const std::string* agency_lookup(const Labels& table, const std::string& key) {
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

bool agency_has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A JSON column read leniently: unreadable text is the given empty value.
ordered_json agency_object(const std::string& text) {
  // With exceptions turned off, bad text gives a discarded value. JSON that parses but is not an
  // object, such as [1], becomes {} as well, so callers may use object access on the result.
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return !v.is_discarded() && v.is_object() ? v : ordered_json::object();
}

// A column the query did not select, a NULL and an empty text all come back as "", which lets one
// reader serve several SELECTs.
std::string agency_col(const store::Row& r, std::string_view name) {
  return r.has(name) ? r.opt_text(name).value_or("") : "";
}

// The text of a parameter: none when absent, null or empty.
std::optional<std::string> agency_param(const ordered_json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  // Numbers and other kinds are turned into text, so a caller can treat changed_lines given as 12
  // or as "12" alike.
  std::string s = it->is_string() ? it->get<std::string>() : registry::as_text(*it);
  if (s.empty()) return std::nullopt;
  return s;
}

// The form for display: booleans read Yes or No and null is a dash. agency_param differs in
// treating null as absent.
std::string agency_scalar_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "Yes" : "No";
  if (v.is_null()) return "\u2014";
  return registry::as_text(v);
}

// The value is always stored as a string, and agency_rehydrate_fields depends on that when it
// reads each one back.
void agency_field(ordered_json& out, const std::string& label, const std::string& value) {
  ordered_json f = util::object_with_room(2);
  f["label"] = label;
  f["value"] = value;
  out.push_back(std::move(f));
}

// Walks nested data down to its scalars and lets the label grow along the way. A list under
// "Guests" with the items a and b gives "Guests · 1" with a and "Guests · 2" with b.
void agency_flatten(ordered_json& out, const std::string& label, const ordered_json& v) {
  if (v.is_object() || v.is_array()) {
    // An empty collection still gets a field; without this it would vanish from what the owner is
    // asked to approve.
    if (v.empty()) return agency_field(out, label, "None");
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) agency_flatten(out, label + " \u00b7 " + words(it.key()), *it);
    } else {
      std::size_t n = 0;
      for (const auto& item : v) agency_flatten(out, label + " \u00b7 " + std::to_string(++n), item);
    }
    return;
  }
  agency_field(out, label, agency_scalar_text(v));
}

// Top-level keys of a mapping as fields, each nested value under its key.
void agency_flatten_mapping(ordered_json& out, const ordered_json& mapping) {
  if (!mapping.is_object()) return;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) agency_flatten(out, words(it.key()), *it);
}

// Recipients may be stored as a list or as one value; both give a line of text, and an empty list
// gives "".
std::string agency_joined(const ordered_json& v) {
  if (!v.is_array()) return agency_scalar_text(v);
  std::string out;
  for (const auto& item : v) {
    if (!out.empty()) out += ", ";
    out += agency_scalar_text(item);
  }
  return out;
}

// "event:<digits>" as its number.
std::optional<std::int64_t> agency_event_id(const std::string& ref) {
  const std::string prefix = "event:";
  if (ref.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = ref.substr(prefix.size());
  // Eighteen digits always fit in an int64, so std::stoll below cannot go out of range; longer
  // ones count as no reference.
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(digits);
}

// The promise ids of a parameter list: whole numbers or digit texts.
std::vector<std::int64_t> agency_promise_ids(const ordered_json& params) {
  // Entries of other kinds are passed over without an error, and duplicates stay. [7, "12", "x",
  // null] gives 7 and 12.
  std::vector<std::int64_t> out;
  if (!params.is_object() || !params.contains("promise_ids") || !params["promise_ids"].is_array()) return out;
  for (const auto& v : params["promise_ids"]) {
    if (v.is_number_integer()) {
      out.push_back(v.get<std::int64_t>());
    } else if (v.is_string()) {
      const auto s = v.get<std::string>();
      if (!s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos)
        out.push_back(std::stoll(s));
    }
  }
  return out;
}

// An inventory may hold its tools as a mapping by name or as a list of entries with a name. An
// unknown tool gives {}, so callers can look up titles in the result without a check of their own.
ordered_json agency_tool_entry(const ordered_json& inventory, const std::string& tool) {
  if (!inventory.is_object() || !inventory.contains("tools")) return ordered_json::object();
  const ordered_json& tools = inventory["tools"];
  if (tools.is_object() && tools.contains(tool) && tools[tool].is_object()) return tools[tool];
  if (tools.is_array())
    for (const auto& t : tools)
      if (t.is_object() && t.value("name", ordered_json()) == tool) return t;
  return ordered_json::object();
}

std::optional<std::string> agency_property_title(const ordered_json& entry, const std::string& name) {
  for (const char* key : {"inputSchema", "input_schema"}) {
    if (!entry.contains(key) || !entry[key].is_object()) continue;
    // value() returns a copy here, and the const reference keeps that copy alive for the rest of
    // the loop body.
    const ordered_json& props = entry[key].value("properties", ordered_json::object());
    if (!props.is_object() || !props.contains(name) || !props[name].is_object()) continue;
    auto t = util::optional_text(props[name], "title");
    if (t && !t->empty()) return t;
  }
  return std::nullopt;
}

// Only the values change; labels are left as they were built. A value that is not a string would
// throw.
ordered_json agency_rehydrate_fields(store::Db& con, ordered_json fields) {
  for (auto& f : fields) f["value"] = privacy::rehydrate(con, f["value"].get<std::string>());
  return fields;
}

// This one code overrides the wording for tainted rows, both in agency_pending_item and in
// waiting_because.
bool agency_is_owner_request(const std::vector<std::string>& codes) { return agency_has(codes, OWNER_MESSAGE_REQUEST); }

// The scope a standing grant for this action type would cover; none for a
// type that is never offered one.
const char* agency_grant_scope_label(const std::string& type) {
  // Being listed here makes a type eligible for an offer: agency_pending_item and
  // agency_standing_grant both stop when the result is null.
  if (type == "memory.note") return "Saving memory notes from connected sources";
  if (type == "promise.archive") return "Archiving finished promises from connected sources";
  return nullptr;
}

// One action_outbox row. The JSON columns are kept as stored beside their parsed forms, because
// the parsed form serves the wording while agency_row_mapping hands on the stored text, from which
// the grant token is made.
struct OutboxRow {
  std::int64_t id = 0;
  std::string created_at, updated_at, action_type, params_text, status, disposition, reason_codes_text,
      source_refs_text, result, failure, executed_at;
  bool tainted = false, requires_confirmation = true;
  ordered_json params;
  std::vector<std::string> reason_codes, source_refs;
};

OutboxRow agency_outbox_row(const store::Row& r) {
  OutboxRow o;
  o.id = r.get_int("id");
  o.created_at = agency_col(r, "created_at");
  o.updated_at = agency_col(r, "updated_at");
  o.action_type = agency_col(r, "action_type");
  o.params_text = agency_col(r, "params");
  o.status = agency_col(r, "status");
  o.disposition = agency_col(r, "disposition");
  o.reason_codes_text = agency_col(r, "reason_codes");
  o.source_refs_text = agency_col(r, "source_refs");
  o.result = agency_col(r, "result");
  o.failure = agency_col(r, "failure");
  o.executed_at = agency_col(r, "executed_at");
  o.tainted = r.has("tainted") && r.opt_int("tainted").value_or(0) != 0;
  // A missing or NULL value counts as confirmation required, the stricter reading, while a missing
  // tainted column above counts as not tainted.
  o.requires_confirmation = !r.has("requires_confirmation") || r.opt_int("requires_confirmation").value_or(1) != 0;
  o.params = agency_object(o.params_text);
  o.reason_codes = ledger::json_list(o.reason_codes_text);
  o.source_refs = ledger::json_list(o.source_refs_text);
  return o;
}

// The row in the keyed form that what_happened and agency_standing_grant read. The JSON columns go
// in as their stored text; writing the parsed values back out could change spacing and so the
// grant token.
ordered_json agency_row_mapping(const OutboxRow& o) {
  ordered_json m = util::object_with_room(11);
  m["id"] = o.id;
  m["action_type"] = o.action_type;
  m["status"] = o.status;
  m["disposition"] = o.disposition;
  m["tainted"] = o.tainted ? 1 : 0;
  m["reason_codes"] = o.reason_codes_text;
  m["updated_at"] = o.updated_at;
  m["params"] = o.params_text;
  m["source_refs"] = o.source_refs_text;
  m["result"] = o.result;
  m["failure"] = o.failure;
  return m;
}

// A value of another kind shows as its readable JSON text.
std::string agency_mapping_text(const ordered_json& row, const char* key) {
  return util::text_or_json(row, key, util::JsonForm::Readable);
}

// The last message of the conversation behind an email proposal that is not
// the owner's: among the source references when any is, else any.
const ordered_json* agency_last_other(const std::vector<ordered_json>& window, const std::set<std::string>& wanted,
                                      bool listed_only) {
  // Both results point into window, so they are valid only as long as the caller's vector. "Last"
  // means last in the order of the window; nothing is sorted here.
  const ordered_json* last_listed = nullptr;
  const ordered_json* last_any = nullptr;
  for (const auto& m : window) {
    if (m.value("is_from_me", false)) continue;
    last_any = &m;
    if (wanted.count(m.value("ref", std::string()))) last_listed = &m;
  }
  // With listed_only set, no listed match gives null, and agency_original_messages then goes on to
  // the wider window.
  return last_listed || listed_only ? last_listed : last_any;
}

// Gives a list of at most one message, the one an email proposal answers. It stays empty without
// source references or when each message found is the owner's own.
ordered_json agency_original_messages(store::Db& con, const std::vector<std::string>& source_refs) {
  ordered_json out = ordered_json::array();
  if (source_refs.empty()) return out;
  // References are rewritten to the form "messages:<id>" so that they compare equal to the ref of
  // a window item; those of other kinds drop out.
  std::set<std::string> wanted;
  for (const auto& r : source_refs)
    if (auto id = util::refs::id_of(r, "messages")) wanted.insert("messages:" + std::to_string(*id));
  // Holds a copy, because the vectors that the found pointer leads into end with their blocks.
  std::optional<ordered_json> pick;
  // Every listed message the window can hold is one of its targets, so when
  // one of them is not the owner's the targets alone decide; the
  // surrounding conversation is read only otherwise.
  const auto resolved = local_message_context::message_refs(con, source_refs);
  const bool messages_only = std::all_of(resolved.begin(), resolved.end(), [](const std::string& r) {
    return r.rfind("messages:", 0) == 0;
  });
  // The shortcut needs at least one listed message, nothing but messages among the resolved
  // references, and few enough of them to fit the window's default limit. Otherwise the targets
  // alone could differ from what the window would hold.
  if (!wanted.empty() && messages_only && resolved.size() <= static_cast<std::size_t>(local_message_context::DEFAULT_LIMIT)) {
    const auto targets = local_message_context::target_items(con, resolved);
    if (const auto* m = agency_last_other(targets, wanted, true)) pick = *m;
  }
  if (!pick) {
    // Also reached when the targets were read but each listed message was the owner's; here any
    // other person's message will do.
    const auto window = local_message_context::for_refs(con, source_refs);
    if (const auto* m = agency_last_other(window, wanted, false)) pick = *m;
  }
  if (!pick) return out;
  ordered_json item = util::object_with_room(2);
  item["speaker"] = privacy::rehydrate(con, pick->value("speaker", std::string()));
  item["body"] = privacy::rehydrate(con, pick->value("body", std::string()));
  out.push_back(std::move(item));
  return out;
}

ordered_json agency_pending_item(store::Db& con, const OutboxRow& o, const std::string& timezone,
                                 const ordered_json* cfg, AgencyGrantGate& grants,
                                 action_evidence::Reads& evidence_reads) {
  // Title and fields come back rehydrated already, so they are copied as they are; the bodies and
  // subjects below are read from the parameters and need their own call.
  const Details d = action_details(con, o.action_type, o.params);
  const bool owner_request = agency_is_owner_request(o.reason_codes);
  ordered_json item = util::object_with_room(12);
  item["action_id"] = o.id;
  item["kind"] = o.action_type;
  item["summary"] = d.title;
  item["requested_at"] = o.created_at;
  item["waiting_because"] = waiting_because(o.reason_codes, o.tainted);
  // An owner's own request is not presented as coming from a message, even when the row is
  // tainted.
  item["from_message"] = o.tainted && !owner_request;
  // The note appears only when taint really stands in the way: the row is tainted, needs
  // confirmation and was not asked for by the owner.
  if (o.tainted && o.requires_confirmation && !owner_request) item["cannot_auto_run_because"] = TAINT_EXPLANATION;
  item["do_it_label"] = approve_label(o.action_type);
  item["leave_it_label"] = REJECT_LABEL;
  ordered_json preview = util::object_with_room(4);
  // Types without a branch here still get a preview, made of the fields alone.
  if (o.action_type == "email.send") {
    preview["subject"] = privacy::rehydrate(con, agency_param(o.params, "subject").value_or(""));
    preview["body"] = privacy::rehydrate(con, agency_param(o.params, "body").value_or(""));
    preview["original_messages"] = agency_original_messages(con, o.source_refs);
  } else if (o.action_type == "whatsapp.send") {
    preview["body"] = privacy::rehydrate(con, agency_param(o.params, "body").value_or(""));
  } else if (o.action_type == "code.merge") {
    // The exact diff that was tested, byte for byte: never rehydrated.
    preview["diff"] = agency_param(o.params, "diff").value_or("");
  }
  preview["fields"] = d.fields;
  item["preview"] = std::move(preview);
  item["evidence"] = action_evidence::context(con, o.action_type, o.params, o.source_refs, timezone, evidence_reads);
  // Without cfg no offer is made. The type is tested first, so for other types the row mapping is
  // not even built.
  if (cfg && agency_grant_scope_label(o.action_type)) {
    if (auto offer = agency_standing_grant(con, *cfg, agency_row_mapping(o), &grants)) item["standing_grant"] = *offer;
  }
  return item;
}

// A pile member: unresolved, its recommendation never delivered and a
// silent coalesced member, and nothing it names could execute.
bool agency_pile_member(const store::Row& r) {
  if (r.opt_int("resolved").value_or(0) != 0) return false;
  // rec_id is null when the LEFT JOIN found no recommendation. Such a decision is not part of a
  // pile, though agency_open_ask may still accept it.
  if (r.is_null("rec_id") || r.opt_int("delivered").value_or(0) != 0) return false;
  if (!agency_has(ledger::json_list(agency_col(r, "rec_reason_codes")), intervene::coalesce::MEMBER_CODE)) return false;
  for (const auto& ref : ledger::json_list(agency_col(r, "goal_refs")))
    for (const auto& prefix : EXECUTABLE_REF_PREFIXES())
      if (ref.rfind(prefix, 0) == 0) return false;
  return true;
}

// Has no WHERE and ends in a space so that each caller can add its own condition. The LEFT JOIN
// keeps decisions without a recommendation, with NULL in the r columns. The aliases rec_id and
// rec_reason_codes are the names the row tests read.
constexpr const char* AGENCY_INTAKE_SELECT =
    "SELECT d.id, d.created_at, d.source, d.source_ref, d.decision, d.action_type, d.summary, d.resolved, "
    "d.recommendation_id, r.id AS rec_id, r.delivered, r.reason_codes AS rec_reason_codes, r.goal_refs "
    "FROM intake_decisions d LEFT JOIN recommendations r ON r.id = d.recommendation_id ";

// Expects a row of AGENCY_INTAKE_SELECT that has already passed a row test; it does no filtering
// itself.
ordered_json agency_intake_item(store::Db& con, const store::Row& r) {
  const std::string decision = agency_col(r, "decision");
  ordered_json item = util::object_with_room(11);
  item["decision_id"] = r.get_int("id");
  item["kind"] = intake_label(r.opt_text("action_type"));
  item["summary"] = privacy::rehydrate(con, agency_col(r, "summary"));
  item["noticed_at"] = agency_col(r, "created_at");
  item["where_from"] = intake::sources::label(agency_col(r, "source"));
  // Any decision other than ask and act takes the last wording, so an unknown value still shows a
  // sentence.
  if (decision == "ask")
    item["waiting_because"] = "Kavio needs an answer from you before doing anything with this.";
  else if (decision == "act")
    item["waiting_because"] = "Kavio thinks this is worth acting on and is asking you first.";
  else
    item["waiting_because"] = "Kavio noted this and wants to know if it mattered.";
  item["from_message"] = true;
  item["cannot_auto_run_because"] = INTAKE_TAINT_EXPLANATION;
  item["got_it_label"] = GOT_IT_LABEL;
  item["ignore_label"] = IGNORE_LABEL;
  return item;
}

}  // namespace

// Button texts by action type. A local static is built on first use, so no other file's start-up
// code can see it half made. A type missing here gets the general APPROVE_LABEL.
const Labels& APPROVE_LABELS() {
  static const Labels t = {
      {"email.send", "Send"},          {"whatsapp.send", "Send"},           {"email.unsubscribe", "Unsubscribe"},
      {"calendar.create", "Add to calendar"}, {"calendar.provision", "Create calendar"},
      {"mcp.call", "Approve"},         {"calendar.update", "Save change"},  {"calendar.cancel", "Cancel event"},
      {"promise.archive", "Archive"},  {"memory.note", "Remember"},         {"code.change", "Start change"},
      {"code.merge", "Merge"},
  };
  return t;
}

// A type missing here is shown under its raw name, so a new action type needs an entry to read
// well in the policy list.
const Labels& ACTION_LABELS() {
  static const Labels t = {
      {"email.send", "Sending emails"},
      {"whatsapp.send", "Sending WhatsApp messages"},
      {"email.unsubscribe", "Unsubscribing from newsletters"},
      {"calendar.create", "Adding calendar events"},
      {"calendar.provision", "Creating a calendar for Kavio"},
      {"calendar.update", "Changing calendar events"},
      {"calendar.cancel", "Cancelling calendar events"},
      {"memory.note", "Remembering notes"},
      {"promise.archive", "Putting away finished commitments"},
      {"mcp.call", "Using connected services"},
      {"code.change", "Changing Kavio's own code"},
      {"code.merge", "Merging a tested change into Kavio's own code"},
  };
  return t;
}

// Sentences for why an action came about. The order of the codes on the row decides which one is
// shown, not the order of this table.
const Labels& REASON_TEXT() {
  static const Labels t = {
      {"manual_email_draft", "You asked Kavio to draft this email."},
      {"manual_calendar_create", "You asked Kavio to add this to your calendar."},
      {"user_calendar_create", "You asked Kavio to add this to your calendar."},
      {"manual_code_request", "You asked Kavio to make this change."},
      {"calendar_contradiction", "It conflicted with something else already on your calendar."},
      {"local_event_during_away_block", "It landed during time you'd blocked off as away."},
      {"owner_report", "You told Kavio something needed fixing."},
      {"message_reply", "It came from replying to a message."},
      {"user_request", "You asked for this directly."},
      {"code_change_merged", "Kavio merged a change to its own code."},
      {"code_change_blocked", "A change to Kavio's own code was blocked before it ran."},
  };
  return t;
}

const Labels& MODE_TEXT() {
  static const Labels t = {
      {"auto", "Always allowed to do this without asking first."},
      {"notify_grace", "Gives you a chance to stop it before it runs."},
      {"notify_confirm", "Asks first with a quick heads-up you can answer with a tap."},
      {"conversation_confirm", "Asks first and talks it through with you before doing it."},
      {"forbidden", "Never allowed to do this."},
  };
  return t;
}

// Intake kinds by action type; one that is absent or unknown gets the general text in
// intake_label.
const Labels& INTAKE_LABELS() {
  static const Labels t = {
      {"confirm_promise", "Something you may have promised"},
      {"clarify_promise_context", "A promise that could not be placed"},
      {"calendar_notice", "Something with a time on it"},
      {"calendar_create_proposed", "Something for your calendar"},
      {"clarify_event_time", "A time that can't be pinned down"},
      {"identify_sender", "Someone not recognised"},
      {"remember_date", "A date worth remembering"},
  };
  return t;
}

// These codes tell why an action was held back, not why it arose, so why_it_happened passes over
// them in its fallback. A gate code left out of this list would be shown to the owner as "Reason
// on record".
const std::vector<std::string>& GATE_REASON_CODES() {
  static const std::vector<std::string> t = {
      "taint_requires_confirmation", "kavio_code_change_requires_tap", "revert_cooldown", "policy_forbidden",
      "agency_off", "unknown_action_type", "owner_consent", "module_routing_unmeasured",
      "module_routing_error_above_threshold", "module_policy_override",
  };
  return t;
}

// A recommendation holding one reference with such a prefix, say promise:12, takes its decision
// out of both the pile and the open asks. Adding a prefix therefore hides rows in both lists and
// in the lookups by id.
const std::vector<std::string>& EXECUTABLE_REF_PREFIXES() {
  static const std::vector<std::string> t = {"action:", "promise:", "hypothesis:", "learning:"};
  return t;
}

std::string approve_label(const std::string& action_type) {
  const auto* l = agency_lookup(APPROVE_LABELS(), action_type);
  return l ? *l : APPROVE_LABEL;
}

std::string action_label(const std::string& action_type) {
  const auto* l = agency_lookup(ACTION_LABELS(), action_type);
  return l ? *l : action_type;
}

std::string mode_text(const std::string& mode) {
  const auto* l = agency_lookup(MODE_TEXT(), mode);
  return l ? *l : MODE_NOT_RECOGNIZED;
}

std::string intake_label(const std::optional<std::string>& action_type) {
  const auto* l = action_type ? agency_lookup(INTAKE_LABELS(), *action_type) : nullptr;
  return l ? *l : "Something from your incoming data";
}

// Turns a stored name into a readable label. A run of separators becomes one space:
// "send__email-now" is joined as "send email now" before the letter case is set. A trailing
// separator adds nothing, as the space is written only ahead of the next character. A name of
// separators alone gives "".
std::string words(std::string_view name) {
  std::string joined;
  bool gap = false;
  for (char c : name) {
    if (c == '_' || c == '.' || c == '-') {
      gap = true;
      continue;
    }
    if (gap) joined += ' ';
    gap = false;
    joined += c;
  }
  const std::string trimmed = privacy::strip(joined);
  return privacy::upper_first(privacy::to_lower(trimmed));
}

// Builds the one-line title from the parameters alone, with no database at hand and no
// rehydration. action_details starts from this line and replaces it where stored data gives a
// better one. A kind without a branch falls through to its own name in words.
std::string summary(const std::string& kind, const ordered_json& params) {
  const auto p = [&](const char* key) { return agency_param(params, key); };
  if (kind == "mcp.call") {
    const auto tool = p("tool");
    const std::string w = tool ? words(*tool) : "";
    // Also covers a tool name made of separators alone, for which words gives "".
    return w.empty() ? "Run connected action" : w;
  }
  if (kind == "email.send") {
    const ordered_json to = params.is_object() && params.contains("to") ? params["to"] : ordered_json("");
    return "Email to " + agency_joined(to);
  }
  if (kind == "whatsapp.send") {
    // The number beside the name: a name may be one a stranger chose.
    std::string line = "WhatsApp to " + p("recipient_name").value_or("a contact");
    // find gives npos when there is no @, and npos is greater than 0, so both tests are needed.
    // With "number@host" the line ends in "(+number)"; a value starting with @ adds nothing.
    if (const auto jid = p("recipient_jid"); jid && jid->find('@') > 0 && jid->find('@') != std::string::npos)
      line += " (+" + jid->substr(0, jid->find('@')) + ")";
    return line;
  }
  if (kind == "email.unsubscribe") return "Unsubscribe from " + p("sender").value_or("a sender");
  if (kind == "calendar.create") {
    std::string line = "Add \"" + p("summary").value_or("an event") + "\" to your calendar";
    if (auto start = p("start")) line += " at " + *start;
    return line;
  }
  if (kind == "calendar.update") {
    std::string line = "Change a calendar event";
    if (auto reason = p("reason")) line += ": " + *reason;
    return line;
  }
  if (kind == "calendar.cancel") {
    std::string line = "Cancel \"" + p("summary").value_or("an event") + "\" on your calendar";
    if (auto reason = p("reason")) line += " \u2014 " + *reason;
    return line;
  }
  if (kind == "memory.note") return "Remember this: " + p("body").value_or("");
  if (kind == "code.change") {
    if (auto title = p("title")) return "Change Kavio's own code: " + *title;
    return "Change Kavio's own code";
  }
  if (kind == "code.merge") {
    if (auto title = p("title")) return "Merge a tested change to Kavio's own code: " + *title;
    return "Merge a tested change to Kavio's own code";
  }
  // The parameters hold just ids here; action_details looks up the text of each commitment.
  if (kind == "promise.archive") return "Archive this recorded commitment";
  return words(kind);
}

// Works out title and fields from the raw parameters plus a few lookups, and rehydrates them
// together at the end. A branch should therefore add raw text and leave rehydration to the last
// lines.
Details action_details(store::Db& con, const std::string& kind, const ordered_json& params) {
  Details d;
  const auto p = [&](const char* key) { return agency_param(params, key); };
  d.title = summary(kind, params);
  if (kind == "mcp.call") {
    const std::string conn = p("connection_id").value_or("");
    const std::string tool = p("tool").value_or("");
    ordered_json inventory = ordered_json::object();
    // An unknown connection or an unreadable inventory leaves {}, and the code below then keeps
    // the title from summary and labels made from the argument names.
    if (!conn.empty())
      if (auto text = con.scalar_text("SELECT inventory FROM mcp_connections WHERE id = ?", {conn}))
        inventory = agency_object(*text);
    const ordered_json entry = agency_tool_entry(inventory, tool);
    if (auto t = util::optional_text(entry, "title"); t && !t->empty()) d.title = *t;
    agency_field(d.fields, "Service", words(conn));
    const ordered_json args = util::object_field(params, "arguments");
    for (auto it = args.begin(); it != args.end(); ++it)
      agency_flatten(d.fields, agency_property_title(entry, it.key()).value_or(words(it.key())), *it);
  } else if (kind == "email.send" || kind == "calendar.create") {
    const auto keys = kind == "email.send" ? std::vector<const char*>{"to", "cc", "bcc"}
                                           : std::vector<const char*>{"start", "end", "location"};
    // Copying the wanted keys one by one fixes the order of the fields whatever the order in the
    // parameters, and leaves out keys that are absent.
    ordered_json present = ordered_json::object();
    for (const char* k : keys)
      if (params.is_object() && params.contains(k)) present[k] = params[k];
    agency_flatten_mapping(d.fields, present);
    if (kind == "calendar.create")
      d.title = "Add \u201c" + p("summary").value_or("an event") + "\u201d to your calendar";
  } else if (kind == "calendar.update") {
    const std::string ref = p("event_ref").value_or("");
    std::optional<std::string> named;
    // A reference such as event:42 is looked up as event 42, whose payload may name it under
    // summary or title.
    if (auto id = agency_event_id(ref)) {
      if (auto payload = con.scalar_text("SELECT payload FROM events WHERE id = ?", {*id})) {
        const ordered_json pl = agency_object(*payload);
        named = agency_param(pl, "summary");
        if (!named) named = agency_param(pl, "title");
      }
    }
    if (named) {
      d.title = "Change \u201c" + *named + "\u201d";
    } else {
      d.title = "Change calendar entry";
      // With no name to be found, the bare reference is shown, so the owner can still tell which
      // entry is meant.
      agency_field(d.fields, "Calendar entry", ref);
    }
    agency_flatten_mapping(d.fields, util::object_field(params, "changes"));
  } else if (kind == "calendar.cancel") {
    d.title = "Cancel \u201c" + p("summary").value_or("calendar entry") + "\u201d";
  } else if (kind == "promise.archive") {
    // An id with no matching promise adds no field.
    for (auto id : agency_promise_ids(params))
      if (auto what = con.scalar_text("SELECT what FROM promises WHERE id = ?", {id}))
        agency_field(d.fields, "Commitment", *what);
  } else if (kind == "code.change") {
    agency_field(d.fields, "Change", p("request").value_or(""));
  } else if (kind == "code.merge") {
    std::string files;
    if (params.is_object() && params.contains("files") && params["files"].is_array())
      for (const auto& f : params["files"])
        if (f.is_string()) files += (files.empty() ? "" : ", ") + f.get<std::string>();
    agency_field(d.fields, "Files", files);
    agency_field(d.fields, "Changed lines", p("changed_lines").value_or(""));
    agency_field(d.fields, "Tests", p("test_summary").value_or(""));
  }
  // Has to come after the branches, since several of them replace the title.
  d.title = privacy::rehydrate(con, d.title);
  d.fields = agency_rehydrate_fields(con, std::move(d.fields));
  return d;
}

// The tests run from most to least telling and the first match answers. A tainted row that also
// carries revert_cooldown gives the taint text, and an owner's request comes before both.
std::string waiting_because(const std::vector<std::string>& codes, bool tainted) {
  if (agency_is_owner_request(codes)) return "You asked for this. It leaves on your tap.";
  if (tainted) return TAINT_EXPLANATION;
  if (agency_has(codes, "code_merge_requires_tap"))
    return "Nothing reaches Kavio's own code until you have read this diff and tapped Merge.";
  if (agency_has(codes, "kavio_code_change_requires_tap"))
    return "Kavio proposed this change, so it needs one tap to start \u2014 even for something you've said can usually "
           "just go ahead.";
  if (agency_has(codes, "revert_cooldown"))
    return "A change like this was recently undone, so Kavio is checking with you again before trying it "
           "automatically.";
  if (agency_has(codes, policy::MODULE_UNMEASURED))
    return "Filing for this work area has not been checked yet, so Kavio asks first here.";
  if (agency_has(codes, policy::MODULE_ABOVE_THRESHOLD))
    return "Too much is filed wrongly in this work area for now, so Kavio asks first here.";
  return "You haven't said Kavio can always do this, so it asks first.";
}

std::optional<std::string> taint_explanation(bool tainted) {
  if (!tainted) return std::nullopt;
  return std::string(TAINT_EXPLANATION);
}

// Words the final state of a row given as a mapping with the keys of agency_row_mapping. Within a
// status the special cases come first, since the general sentence below them would fit those rows
// as well.
std::string what_happened(const ordered_json& row) {
  const std::string status = agency_mapping_text(row, "status");
  const std::string type = agency_mapping_text(row, "action_type");
  const std::string result = agency_mapping_text(row, "result");
  const std::string failure = agency_mapping_text(row, "failure");
  if (status == "executed") {
    // substr(6) takes off the six characters of "merge:", and what follows is cut to 10
    // characters.
    if ((type == "code.change" || type == "code.merge") && result.rfind("merge:", 0) == 0)
      return "Kavio did this \u2014 merged as " + privacy::cut_chars(result.substr(6), 10) + ".";
    // An unsubscribe can have the status executed although nothing went out; the result text is
    // what tells the two apart.
    if (type == "email.unsubscribe" && result.find("nothing was sent") != std::string::npos)
      return "Not done yet \u2014 " + result;
    if (result == ledger::OWNER_SETTLED_RESULT) return "You checked and said it happened.";
    // The owner's own tap on a prepared reply sent it, not Kavio.
    if (agency_has(ledger::json_list(agency_mapping_text(row, "reason_codes")), "owner_selected_exact_reply"))
      return "You sent this.";
    return "Kavio did this.";
  }
  if (status == "failed") {
    // Stands ahead of the mcp.call line so that the owner's own answer is shown for connected
    // actions too.
    if (failure == ledger::OWNER_SETTLED_FAILURE) return "You checked and said it did not happen.";
    // For connected actions the stored failure text is not shown; the reader is sent to the
    // service instead.
    if (type == "mcp.call") return "The connection did not confirm completion. Check the service before trying again.";
    if (failure == ledger::UNCERTAIN) return "The result could not be confirmed. Check the service before trying again.";
    if (!failure.empty()) return "It didn't happen \u2014 a problem occurred: " + failure;
    return "It didn't happen \u2014 a problem occurred, but no detail was recorded.";
  }
  if (status == "rejected") {
    // The status rejected covers both a block by policy and a no from the owner; the disposition
    // separates them.
    if (agency_mapping_text(row, "disposition") == "forbidden") {
      if (agency_has(ledger::json_list(agency_mapping_text(row, "reason_codes")), "google_calendar_unresolvable"))
        return "It was blocked because the calendar's write connection was missing.";
      return "It was blocked by the settings.";
    }
    return "You said leave it.";
  }
  if (status == "expired") return "The window to answer closed before you did, so nothing ran.";
  // Takes whatever status is left, such as proposed, and names it.
  return "Still settling (" + status + ").";
}

// Goes over the codes twice. A code with a known sentence wins even behind an unknown one:
// new_code followed by user_request gives "You asked for this directly." Only when none is known
// does the first code that is neither empty nor a gate code appear as written, with spaces for
// underscores.
std::string why_it_happened(const std::vector<std::string>& codes) {
  for (const auto& c : codes)
    if (const auto* t = agency_lookup(REASON_TEXT(), c)) return *t;
  for (const auto& c : codes) {
    if (c.empty() || agency_has(GATE_REASON_CODES(), c)) continue;
    std::string spaced = c;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return "Reason on record: " + spaced + ".";
  }
  return "No reason was recorded for this one.";
}

// Newest proposals first, at most PENDING_CAP of them whatever the limit says. A limit of zero or
// less gives an empty list without a query.
ordered_json pending_decisions(store::Db& con, int limit, const std::string& timezone, const ordered_json* cfg) {
  ordered_json out = ordered_json::array();
  if (limit <= 0) return out;
  privacy::DisplayBatch display;
  // Shared by all items of this listing, so the settings behind the offers are read at most once
  // and the offers agree with each other.
  AgencyGrantGate grants;
  action_evidence::Reads evidence_reads(con);
  for (const auto& r : con.query("SELECT * FROM action_outbox WHERE status = 'proposed' ORDER BY id DESC LIMIT ?",
                                 {std::min(limit, PENDING_CAP)}))
    out.push_back(agency_pending_item(con, agency_outbox_row(r), timezone, cfg, grants, evidence_reads));
  return out;
}

std::optional<ordered_json> standing_grant(store::Db& con, const ordered_json& cfg, const ordered_json& row) {
  return agency_standing_grant(con, cfg, row, nullptr);
}

// An offer is made only when taint is what holds the action back: the type can be granted, the row
// is still proposed and tainted, its codes name taint as the reason, no grant covers the type yet,
// the agency is on and the type's mode is auto. The row is tested first, so that most refusals
// need no settings.
std::optional<ordered_json> agency_standing_grant(store::Db& con, const ordered_json& cfg, const ordered_json& row,
                                                  AgencyGrantGate* gate) {
  const std::string type = agency_mapping_text(row, "action_type");
  const char* scope_label = agency_grant_scope_label(type);
  if (!scope_label) return std::nullopt;
  if (agency_mapping_text(row, "status") != "proposed") return std::nullopt;
  // The conditional gives a temporary copy, which the const reference keeps alive; a missing key
  // becomes null and so not tainted.
  const ordered_json& tainted = row.is_object() && row.contains("tainted") ? row["tainted"] : ordered_json();
  if (!util::truthy(tainted)) return std::nullopt;
  if (!agency_has(ledger::json_list(agency_mapping_text(row, "reason_codes")), "taint_requires_confirmation"))
    return std::nullopt;
  AgencyGrantGate fresh;
  // Lets the code below fill the gate in the same way whether or not the caller brought one.
  AgencyGrantGate& g = gate ? *gate : fresh;
  if (!g.scopes) g.scopes = grace::taint_auto_scopes(cfg);
  if (agency_has(*g.scopes, type)) return std::nullopt;
  if (!g.agency_on) g.agency_on = policy::agency_enabled(con);
  if (!*g.agency_on) return std::nullopt;
  auto mode = g.modes.find(type);
  if (mode == g.modes.end()) mode = g.modes.emplace(type, policy::configured_mode(con, type)).first;
  // Under any other mode the action would still ask first, so a grant for taint would not let it
  // run.
  if (mode->second != "auto") return std::nullopt;
  const ordered_json& id = row.is_object() && row.contains("id") ? row["id"] : ordered_json();
  // The token covers the id, type, update time, parameters and source references. A change to one
  // of them gives another token, so an offer made earlier no longer matches the row. The order and
  // the JSON form are part of the token too.
  ordered_json identity = ordered_json::array(
      {id, type, agency_mapping_text(row, "updated_at"), agency_mapping_text(row, "params"),
       agency_mapping_text(row, "source_refs")});
  ordered_json offer = util::object_with_room(2);
  offer["token"] = util::sha256_hex(util::readable_json(identity));
  offer["scope_label"] = scope_label;
  return offer;
}

// Lists actions left unfinished by a crash first, then the settled ones of the last days, newest
// first. Rows of both parts share their main keys; the code key is set on interrupted ones alone.
ordered_json recent_outcomes(store::Db& con, const util::Clock* clock, int days, int limit) {
  ordered_json out = ordered_json::array();
  if (limit <= 0) return out;
  const auto now = util::clock_or_system(clock).now();
  // The query compares times as text, which works because ISO times in one form and zone sort in
  // order of time.
  const std::string since = util::iso_utc(now - std::chrono::days(days));
  // A row a crash left executing is never out of sight, however old, nor
  // counted against the cap: first, newest first, with its fixed code and words.
  auto left = ledger::interrupted_executing(con);
  // Goes backwards through the list to put the newest first.
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    const ordered_json& row = *it;
    const std::string kind = agency_mapping_text(row, "action_type");
    const bool tainted = util::truthy(row.value("tainted", ordered_json()));
    ordered_json item = util::object_with_room(10);
    item["action_id"] = row["id"];
    item["kind"] = kind;
    item["summary"] = summary(kind, agency_object(agency_mapping_text(row, "params")));
    item["when"] = agency_mapping_text(row, "updated_at");
    item["what_happened"] = ledger::INTERRUPTED_TEXT;
    item["code"] = ledger::INTERRUPTED_CODE;
    item["why"] = why_it_happened(ledger::json_list(agency_mapping_text(row, "reason_codes")));
    item["from_message"] = tainted;
    // A missing requires_confirmation counts as 1, the same default as in agency_outbox_row.
    if (tainted && util::truthy(row.value("requires_confirmation", ordered_json(1))))
      item["cannot_auto_run_because"] = TAINT_EXPLANATION;
    out.push_back(std::move(item));
  }
  // settled_at is the time of execution, or the last update for rows that never ran, and the id
  // settles ties. There is no LIMIT because the loop drops some rows, and those must not use up
  // the count.
  auto st = con.prepare(
      "SELECT id, created_at, updated_at, action_type, params, status, disposition, reason_codes, source_refs, "
      "tainted, requires_confirmation, result, failure, executed_at, COALESCE(executed_at, updated_at) AS settled_at "
      "FROM action_outbox WHERE status IN ('executed', 'failed', 'rejected', 'expired') "
      "AND COALESCE(executed_at, updated_at) >= ? ORDER BY settled_at DESC, id DESC");
  st.bind(1, since);
  // Interrupted rows come on top of the limit: with 2 of them and a limit of 20, the loop stops at
  // 22.
  const int cap = static_cast<int>(out.size()) + limit;
  while (static_cast<int>(out.size()) < cap && st.step()) {
    const store::Row r = st.row();
    const OutboxRow o = agency_outbox_row(r);
    // Executed rows marked plan_mirror are left out, while one that failed, was rejected or
    // expired is still shown. The parameters are an object even when the stored text was bad, so
    // value() does not throw here.
    if (o.status == "executed" && util::truthy(o.params.value("plan_mirror", ordered_json()))) continue;
    ordered_json item = util::object_with_room(9);
    item["action_id"] = o.id;
    item["kind"] = o.action_type;
    item["summary"] = summary(o.action_type, o.params);
    item["when"] = agency_col(r, "settled_at");
    item["what_happened"] = what_happened(agency_row_mapping(o));
    item["why"] = why_it_happened(o.reason_codes);
    item["from_message"] = o.tainted;
    if (o.tainted && o.requires_confirmation) item["cannot_auto_run_because"] = TAINT_EXPLANATION;
    out.push_back(std::move(item));
  }
  return out;
}

ordered_json agency_page(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // One read snapshot, so the three lists agree with each other.
  const bool own_snapshot = !con.in_transaction();
  // Inside a caller's transaction none is begun or ended here; the caller's own snapshot serves.
  if (own_snapshot) con.begin();
  ordered_json body = util::object_with_room(3);
  try {
    body["pending"] = pending_decisions(con, PENDING_CAP, util::configured_zone(cfg), &cfg);
    body["recent"] = recent_outcomes(con, &clock);
    body["policies"] = scope_policies(con);
  } catch (...) {
    // Ends the snapshot before the error goes on, so the connection is not left in an open
    // transaction.
    if (own_snapshot) con.rollback();
    throw;
  }
  // Nothing was written, so a rollback is enough to end the snapshot.
  if (own_snapshot) con.rollback();
  return body;
}

ordered_json scope_policies(store::Db& con) {
  ordered_json out = ordered_json::array();
  for (const auto& e : policy::list_policies(con)) {
    ordered_json item = util::object_with_room(6);
    item["action_type"] = e.action_type;
    item["label"] = action_label(e.action_type);
    item["how_it_works"] = mode_text(e.mode);
    // Both flags are false for the modes that ask or give notice first; how_it_works then carries
    // the difference.
    item["always_allowed"] = e.mode == "auto";
    item["never_allowed"] = e.mode == "forbidden";
    item["updated_at"] = e.updated_at;
    out.push_back(std::move(item));
  }
  return out;
}

// The query narrows the rows and agency_pile_member makes the decision on the parsed codes and
// references. The limit applies to the query, so rows dropped afterwards make the list shorter.
ordered_json pending_intake_decisions(store::Db& con, int limit) {
  ordered_json out = ordered_json::array();
  if (limit <= 0) return out;
  privacy::DisplayBatch display;
  const std::string sql = std::string(AGENCY_INTAKE_SELECT) +
                          "WHERE d.resolved = 0 AND r.delivered = 0 AND instr(r.reason_codes, ?) > 0 "
                          "ORDER BY d.id DESC LIMIT ?";
  // The quotes are part of the search, so that the code is matched as a whole JSON string and not
  // as a piece of a longer one.
  const std::string needle = std::string("\"") + intervene::coalesce::MEMBER_CODE + "\"";
  for (const auto& r : con.query(sql, {needle, std::min(limit, PENDING_CAP)}))
    if (agency_pile_member(r)) out.push_back(agency_intake_item(con, r));
  return out;
}

// Uses the row test of the list, so an id whose decision is resolved, delivered or able to run
// something gives none, just as an unknown id does.
std::optional<ordered_json> pending_intake_decision(store::Db& con, std::int64_t decision_id) {
  auto r = con.query_one(std::string(AGENCY_INTAKE_SELECT) + "WHERE d.id = ?", {decision_id});
  if (!r || !agency_pile_member(*r)) return std::nullopt;
  return agency_intake_item(con, *r);
}

namespace {

constexpr std::size_t ASK_EXCERPT_CHARS = 280;

// An unresolved ask that no delivered notice carries (a delivered one is
// answered where it arrived) and whose recommendation, if any, carries
// nothing that a tap could run.
bool agency_open_ask(const store::Row& r) {
  if (r.opt_int("resolved").value_or(0) != 0 || agency_col(r, "decision") != "ask") return false;
  // A decision without a recommendation passes here, unlike in agency_pile_member, and no member
  // code is asked for.
  if (!r.is_null("rec_id") && r.opt_int("delivered").value_or(0) != 0) return false;
  for (const auto& ref : ledger::json_list(agency_col(r, "goal_refs")))
    for (const auto& prefix : EXECUTABLE_REF_PREFIXES())
      if (ref.rfind(prefix, 0) == 0) return false;
  return true;
}

// Accepts "message:<digits>", in the singular, unlike the "messages:" references above. Another
// kind of source, a malformed number or a message no longer stored gives null, and the ask is then
// shown without its message.
ordered_json agency_asked_message(store::Db& con, const std::string& source_ref) {
  if (source_ref.rfind("message:", 0) != 0) return ordered_json();
  const std::string digits = source_ref.substr(8);
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return ordered_json();
  const auto m = con.query_one(
      "SELECT sender_raw, sender_name, sender_alias, subject, body, ts, is_from_me FROM messages WHERE id = ?",
      {std::stoll(digits)});
  if (!m) return ordered_json();
  std::string from = "You";
  if (m->opt_int("is_from_me").value_or(0) == 0) {
    // Alias, name and raw sender are tried in turn, and each is tested after rehydration, so one
    // that comes out empty passes the turn to the next.
    from = privacy::rehydrate(con, m->opt_text("sender_alias").value_or(""));
    if (from.empty()) from = privacy::rehydrate(con, m->opt_text("sender_name").value_or(""));
    if (from.empty()) from = privacy::rehydrate(con, m->opt_text("sender_raw").value_or(""));
    if (from.empty()) from = "Unknown sender";
  }
  ordered_json out = util::object_with_room(4);
  out["from"] = from;
  const std::string subject = privacy::rehydrate(con, m->opt_text("subject").value_or(""));
  // An empty subject becomes null, so a reader can tell "no subject" without comparing texts.
  out["subject"] = subject.empty() ? ordered_json() : ordered_json(subject);
  // Cut last, so the limit counts characters of the text as it is shown, without leading or
  // trailing blanks.
  out["excerpt"] = privacy::cut_chars(privacy::strip(privacy::rehydrate(con, m->opt_text("body").value_or(""))),
                                      ASK_EXCERPT_CHARS);
  out["received_at"] = m->opt_text("ts").value_or("");
  return out;
}

}  // namespace

ordered_json open_ask_decisions(store::Db& con, int limit) {
  ordered_json out = ordered_json::array();
  if (limit <= 0) return out;
  const std::string sql = std::string(AGENCY_INTAKE_SELECT) +
                          "WHERE d.resolved = 0 AND d.decision = 'ask' ORDER BY d.id DESC LIMIT ?";
  // As with the pile, the limit applies before the row test, so fewer items than asked for may
  // come back.
  for (const auto& r : con.query(sql, {std::min(limit, PENDING_CAP)})) {
    if (!agency_open_ask(r)) continue;
    ordered_json item = agency_intake_item(con, r);
    // The question is the summary already rehydrated by agency_intake_item, given under a second
    // key.
    item["question"] = item["summary"];
    item["message"] = agency_asked_message(con, agency_col(r, "source_ref"));
    out.push_back(std::move(item));
  }
  return out;
}

// Answers for one id by the same test as the list, so a decision that has since been resolved or
// delivered gives false.
bool open_ask_decision(store::Db& con, std::int64_t decision_id) {
  auto r = con.query_one(std::string(AGENCY_INTAKE_SELECT) + "WHERE d.id = ?", {decision_id});
  return r && agency_open_ask(*r);
}

// Gives the recommendation that a reaction to this decision may be recorded against, or none when
// the decision is not in the pile or shares its recommendation.
std::optional<std::int64_t> intake_signal_target(store::Db& con, std::int64_t decision_id) {
  auto r = con.query_one(std::string(AGENCY_INTAKE_SELECT) + "WHERE d.id = ?", {decision_id});
  if (!r || !agency_pile_member(*r)) return std::nullopt;
  const std::int64_t rec = r->get_int("rec_id");
  const auto others =
      con.scalar_int("SELECT COUNT(*) FROM intake_decisions WHERE recommendation_id = ? AND id <> ?", {rec, decision_id});
  // If decisions 5 and 6 both point to one recommendation, a reaction to 5 would speak for 6 as
  // well, so neither gets a target.
  if (others.value_or(0) != 0) return std::nullopt;
  return rec;
}

}  // namespace kavio::views::agency_view
