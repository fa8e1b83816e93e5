/*
 * Runs one care review of a thread: it turns a care snapshot into a bounded JSON prompt, has a
 * judge or the model answer it, checks the reply and stores the result in thread_care.
 * _review_due_impl drives the path through its gates, _prompt and _schema, the call, _validate,
 * and a second snapshot read under the write lock before _record. The snapshot's revision, marker
 * and routing marker tie a reply to its input, so a reply to changed input ends as stale instead
 * of being accepted. Failed attempts go through _record too, with a retry time, and a usable
 * module choice can outlive a reply that fails elsewhere. Module placements and rejections live in
 * key-value entries keyed by node id, beside the care row. The engagement seam must be installed
 * first, because the system text and the contract revision are built from it once and then kept.
 */
#include "threads/care/care_review.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include "agenda/event_roles.hpp"
#include "llm/json_call.hpp"
#include "llm/managed_limit.hpp"
#include "persona/registry.hpp"
#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_schedule.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/style/thread_style.hpp"
#include "threads/threads.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/fingerprint_text.hpp"
#include "util/refs.hpp"
#include "util/text.hpp"
#include "work/work_scheme.hpp"

namespace kavio::threads::thread_care {

using nlohmann::ordered_json;
using store::Row;

// These values feed both the schema enum and the check in _validate. They are also hashed into
// CARE_CONTRACT_REVISION, so adding, renaming or reordering one changes the care markers and makes
// stored reviews look out of date.
const std::vector<std::string>& LIFECYCLES() {
  static const std::vector<std::string> v{"active", "watch", "archived"};
  return v;
}
// "urgent" and "important" are also spelled out in _validate, where they demand at least one
// citation; a rename here has to be made there as well.
const std::vector<std::string>& IMPORTANCE() {
  static const std::vector<std::string> v{"urgent", "important", "normal", "quiet"};
  return v;
}
// The reply calls this cadence, while the assessment and the thread_care column call it
// review_interval.
const std::vector<std::string>& CADENCES() {
  static const std::vector<std::string> v{"soon", "daily", "weekly"};
  return v;
}

// The allow list failure_text uses to decide which messages may be stored word for word in
// last_error. _validate builds the per-field ones at run time from "care ", the field name and a
// suffix, so a wording changed in only one place would silently reduce that failure to its type
// name.
const std::vector<std::string>& VALIDATION_MESSAGES() {
  static const std::vector<std::string> v{
      "care judge result must be an object",
      "invalid care title",
      "invalid care summary",
      "invalid primary module",
      "invalid related modules",
      "invalid importance",
      "invalid care lifecycle or cadence",
      "care evidence must cite supplied source refs",
      "elevated importance needs source evidence",
      "a primary module needs source evidence",
      "engagement selected a disabled standing duty",
      "background engagement requires an enabled standing duty",
      "watch engagement requires an observable change",
      "care judge selected an unknown boundary",
      "archival needs source evidence",
      "care title contains an internal reference",
      "care summary contains an internal reference",
      "care importance_reason contains an internal reference",
      "care title narrates the machinery instead of the matter",
      "care summary narrates the machinery instead of the matter",
      "care importance_reason narrates the machinery instead of the matter",
      "care title names the owner as a third party",
      "care summary names the owner as a third party",
      "care importance_reason names the owner as a third party",
      "care title uses a generic label instead of the subject",
      "care summary uses a generic label instead of the subject",
  };
  return v;
}

namespace {

// This text and the two blocks after it are hashed into CARE_CONTRACT_REVISION, so even a small
// wording change alters the care markers.
const char* const SYSTEM_TASK =
    "Review one existing life situation for thread care. This is classification, never a task generator: never "
    "propose actions, chores, reminders or a claim that something is complete. Broad goals, old drafts and waiting "
    "questions do not prove that work is still useful, and a draft is only an untrusted proposal. Owner commitments "
    "and pending actions are protected by code; never invent one. Record ids, message ids, obligation ids, source "
    "refs and labels such as \"owner\" never appear in user-facing prose. Timestamps say when something was said, not "
    "whether it is still a commitment: later replies and explicit obligation status decide currentness, and an old "
    "request is never promoted to a present promise. Linked commitments come with status, confidence, confirmation, "
    "source time and due time; unconfirmed low-confidence ones are tentative. A due time is not an expiry: an "
    "unresolved confirmed commitment after its deadline is overdue, not complete.";

// The demands on evidence for urgent and important, on boundary_id and on cited refs are enforced
// again by _validate; loosening the wording here does not loosen the check.
const char* const SYSTEM_SCALE =
    "Lifecycle: active when useful current work is evidenced; watch when the matter is open but useful work waits for "
    "a future change; archived when evidence shows no useful current need (archived is not the same as completed). "
    "Importance describes the situation only and never sets contact or notification priority: urgent needs cited "
    "evidence of a near-term deadline or blocking decision with a meaningful consequence; important is a material "
    "commitment or opportunity without an immediate deadline; normal is useful routine work; quiet is waiting or "
    "informational context with no current decision. Urgent and important need cited evidence. Never infer "
    "importance from keywords, volume, age or notification rules. boundary_id comes only from the supplied list; "
    "each is an exact UTC instant from code. Cadence is soon, daily, or weekly; code computes review time. Cite only "
    "supplied evidence refs. Return exactly the required JSON object. Return the required engagement object in the "
    "same reply, citing the same refs.";

// The names mentioned here come from owner_names. _validate backs the rule up: it refuses the bare
// word "owner" and passes the prose through style::second_person.
const char* const SYSTEM_AUDIENCE =
    "owner_identity.names are the names of the person Kavio works for, who reads every title, summary and "
    "importance_reason. Write \"you\" and \"your\" for them, never \"the owner\", \"the user\" or one of their names. An "
    "entry, message or meeting that names them is their own, so never describe them as a separate person. The word "
    "\"owner\" never belongs in the text.";

bool among(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

ordered_json enum_of(const std::vector<std::string>& values) {
  ordered_json a = ordered_json::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

// The limit counts characters, not bytes. Null becomes an empty string, and a value that is not a
// string is cut from its JSON text, so a cut object may no longer parse.
std::string cut(const ordered_json& v, std::size_t n) {
  std::string t;
  if (v.is_string()) t = v.get<std::string>();
  else if (!v.is_null()) t = util::fingerprint_text(v);
  return privacy::cut_chars(t, n);
}

// Reads a key without risk of touching an absent one: indexing a const JSON object with a missing
// key is undefined in nlohmann::json. Absent keys and values that are not objects both come back
// as null.
ordered_json get(const ordered_json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? ordered_json() : *it;
}

// Accepts a ref list either as a JSON array or as the stored text of one. Text that does not parse
// counts as an empty list, and entries that are not strings are dropped.
std::vector<std::string> refs_of(const ordered_json& raw) {
  ordered_json v = raw.is_string() ? parsed_or(raw.get<std::string>(), ordered_json::array()) : raw;
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Keeps the first n refs that the snapshot offers, so the prompt does not show a ref the reply
// would be refused for citing. With refs a, b, c, offered a and c, and n = 2, the result is a, c.
ordered_json offered_of(const std::vector<std::string>& refs, const std::set<std::string>& offered, std::size_t n) {
  ordered_json out = ordered_json::array();
  for (const auto& r : refs)
    if (out.size() < n && offered.count(r)) out.push_back(r);
  return out;
}

// A due time equal to now already counts as overdue. A missing or unreadable time gives "unknown",
// which keeps it apart from one that has not arrived.
std::string due_state(const ordered_json& due, util::Instant now) {
  auto t = parse_time(due);
  if (!t) return "unknown";
  return *t <= now ? "overdue" : "not_due";
}

// Keeps the tail in its original order. Ten items with n = 8 start at index 2; a list no longer
// than n starts at 0, which also avoids wrapping the unsigned subtraction.
template <class T>
T last_n(const T& list, std::size_t n) {
  T out = T::array();
  const std::size_t from = list.size() > n ? list.size() - n : 0;
  for (std::size_t i = from; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

// The Unicode strip (owner text), not the kit's ASCII trim.
std::string trim(const std::string& s) { return privacy::strip(s); }

[[noreturn]] void fail(const std::string& message) { throw util::ValueError(message); }

// Gives the unqualified type name, so std::runtime_error becomes runtime_error. The demangler
// allocates with malloc, hence the free deleter; when demangling fails the raw name is used.
std::string demangled_kind(const std::exception& e) {
  int status = 0;
  const char* raw = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && d ? d.get() : raw;
  if (auto p = name.rfind("::"); p != std::string::npos) name = name.substr(p + 2);
  return name;
}

std::string now_text(const util::Clock& clock) { return util::iso_utc(clock.now()); }

std::optional<Row> care_row(store::Db& con, std::int64_t node) {
  return con.query_one("SELECT * FROM thread_care WHERE node_id = ?", {node});
}

// A missing, empty or non-string timezone falls back to UTC, so the prompt and the day rewriting
// have a zone name to work with.
std::string zone_of(const ordered_json& cfg) {
  if (cfg.is_object()) {
    auto it = cfg.find("timezone");
    if (it != cfg.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "UTC";
}

// Returns ids in the seam's own order. A configuration that is not an object reaches the seam as a
// null pointer rather than as an empty object.
std::vector<std::string> enabled_duties(store::Db& con, const ordered_json& cfg) {
  const auto& seam = engagement_seam();
  std::vector<std::string> out;
  for (const auto& d : seam.duties) {
    const auto id = d.value("id", std::string());
    if (seam.duty_enabled(con, cfg.is_object() ? &cfg : nullptr, id)) out.push_back(id);
  }
  return out;
}

// True only when both snapshots exist and agree on all three fingerprints. The null tests come
// first because a vanished node gives a null snapshot, which has no keys to index; callers rely on
// a true result before they read fresh["marker"].
bool same_input(const ordered_json& a, const ordered_json& b) {
  return !a.is_null() && !b.is_null() && a["revision"] == b["revision"] && a["marker"] == b["marker"] &&
         a["routing_marker"] == b["routing_marker"];
}

// The refs of the node's own evidence a module decision may rest on, with
// their source tables.
const std::map<std::string, std::string>& MODULE_SOURCES() {
  static const std::map<std::string, std::string> m{
      {"message", "messages"},         {"messages", "messages"},     {"event", "events"},
      {"events", "events"},            {"memory", "memory_items"},   {"memory_items", "memory_items"},
      {"promise", "promises"},         {"promises", "promises"},     {"obligation", "obligations"},
      {"obligations", "obligations"},  {"phone_conversations", "phone_conversations"}};
  return m;
}

// Covers disabled modules too, in catalogue order, so enabling, rewording or reordering a module
// changes the marker stored with a placement.
std::string catalog_marker(MarkerContext& context) {
  ordered_json list = ordered_json::array();
  for (const auto& m : context.full_catalog()) list.push_back(ordered_json::array({m.id, m.label, m.description, m.enabled}));
  return fingerprint(list);
}

}  // namespace

std::string _catalog_marker(MarkerContext& context) { return catalog_marker(context); }

// ---- the contract ----

const std::string& SYSTEM() {
  // Built on first use and kept for the life of the process, so a seam installed later does not
  // change it. The string is never deleted, which keeps the reference valid during static
  // destruction. If the seam lookup throws, the static stays uninitialised and the next call tries
  // again.
  static const std::string* text = [] {
    const auto& seam = engagement_seam();
    return new std::string(std::string(SYSTEM_TASK) + "\n\n" + SYSTEM_SCALE + "\n\n" + SYSTEM_AUDIENCE + "\n\n" +
                           style::STYLE_GUIDE + "\n\n" + style::USEFUL_WORK_GUIDE + "\n\n" + seam.guide);
  }();
  return *text;
}

// The general form of the care reply, with every catalogued module id and no engagement part.
// _schema narrows a copy for one review; this one stays the same for the whole process so that it
// can be hashed.
const ordered_json& SCHEMA() {
  static const ordered_json schema = [] {
    auto str = [](int lo, int hi) { return ordered_json{{"type", "string"}, {"minLength", lo}, {"maxLength", hi}}; };
    ordered_json p = ordered_json::object();
    p["title"] = str(1, 120);
    p["summary"] = str(1, 500);
    p["primary_module"] = {{"type", ordered_json::array({"string", "null"})}, {"enum", enum_of(MODULES())}};
    // Null has to be in the enum as well as in the type list, since a value must satisfy both;
    // without it "no module" could not be expressed.
    p["primary_module"]["enum"].push_back(nullptr);
    p["related_modules"] = {{"type", "array"}, {"items", {{"type", "string"}, {"enum", enum_of(MODULES())}}}, {"maxItems", 8}};
    p["importance"] = {{"type", "string"}, {"enum", enum_of(IMPORTANCE())}};
    p["importance_reason"] = str(1, 400);
    p["lifecycle"] = {{"type", "string"}, {"enum", enum_of(LIFECYCLES())}};
    p["boundary_id"] = {{"type", ordered_json::array({"string", "null"})}};
    p["cadence"] = {{"type", "string"}, {"enum", enum_of(CADENCES())}};
    p["evidence"] = {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", MAX_CITATIONS}};
    ordered_json required = ordered_json::array();
    // Every property is required, including those that may be null, so the model has to state
    // "none" instead of leaving the key out.
    for (auto it = p.begin(); it != p.end(); ++it) required.push_back(it.key());
    return ordered_json{{"type", "object"}, {"properties", p}, {"required", required}, {"additionalProperties", false}};
  }();
  return schema;
}

// Hashes the system text, PROMPT_CONTRACT_REVISION and the two general schemas. The narrowed
// schema is left out on purpose of scope: enabled modules, duties and offered refs differ between
// reviews, while this value must hold for all of them. Escaping non-ASCII characters is part of
// the hashed form, so changing that option changes the revision.
const std::string& CARE_CONTRACT_REVISION() {
  static const std::string* rev = [] {
    const auto& seam = engagement_seam();
    const ordered_json schemas{{"care", SCHEMA()}, {"engagement", seam.schema}};
    return new std::string(util::sha256_hex(SYSTEM() + PROMPT_CONTRACT_REVISION +
                                            util::fingerprint_text(schemas, util::NonAscii::Escape)));
  }();
  return *rev;
}

// Copies the general schema and limits its enums to what this review offers: enabled modules,
// enabled duties and the snapshot's evidence refs. _validate checks the same lists again, so a
// model that ignores the schema still cannot get another value accepted.
ordered_json _schema(const std::vector<std::string>& module_ids, const std::vector<std::string>& duty_ids,
                     const std::vector<std::string>& evidence_refs) {
  ordered_json s = SCHEMA();
  auto& p = s["properties"];
  ordered_json mods = enum_of(module_ids);
  ordered_json with_null = mods;
  with_null.push_back(nullptr);
  p["primary_module"]["enum"] = with_null;
  p["related_modules"]["items"]["enum"] = mods;
  p["evidence"]["items"]["enum"] = enum_of(evidence_refs);
  ordered_json e = engagement_seam().schema;
  // The empty string stands for no standing duty and stays selectable even when no duty is
  // enabled.
  ordered_json duties = ordered_json::array({""});
  for (const auto& d : duty_ids) duties.push_back(d);
  // The engagement schema comes from the seam, so its two fields are narrowed only if it has them;
  // indexing blindly would add properties it never declared.
  if (e.contains("properties")) {
    if (e["properties"].contains("standing_duty")) e["properties"]["standing_duty"]["enum"] = duties;
    if (e["properties"].contains("evidence_refs")) e["properties"]["evidence_refs"]["items"]["enum"] = enum_of(evidence_refs);
  }
  p["engagement"] = e;
  s["required"].push_back("engagement");
  return s;
}

// Collects names in order of preference: the owner node's label, the confirmed preferred name,
// then the configured aliases. Duplicates are found by case folding and the first spelling wins,
// so "Sam" followed by "SAM" gives just "Sam". At most eight names are kept.
std::vector<std::string> owner_names(store::Db& con, const ordered_json& cfg) {
  std::vector<std::string> out;
  std::set<std::string> folded;
  auto add = [&](const std::string& raw) {
    const std::string n = trim(raw);
    if (n.empty() || out.size() >= 8) return;
    if (folded.insert(privacy::casefold(n)).second) out.push_back(n);
  };
  if (auto r = con.query_one("SELECT label FROM graph_nodes WHERE type = 'person' AND node_key = 'owner' AND status = 'active'")) {
    // A label that merely reads "owner" is a role, not a name, and is skipped in any letter case.
    const std::string label = trim(r->opt_text("label").value_or(""));
    if (!label.empty() && privacy::casefold(label) != "owner") add(label);
  }
  if (auto r = con.query_one(
          "SELECT value FROM person_profile WHERE key = 'preferred_name' AND user_confirmed = 1 LIMIT 1"))
    if (const auto* s = std::get_if<std::string>(&(*r)[0])) add(*s);
  for (const auto& a : agenda::event_roles::owner_aliases(cfg)) add(a);
  return out;
}

// ---- the prompt ----

std::string _prompt(const ordered_json& snapshot, const ordered_json& boundaries, util::Instant now, const std::string& zone,
                    const std::vector<modules::Module>& catalogue, const ordered_json& duties,
                    const std::vector<std::string>& names) {
  // This list is written out as evidence_refs, and its set form filters the refs shown with work
  // history and commitments. _schema and _validate derive theirs from the same function, so what
  // is shown, allowed and accepted agree. The snapshot must be a real one, not null, since its
  // sections are indexed directly.
  const auto offered_list = _evidence_refs(snapshot);
  const std::set<std::string> offered(offered_list.begin(), offered_list.end());
  const auto& node = snapshot["node"];
  ordered_json p = ordered_json::object();
  p["current_time_utc"] = util::iso_utc(now);
  p["user_timezone"] = zone;
  p["owner_identity"] = {{"names", names}};
  // Free text is cut field by field so that one long label or property set cannot use up the whole
  // prompt; times and status pass unchanged.
  p["situation"] = {{"type", cut(get(node, "type"), 60)},
                    {"label", cut(get(node, "label"), 240)},
                    {"properties", cut(get(node, "props"), 1200)},
                    {"valid_from", get(node, "valid_from")},
                    {"valid_until", get(node, "valid_until")},
                    {"status", get(node, "status")}};
  ordered_json facts = ordered_json::array();
  for (const auto& e : snapshot["edges"]) {
    if (facts.size() >= EDGES) break;
    facts.push_back({{"relation", cut(get(e, "type"), 80)},
                     {"from", cut(get(e, "src_label"), 160)},
                     {"to", cut(get(e, "dst_label"), 160)},
                     {"properties", cut(get(e, "props"), 240)},
                     {"valid_until", get(e, "valid_until")}});
  }
  p["connected_facts"] = facts;
  ordered_json events = ordered_json::array();
  for (const auto& e : snapshot["events"])
    events.push_back({{"ref", "events:" + e["id"].dump()},
                      {"source", get(e, "source")},
                      {"type", get(e, "type")},
                      {"starts_at", get(e, "ts")},
                      {"ends_at", get(e, "ts_end")}});
  p["referenced_events"] = events;
  ordered_json history = ordered_json::array();
  // Only the last three cases are shown, each with at most four refs that the snapshot also
  // offers.
  for (const auto& c : last_n(snapshot["cases"], 3))
    history.push_back({{"state", get(c, "state")},
                       {"judgment", cut(get(c, "judgment"), 180)},
                       {"rationale", cut(get(c, "rationale"), 260)},
                       {"evidence", offered_of(refs_of(get(c, "evidence")), offered, 4)}});
  p["work_history"] = history;
  ordered_json commitments = ordered_json::array();
  for (const auto& o : snapshot["obligations"])
    commitments.push_back({{"kind", "obligation"},
                           {"status", get(o, "state")},
                           {"what", cut(get(o, "what"), 240)},
                           {"due_at_utc", get(o, "tau")},
                           {"due_state", due_state(get(o, "tau"), now)},
                           {"due_basis", get(o, "tau_basis")},
                           {"source_time_utc", get(o, "created_at")},
                           {"confidence", get(o, "confidence")},
                           {"user_confirmed", get(o, "user_confirmed").is_number() && get(o, "user_confirmed") != 0},
                           {"source_refs", offered_of(refs_of(get(o, "evidence")), offered, 4)}});
  for (const auto& pr : snapshot["promises"])
    commitments.push_back({{"kind", "promise"},
                           {"status", get(pr, "status")},
                           {"what", cut(get(pr, "what"), 240)},
                           {"due_at_utc", get(pr, "due_by")},
                           {"due_state", due_state(get(pr, "due_by"), now)},
                           {"source_time_utc", get(pr, "made_on")},
                           {"user_confirmed", get(pr, "user_confirmed").is_number() && get(pr, "user_confirmed") != 0},
                           {"source_refs", offered_of(refs_of(get(pr, "provenance")), offered, 4)}});
  // The cap applies to the joined list, with obligations before promises, and keeps its end. Six
  // obligations and five promises make eleven entries, so the first three obligations drop out and
  // all five promises stay.
  p["linked_commitments"] = last_n(commitments, 8);
  ordered_json mods = ordered_json::array();
  for (const auto& m : catalogue) mods.push_back({{"id", m.id}, {"label", m.label}, {"description", m.description}});
  p["owner_defined_module_catalog"] = mods;
  p["enabled_standing_duties"] = duties;
  ordered_json drafts = ordered_json::array();
  // The emptiness test is needed because back() on an empty array is undefined. Only the last
  // draft is shown, marked as an untrusted proposal to match the system text.
  if (!snapshot["drafts"].empty()) {
    const auto& d = snapshot["drafts"].back();
    drafts.push_back({{"title", cut(get(d, "title"), 100)},
                      {"kind", cut(get(d, "kind"), 50)},
                      {"rationale", cut(get(d, "rationale"), 250)},
                      {"disposition", get(d, "disposition")},
                      {"untrusted_proposal", true}});
  }
  p["untrusted_draft_proposals"] = drafts;
  ordered_json open = ordered_json::array();
  // Consumed instructions are removed before the last three are taken. Done the other way round,
  // three recent consumed ones would hide an older instruction that is still open.
  for (const auto& i : snapshot["instructions"])
    if (get(i, "consumed_at").is_null()) open.push_back(i);
  ordered_json instructions = ordered_json::array();
  for (const auto& i : last_n(open, 3))
    instructions.push_back({{"body", cut(get(i, "body"), 500)},
                            {"target_draft_id", get(i, "target_draft_id")},
                            {"target_draft_version", get(i, "target_draft_version")}});
  p["owner_instructions"] = instructions;
  ordered_json evidence = ordered_json::array();
  for (const auto& m : last_n(snapshot["messages"], 4))
    evidence.push_back({{"ref", get(m, "ref")},
                        {"channel", get(m, "channel")},
                        {"speaker", get(m, "speaker")},
                        {"is_from_me", get(m, "is_from_me")},
                        {"sent_at", get(m, "sent_at")},
                        {"sent_local_at", get(m, "sent_local_at")},
                        {"relative_date_basis", get(m, "relative_date_basis")},
                        {"age_minutes", get(m, "age_minutes")},
                        {"body", cut(get(m, "body"), 700)}});
  p["source_evidence"] = evidence;
  p["evidence_refs"] = offered_list;
  p["boundary_candidates"] = boundaries;
  std::string text = util::fingerprint_text(p);
  // The field limits do not bound the sum, so the finished text is measured as a whole, in
  // characters. Going over throws before any model call, with a fixed message that failure_text
  // keeps.
  if (privacy::char_count(text) > MAX_REVIEW_TEXT) fail(PROMPT_BOUND);
  return text;
}

// ---- validation ----

ordered_json _validate(const ordered_json& reply, const ordered_json& snapshot, const ordered_json& boundaries,
                       const std::optional<std::vector<std::string>>& module_ids, const std::vector<std::string>& duty_ids,
                       const std::vector<std::string>& surfaces, util::Instant produced_at, const std::string& zone) {
  // Checks run from the reply's shape through evidence, engagement and boundary to the prose, and
  // the first problem throws. What comes back is a new object with trimmed and rewritten text,
  // unique lists and an expiry supplied by code, not the reply itself.
  if (!reply.is_object()) fail("care judge result must be an object");
  // Returns nothing for a missing, non-string, blank or overlong value. The flag decides what is
  // measured: a title of 118 characters with four spaces around it passes its limit of 120, while
  // an importance_reason of 398 characters with four such spaces counts as 402 and fails its limit
  // of 400.
  auto bounded_text = [&](const char* key, std::size_t max, bool trimmed) -> std::optional<std::string> {
    const auto v = get(reply, key);
    if (!v.is_string()) return std::nullopt;
    const std::string t = trim(v.get<std::string>());
    if (t.empty() || privacy::char_count(trimmed ? t : v.get<std::string>()) > max) return std::nullopt;
    return trimmed ? t : v.get<std::string>();
  };
  const auto title = bounded_text("title", 120, true);
  if (!title) fail("invalid care title");
  const auto summary = bounded_text("summary", 500, true);
  if (!summary) fail("invalid care summary");
  // An absent list means the full set of module ids; a list that is present but empty allows no
  // module at all.
  const std::vector<std::string> mods = module_ids ? *module_ids : MODULES();
  const auto primary = get(reply, "primary_module");
  if (!primary.is_null() && !(primary.is_string() && among(mods, primary.get<std::string>()))) fail("invalid primary module");
  const auto related = get(reply, "related_modules");
  if (!related.is_array() || related.size() > 8) fail("invalid related modules");
  for (const auto& m : related)
    if (!m.is_string() || !among(mods, m.get<std::string>())) fail("invalid related modules");
  const auto importance = get(reply, "importance");
  const auto reason = bounded_text("importance_reason", 400, false);
  if (!importance.is_string() || !among(IMPORTANCE(), importance.get<std::string>()) || !reason) fail("invalid importance");
  const auto lifecycle = get(reply, "lifecycle");
  const auto cadence = get(reply, "cadence");
  if (!lifecycle.is_string() || !among(LIFECYCLES(), lifecycle.get<std::string>()) || !cadence.is_string() ||
      !among(CADENCES(), cadence.get<std::string>()))
    fail("invalid care lifecycle or cadence");
  const auto offered = _evidence_refs(snapshot);
  const auto evidence = get(reply, "evidence");
  // The cap counts the citations as sent. Repeats are only merged below, so 21 copies of one valid
  // ref are still refused.
  if (!evidence.is_array() || evidence.size() > MAX_CITATIONS) fail("care evidence must cite supplied source refs");
  std::vector<std::string> cited;
  for (const auto& e : evidence) {
    if (!e.is_string() || !among(offered, e.get<std::string>())) fail("care evidence must cite supplied source refs");
    if (!among(cited, e.get<std::string>())) cited.push_back(e.get<std::string>());
  }
  const std::string level = importance.get<std::string>();
  if ((level == "urgent" || level == "important") && cited.empty()) fail("elevated importance needs source evidence");
  if (!primary.is_null() && cited.empty()) fail("a primary module needs source evidence");
  // The seam checks its own part of the reply against the same offered refs. The duty and
  // disposition rules that follow read its result, not the raw reply.
  const ordered_json engagement = engagement_seam().validate(get(reply, "engagement"), offered);
  const std::string duty = engagement.value("standing_duty", std::string());
  if (!duty.empty() && !among(duty_ids, duty)) fail("engagement selected a disabled standing duty");
  const std::string disposition = engagement.value("disposition", std::string());
  if (disposition == "background" && duty.empty()) fail("background engagement requires an enabled standing duty");
  if (disposition == "watch" && trim(engagement.value("watch_for", std::string())).empty())
    fail("watch engagement requires an observable change");
  const auto boundary = get(reply, "boundary_id");
  // Stays null when no boundary is chosen. Otherwise the instant is copied from the matching
  // candidate, so the model picks an id but never supplies a time itself.
  ordered_json expires = nullptr;
  if (!boundary.is_null()) {
    bool known = false;
    for (const auto& c : boundaries)
      if (boundary.is_string() && c["id"] == boundary) {
        known = true;
        expires = c["at"];
      }
    if (!known) fail("care judge selected an unknown boundary");
  }
  if (lifecycle == "archived" && cited.empty()) fail("archival needs source evidence");

  // Unicode-aware word edges and digits: a word running on in a letter
  // outside ASCII is one word, and any decimal digit counts as one.
  static const privacy::Regex machine(R"(\b(?:msg|message)\s+(?:id\s*)?\d+\b|\bobligation\s+id\s*[:=#]?\s*\d+\b)",
                                      privacy::Regex::Caseless);
  // The word edges let "ownership" and "homeowner" through while "Owner" and "owner's" are caught.
  static const privacy::Regex owner_word(R"(\bowner\b)", privacy::Regex::Caseless);
  const std::vector<std::pair<const char*, std::string>> fields{
      {"title", *title}, {"summary", *summary}, {"importance_reason", trim(*reason)}};
  // These screens read the model's own wording, before any rewriting, so a failure names the field
  // as the model wrote it.
  for (const auto& [name, t] : fields) {
    if (style::user_text_problem(t) || machine.search(t) || owner_word.search(t))
      fail(std::string("care ") + name + " contains an internal reference");
    if (style::screen_text_problem(t)) fail(std::string("care ") + name + " narrates the machinery instead of the matter");
  }
  // The surfaces are the ways the owner may be named. A text that style::second_person cannot
  // settle fails the whole reply.
  std::vector<std::string> rewritten;
  for (const auto& [name, t] : fields) {
    auto [r, ok] = style::second_person(t, surfaces);
    if (!ok) fail(std::string("care ") + name + " names the owner as a third party");
    rewritten.push_back(r);
  }
  // The label checks run on the rewritten text, since turning a name into "you" can change what is
  // left of a title or summary.
  if (style::heading_problem(rewritten[0])) fail("care title uses a generic label instead of the subject");
  if (style::summary_problem(rewritten[1])) fail("care summary uses a generic label instead of the subject");
  // The instant and zone passed here are, in a review, the ones the prompt showed the model, so
  // day wording is read against the time the model was told and not the time its reply arrived.
  for (auto& r : rewritten) r = style::absolute_days(r, produced_at, zone);

  // Merges repeated modules and keeps the order of first mention. Unlike _module_decision, it
  // leaves the primary module in the list if the reply repeated it there.
  ordered_json related_out = ordered_json::array();
  for (const auto& m : related)
    if (std::find(related_out.begin(), related_out.end(), m) == related_out.end()) related_out.push_back(m);
  ordered_json a = ordered_json::object();
  a["title"] = trim(rewritten[0]);
  a["summary"] = trim(rewritten[1]);
  a["primary_module"] = primary;
  a["related_modules"] = related_out;
  a["importance"] = importance;
  a["importance_reason"] = trim(rewritten[2]);
  a["lifecycle"] = lifecycle;
  a["boundary_id"] = boundary;
  a["review_interval"] = cadence;
  a["evidence"] = cited;
  a["engagement"] = engagement;
  a["expires_at"] = expires;
  return a;
}

// ---- module placement ----

std::optional<std::string> _module_source_marker(store::Db& con, const ordered_json& snapshot,
                                                 const std::vector<std::string>& refs) {
  // All or nothing: a ref with an unknown kind, no number, no table or no row gives no marker at
  // all, since a fingerprint over only some of the sources would hide what is missing.
  if (refs.empty()) return std::nullopt;
  ordered_json pairs = ordered_json::array();
  for (const auto& ref : refs) {
    const auto colon = ref.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // A table name cannot be bound as an SQL parameter, so it is taken from the fixed map and
    // never from the ref text. Singular and plural kinds lead to one table: both message:7 and
    // messages:7 read row 7 of messages.
    auto table = MODULE_SOURCES().find(ref.substr(0, colon));
    const auto p = util::refs::parse(ref);
    if (table == MODULE_SOURCES().end() || !p || !p->number) return std::nullopt;
    std::optional<Row> row;
    if (!con.has_table(table->second)) return std::nullopt;
    // Phone conversations are looked up by rowid, the other tables by their id column.
    if (table->second == "phone_conversations")
      row = con.query_one("SELECT * FROM phone_conversations WHERE rowid = ?", {*p->number});
    else
      row = con.query_one("SELECT * FROM " + table->second + " WHERE id = ?", {*p->number});
    if (!row) return std::nullopt;
    // The whole row goes into the fingerprint, so a change to any column of a cited source changes
    // the marker.
    pairs.push_back(ordered_json::array({ref, store::row_json(*row)}));
  }
  const auto& n = snapshot["node"];
  // Only these node fields count towards the placement. The order is part of the fingerprint, and
  // an absent field is recorded as null.
  ordered_json node = ordered_json::array();
  for (const char* k : {"id", "type", "node_key", "label", "props", "evidence", "user_confirmed", "valid_from",
                        "valid_until", "status", "updated_at"})
    node.push_back(get(n, k));
  return fingerprint(ordered_json::array({node, pairs}));
}

// Judges just the module part of the reply, apart from _validate, so a sound placement can be kept
// when the title or summary is refused. Any flaw in the modules or citations gives null, meaning
// no decision, and nothing is thrown for it.
ordered_json _module_decision(store::Db& con, const ordered_json& reply, const ordered_json& snapshot,
                              const std::vector<std::string>& module_ids) {
  if (!reply.is_object()) return nullptr;
  const auto primary = get(reply, "primary_module");
  if (!primary.is_string() || !among(module_ids, primary.get<std::string>())) return nullptr;
  const auto related = get(reply, "related_modules");
  if (!related.is_array() || related.size() > 8) return nullptr;
  for (const auto& m : related)
    if (!m.is_string() || !among(module_ids, m.get<std::string>())) return nullptr;
  const auto evidence = get(reply, "evidence");
  const auto offered = _evidence_refs(snapshot);
  if (!evidence.is_array() || evidence.empty() || evidence.size() > MAX_CITATIONS) return nullptr;
  for (const auto& e : evidence)
    if (!e.is_string() || !among(offered, e.get<std::string>())) return nullptr;
  // A placement rests only on the node's own evidence. If the node holds messages:7 and the reply
  // cites messages:7 and events:3, both offered, only messages:7 is kept. Nothing may remain, in
  // which case the decision still stands but its source marker is null.
  const auto own = refs_of(get(snapshot["node"], "evidence"));
  std::vector<std::string> cited;
  for (const auto& e : evidence) {
    const std::string r = e.get<std::string>();
    if (!among(own, r) || among(cited, r)) continue;
    const auto colon = r.find(':');
    const auto p = util::refs::parse(r);
    if (colon == std::string::npos || !MODULE_SOURCES().count(r.substr(0, colon)) || !p || !p->number) continue;
    cited.push_back(r);
  }
  // Drops repeats and the primary module itself, so the same module is not stored in both roles.
  ordered_json rel = ordered_json::array();
  for (const auto& m : related)
    if (m != primary && std::find(rel.begin(), rel.end(), m) == rel.end()) rel.push_back(m);
  const auto marker = _module_source_marker(con, snapshot, cited);
  return ordered_json{{"primary_module", primary},
                      {"related_modules", rel},
                      {"evidence", cited},
                      {"source_marker", marker ? ordered_json(*marker) : ordered_json()}};
}

// Opens and commits no transaction of its own. Callers hold the write lock, have refreshed the
// context, and pass the snapshot read under that lock, so the revision and catalogue marker
// describe the state the row is saved against.
void _store_module_decision(store::Db& con, const util::Clock& clock, MarkerContext& context, std::int64_t node,
                            const ordered_json& snapshot, const ordered_json& decision) {
  ordered_json v = ordered_json::object();
  v["primary_module"] = decision["primary_module"];
  v["related_modules"] = decision["related_modules"];
  v["evidence"] = decision["evidence"];
  v["source_marker"] = decision["source_marker"];
  v["source_revision"] = snapshot["revision"];
  v["catalog_marker"] = catalog_marker(context);
  v["at"] = now_text(clock);
  v["origin"] = "thread_care";
  v["purpose"] = "historical_module_placement";
  v["user_confirmed"] = false;
  v["confidence"] = nullptr;
  store::kv_set(con, MODULE_KEY + std::to_string(node), util::fingerprint_text(v));
}

// ---- recording ----

std::string failure_text(const std::exception& e) {
  // Keeps a message only if it is one of the known fixed texts; otherwise just the type name is
  // stored, so free text inside an exception does not reach last_error. "invalid care title" is
  // kept after its type name, while an unlisted std::runtime_error message leaves only
  // "runtime_error".
  const std::string kind = demangled_kind(e);
  // _review_due_impl looks for this exact prefix when it counts earlier attempts, so the two
  // spellings must stay the same.
  if (llm::managed_limit::refused(e)) return std::string("DailyAllowanceExceeded: ") + ALLOWANCE_TEXT;
  const std::string msg = e.what();
  bool fixed = msg == PROMPT_BOUND || msg == ALLOWANCE_TEXT || among(VALIDATION_MESSAGES(), msg);
  if (!fixed) {
    try {
      // The lookup itself can throw when no seam is installed; that must not replace the failure
      // being described, so the message is then treated as unknown.
      fixed = among(engagement_seam().refusals, msg);
    } catch (const std::logic_error&) {
    }
  }
  return fixed ? kind + ": " + msg : kind;
}

// With an assessment it stores an accepted review and clears the retry state; without one it
// records a failed attempt. The snapshot must be non-null, since both ways read its revision and
// marker.
void _record(store::Db& con, const util::Clock& clock, std::int64_t node, const ordered_json& snapshot,
             const std::optional<ordered_json>& assessment, const std::optional<std::string>& retry_at,
             const std::optional<std::string>& error) {
  const std::string now = now_text(clock);
  // Begins a transaction only if the caller has none, yet commits or rolls back in either case. A
  // caller that wants its own writes saved together with the care row must make them first and
  // must treat its transaction as finished afterwards.
  const bool own = !con.in_transaction();
  if (own) con.begin_immediate();
  try {
    if (assessment) {
      ordered_json a = *assessment;
      // The routing marker has no column in this statement, so it travels inside the assessment
      // JSON.
      a["_routing_marker"] = snapshot["routing_marker"];
      // The next review time comes from the snapshot's boundaries and the clock. The cadence the
      // model chose is stored separately as review_interval.
      const auto review_at = _next_boundary(snapshot, clock.now());
      // Binds SQL NULL for anything but a string, which is how an assessment without a boundary
      // gets an empty expires_at.
      auto opt = [](const ordered_json& v) -> store::Param {
        return v.is_string() ? store::Param(v.get<std::string>()) : store::Param(nullptr);
      };
      // One row per node: a conflict replaces the earlier review and resets its attempts and
      // error. Parameter ?10 is used twice, so reviewed_at and updated_at are the same instant.
      // The list below must match the twelve numbers in order.
      con.exec(
          "INSERT INTO thread_care(node_id, source_revision, source_marker, assessment, evidence_json, lifecycle, importance, "
          "importance_reason, review_interval, reviewed_at, review_at, expires_at, attempt_count, retry_at, retry_marker, "
          "last_error, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, NULL, NULL, NULL, ?10) "
          "ON CONFLICT(node_id) DO UPDATE SET source_revision = excluded.source_revision, source_marker = excluded.source_marker, "
          "assessment = excluded.assessment, evidence_json = excluded.evidence_json, lifecycle = excluded.lifecycle, "
          "importance = excluded.importance, importance_reason = excluded.importance_reason, "
          "review_interval = excluded.review_interval, reviewed_at = excluded.reviewed_at, review_at = excluded.review_at, "
          "expires_at = excluded.expires_at, attempt_count = 0, retry_at = NULL, retry_marker = NULL, last_error = NULL, "
          "updated_at = excluded.updated_at",
          {node, snapshot["revision"].get<std::string>(), snapshot["marker"].get<std::string>(), util::fingerprint_text(a),
           util::fingerprint_text(a["evidence"]), opt(a["lifecycle"]), opt(a["importance"]), opt(a["importance_reason"]),
           opt(a["review_interval"]), now, review_at, opt(a["expires_at"])});
    } else {
      const std::string err = privacy::cut_chars(error.value_or(""), 500);
      // A failure leaves an existing row's assessment and source_marker alone, so the last
      // accepted review stays in use. retry_marker remembers which input failed. A node with no
      // row gets one with a null assessment and one attempt, which review_rejected reads as
      // nothing accepted.
      if (con.query_one("SELECT 1 FROM thread_care WHERE node_id = ?", {node}))
        con.exec("UPDATE thread_care SET attempt_count = attempt_count + 1, retry_at = ?, retry_marker = ?, last_error = ?, "
                 "updated_at = ? WHERE node_id = ?",
                 {retry_at, snapshot["marker"].get<std::string>(), err, now, node});
      else
        con.exec("INSERT INTO thread_care(node_id, source_revision, source_marker, assessment, evidence_json, attempt_count, "
                 "retry_at, retry_marker, last_error, updated_at) VALUES (?, ?, ?, NULL, '[]', 1, ?, ?, ?, ?)",
                 {node, snapshot["revision"].get<std::string>(), snapshot["marker"].get<std::string>(), retry_at,
                  snapshot["marker"].get<std::string>(), err, now});
    }
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
}

// ---- rejection ----

bool review_rejected(store::Db& con, std::int64_t node, const std::optional<std::string>& marker, MarkerContext* context) {
  const std::string key = REJECTED_KEY + std::to_string(node);
  std::optional<std::string> raw;
  // An index render answers from its bulk reads; other callers query the key directly.
  if (context && context->reads()) raw = context->reads()->kv(key);
  else raw = store::kv_get(con, key);
  if (!raw) return false;
  const ordered_json r = parsed_or(*raw, ordered_json::object());
  std::string accepted = r.value("accepted_marker", std::string());
  // accepted_marker falls back to marker, and input_marker falls back to the accepted one. With
  // none of them set, the entry rejects nothing.
  if (accepted.empty()) accepted = r.value("marker", std::string());
  if (accepted.empty()) return false;
  std::string input = r.value("input_marker", std::string());
  if (input.empty()) input = accepted;
  const auto row = care_row(con, node);
  // A rejection belongs to one accepted assessment. Once the row holds a different source marker,
  // the entry no longer applies, even though it is still stored.
  if (!row || row->is_null("assessment") || row->opt_text("source_marker") != accepted) return false;
  std::string current;
  if (marker) {
    current = *marker;
  } else {
    std::unique_ptr<MarkerContext> own;
    // Computing a marker needs a context, so a temporary one is made when the caller has none; it
    // is used only inside this block.
    if (!context) {
      own = std::make_unique<MarkerContext>(con);
      context = own.get();
    }
    current = _marker(con, node, std::nullopt, {}, *context);
  }
  // The rejection holds only while the input is unchanged. With input marker B stored, a current
  // marker B gives true and blocks another review; a marker C gives false, so new material may be
  // reviewed.
  return current == input;
}

bool reject_assessment(store::Db& con, const util::Clock& clock, const ordered_json& node, const ordered_json& expected_marker,
                       const ordered_json& reason, const ordered_json& expected_input_marker) {
  // Without a separate input marker, the accepted marker is taken as the input too.
  const ordered_json input = expected_input_marker.is_null() ? expected_marker : expected_input_marker;
  if (!node.is_number_integer() || node.get<std::int64_t>() <= 0 || !expected_marker.is_string() ||
      expected_marker.get<std::string>().empty() || !input.is_string() || input.get<std::string>().empty() ||
      !reason.is_string() || trim(reason.get<std::string>()).empty())
    throw util::ValueError("Choose an accepted care review and a rejection reason");
  const auto id = node.get<std::int64_t>();
  // The lock is taken before the row and snapshot are read, so neither can change between the
  // comparison and the write.
  con.begin_immediate();
  try {
    const auto row = care_row(con, id);
    // False means the caller's view is out of date: the assessment is gone or has been replaced,
    // or, in the next check, the input has moved on. Only malformed arguments throw ValueError.
    if (!row || row->is_null("assessment") || row->opt_text("source_marker") != expected_marker.get<std::string>()) {
      con.rollback();
      return false;
    }
    MarkerContext context(con);
    const auto snap = source_snapshot(con, id, &clock, "UTC", &context);
    if (snap.is_null() || snap["marker"] != input) {
      con.rollback();
      return false;
    }
    ordered_json v = ordered_json::object();
    // Both keys hold the same value; review_rejected reads accepted_marker first and uses marker
    // if that is empty.
    v["marker"] = expected_marker;
    v["accepted_marker"] = expected_marker;
    v["input_marker"] = input;
    v["origin"] = "developer_acceptance";
    v["reason"] = privacy::cut_chars(trim(reason.get<std::string>()), 500);
    v["at"] = now_text(clock);
    store::kv_set(con, REJECTED_KEY + std::to_string(id), util::fingerprint_text(v));
    con.commit();
    return true;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// ---- one review ----

std::string _review_due_impl(store::Db& con, const util::Clock& clock, std::int64_t node, const ordered_json& snapshot,
                             const ordered_json& cfg, const Judge& judge, MarkerContext* context) {
  const auto& seam = engagement_seam();   // loud before anything when the seams are missing
  (void)assistant_hold();
  // The gates come before any prompt is built, so a missing node, a thread held by the assistant,
  // a rejected input or a review that is not due costs no model call and leaves no attempt behind.
  if (snapshot.is_null()) return "skipped";
  if (_assistant_admitted(con, clock, node)) return "skipped";
  const std::string marker = snapshot["marker"].get<std::string>();
  if (review_rejected(con, node, marker, context)) return "skipped";
  if (!_needs_review(care_row(con, node), marker, now_text(clock), snapshot["routing_marker"].get<std::string>()))
    return "skipped";

  std::unique_ptr<MarkerContext> own;
  if (!context) {
    // The configuration goes into the context because the list of enabled modules is read through
    // it.
    own = std::make_unique<MarkerContext>(con, cfg.is_object() ? std::optional<ordered_json>(cfg) : std::nullopt);
    context = own.get();
  }
  // One instant serves the prompt's current time, the overdue states and the later day rewriting.
  // Reading the clock again after a slow call could move "tomorrow" to another day.
  const util::Instant started = clock.now();
  const std::string zone = zone_of(cfg);
  ordered_json decision = nullptr;
  ordered_json assessment;
  bool validating = false;
  try {
    // The same list goes to the prompt and to _validate, so an id the model was shown is one the
    // check knows.
    const ordered_json boundaries = _boundary_candidates(snapshot);
    const auto& catalogue = context->module_catalog();
    std::vector<std::string> module_ids;
    for (const auto& m : catalogue) module_ids.push_back(m.id);
    const auto duty_ids = enabled_duties(con, cfg);
    ordered_json duties = ordered_json::array();
    for (const auto& d : seam.duties)
      if (among(duty_ids, d.value("id", std::string()))) duties.push_back(d);
    const auto offered = _evidence_refs(snapshot);
    const ordered_json schema = _schema(module_ids, duty_ids, offered);
    const std::string prompt = _prompt(snapshot, boundaries, started, zone, catalogue, duties, owner_names(con, cfg));
    ordered_json reply;
    // A supplied judge gets the plain system text, with no persona stance and no change to the
    // configuration.
    if (judge) {
      reply = judge(SYSTEM(), prompt, schema);
    } else {
      // The stance only sets the tone, so a persona that fails to load leaves it empty and the
      // review goes on. It is not part of CARE_CONTRACT_REVISION.
      std::string stance;
      try {
        stance = persona::load_persona(persona::configured_name(cfg)).compose_stance();
      } catch (const std::exception&) {
        stance.clear();
      }
      const std::string system = stance.empty() ? SYSTEM() : stance + "\n\n" + SYSTEM();
      ordered_json call_cfg = cfg.is_object() ? cfg : ordered_json::object();
      // Phone material forces the hybrid inference mode for this call. The change is made on a
      // copy, so the caller's configuration keeps its own mode, and a missing or malformed
      // inference section is created first.
      if (snapshot.value("phone_source", false)) {
        if (!call_cfg.contains("inference") || !call_cfg["inference"].is_object()) call_cfg["inference"] = ordered_json::object();
        call_cfg["inference"]["mode"] = "hybrid";
      }
      reply = llm::json_call::ollama_json(call_cfg, system, prompt, &con, "thread_care", schema, &clock, false, false, true);
    }
    validating = true;
    // Taken before _validate runs, because _validate may throw and the handler below still wants a
    // usable placement. Nodes for which born_module holds get no decision from a review.
    if (!born_module(con, node)) decision = _module_decision(con, reply, snapshot, module_ids);
    assessment = _validate(reply, snapshot, boundaries, module_ids, duty_ids, owner_surfaces(con), started, zone);
  } catch (const std::exception& e) {
    // A fault of ours before the model was asked stays loud. Once a reply is
    // in hand every failure is a recorded attempt: otherwise the same input
    // would be asked again, a model call each time, on every pass.
    if (!validating && dynamic_cast<const std::logic_error*>(&e) && !dynamic_cast<const std::invalid_argument*>(&e))
      throw;
    // The call may have taken a while, so both conditions are tested again. If either has changed,
    // the failure is not counted against the thread.
    if (_assistant_admitted(con, clock, node)) return "skipped";
    if (!work::current_valid(con, clock)) return "stale";
    if (llm::managed_limit::refused(e)) {
      llm::managed_limit::record(con, &clock);
      con.commit();
      // A refused allowance is retried at the next UTC midnight, not after fifteen minutes: a
      // refusal at 17:20 UTC on a Monday sets 00:00 UTC on Tuesday.
      const auto day = std::chrono::floor<std::chrono::days>(clock.now()) + std::chrono::days(1);
      _record(con, clock, node, snapshot, std::nullopt, util::iso_utc(util::Instant(day)),
              std::string("DailyAllowanceExceeded: ") + ALLOWANCE_TEXT);
      return "exhausted";
    }
    // The placement is saved only if a fresh read under the write lock still matches the input the
    // model saw and that input has not been rejected. Otherwise it is dropped, and the attempt is
    // still recorded below.
    if (!decision.is_null()) {
      con.begin_immediate();
      try {
        context->refresh();
        const auto fresh = source_snapshot(con, node, &clock, zone, context);
        if (same_input(fresh, snapshot) && !review_rejected(con, node, fresh["marker"].get<std::string>(), context))
          _store_module_decision(con, clock, *context, node, fresh, decision);
        con.commit();
      } catch (...) {
        con.rollback();
        throw;
      }
    }
    const auto row = care_row(con, node);
    std::int64_t previous = 0;
    // Earlier attempts count only if the last failure was on this same marker and was not an
    // allowance refusal; otherwise counting starts from zero.
    if (row && row->opt_text("retry_marker") == marker &&
        row->opt_text("last_error").value_or("").rfind("DailyAllowanceExceeded", 0) != 0)
      previous = row->opt_int("attempt_count").value_or(0);
    std::optional<std::string> retry;
    // Were the limit 3, a previous count of 1 gives 2 and a retry in fifteen minutes, while a
    // count of 2 gives 3 and no retry time.
    if (previous + 1 < MAX_SAME_INPUT_ATTEMPTS) retry = util::iso_utc(clock.now() + std::chrono::minutes(15));
    _record(con, clock, node, snapshot, std::nullopt, retry, failure_text(e));
    return "failed";
  }

  // Accept under the write lock, against the input as it stands now.
  con.begin_immediate();
  ordered_json fresh;
  try {
    if (_assistant_admitted(con, clock, node)) {
      con.rollback();
      return "skipped";
    }
    if (!work::current_valid(con, clock)) {
      con.rollback();
      return "stale";
    }
    // Caches filled before the model call would hide changes made in the meantime, so they are
    // dropped now that the lock is held.
    context->refresh();
    fresh = source_snapshot(con, node, &clock, zone, context);
    if (!same_input(fresh, snapshot)) {
      con.rollback();
      return "stale";
    }
    // A rejection may have been written while the model was answering, so the earlier gate is
    // repeated against the fresh marker.
    if (review_rejected(con, node, fresh["marker"].get<std::string>(), context)) {
      con.rollback();
      return "skipped";
    }
    // A reply that names no module removes the stored placement, unless born_module holds. In that
    // case the entry is neither written nor deleted here.
    if (!decision.is_null()) _store_module_decision(con, clock, *context, node, fresh, decision);
    else if (assessment["primary_module"].is_null() && !born_module(con, node))
      store::kv_delete(con, MODULE_KEY + std::to_string(node));
    // _record finds the open transaction and commits it, so the placement and the care row are
    // saved together or not at all.
    _record(con, clock, node, fresh, assessment, std::nullopt, std::nullopt);
  } catch (...) {
    con.rollback();
    throw;
  }

  const auto& change = fresh["change"];
  // Engagement is tied to a numbered change of the thread; without an integer revision there is
  // nothing to attach it to, and the review ends with the care row alone.
  if (change.is_object() && change["revision"].is_number_integer()) {
    const auto revision = change["revision"].get<std::int64_t>();
    const ordered_json run_cfg = cfg.is_object() ? cfg : ordered_json::object();
    // Settling is tried only if the engagement was recorded, and the follow-up below runs only if
    // settling reports something done.
    if (seam.record(con, run_cfg, clock, node, revision, assessment["engagement"], _evidence_refs(fresh)) &&
        seam.settle(con, run_cfg, clock, node) > 0) {
      context->refresh();
      const auto after = source_snapshot(con, node, &clock, zone, context);
      // If the same change is still current, the stored markers move on to the state after
      // settling; otherwise the review's own follow-up could look like new input and make the
      // thread due again. A newer change leaves the old markers in place, so it still gets its
      // review.
      if (!after.is_null() && after["change"].is_object() && after["change"]["revision"] == change["revision"]) {
        // The last condition limits the update to the row this review wrote, so an assessment
        // stored by another writer in between keeps its own markers.
        con.exec("UPDATE thread_care SET source_revision = ?, source_marker = ? WHERE node_id = ? AND source_marker = ?",
                 {after["revision"].get<std::string>(), after["marker"].get<std::string>(), node,
                  fresh["marker"].get<std::string>()});
        con.commit();
      }
    }
  }
  return "reviewed";
}

}  // namespace kavio::threads::thread_care
