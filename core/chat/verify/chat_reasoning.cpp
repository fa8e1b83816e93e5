/*
 * Gathers stored records into the packet a chat model may cite: evidence, the issues found in it,
 * the reply moves on offer and a state for each registered capability. build_packet drives the
 * flow: it runs the evidence steps in a fixed order into one EvidenceList, reads the capability
 * snapshot once, keeps the issues whose references reached that list, and derives the moves from
 * issues, evidence and the mentioned capability. EvidenceList applies the reference check, the
 * duplicate check and the size cap in one place. Order matters, because earlier entries win when a
 * list fills up. The as_dict methods then turn the result into JSON.
 */
#include "chat/verify/chat_reasoning.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "calendar/occurrences.hpp"
#include "capabilities/contract.hpp"
#include "capabilities/registry.hpp"
#include "capabilities/snapshot.hpp"
#include "chat/verify/response_policy.hpp"
#include "commitments/obligations.hpp"
#include "intake/sources.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "promises/promises.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace kavio::chat {

using nlohmann::ordered_json;

namespace {

using namespace std::chrono;

const privacy::Regex& packet_reference_re() {
  static const privacy::Regex re("^[a-z][a-z0-9_.-]{0,47}:[A-Za-z0-9_.:/-]{1,160}$");
  return re;
}

// Six digits at most keeps the later arithmetic in range: 999999d is 1,439,998,560 minutes, which
// fits a long long.
const privacy::Regex& packet_ttl_re() {
  static const privacy::Regex re("^([0-9]{1,6})([mhd])$", privacy::Regex::Caseless);
  return re;
}

ordered_json packet_strings(const std::vector<std::string>& v) {
  // Starting from array() makes an empty vector come out as [] and not as null.
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// A config that is not an object, a missing or non-text setting and a zone name that zone_exists
// rejects all end in UTC, so callers can convert times without checking the name again.
std::string packet_zone(const ordered_json& cfg) {
  if (cfg.is_object()) {
    auto it = cfg.find("timezone");
    if (it != cfg.end() && it->is_string() && util::zone_exists(it->get<std::string>())) return it->get<std::string>();
  }
  return "UTC";
}

// A stored number clamped to 0..1; anything else (booleans included) the fallback.
double packet_confidence(const ordered_json& v, double fallback) {
  if (!v.is_number()) return fallback;
  const double d = v.get<double>();
  // NaN must be caught before the clamp: it compares false with both bounds, so std::clamp would
  // hand it back unchanged.
  if (std::isnan(d)) return fallback;
  return std::clamp(d, 0.0, 1.0);
}

// The database twin of the JSON version. NULL and text take the fallback, and a whole number is
// clamped as well, so a stored 5 becomes 1.0.
double packet_confidence(const store::Value& v, double fallback) {
  if (const auto* d = std::get_if<double>(&v)) return std::isnan(*d) ? fallback : std::clamp(*d, 0.0, 1.0);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::clamp(static_cast<double>(*i), 0.0, 1.0);
  return fallback;
}

std::optional<util::Instant> packet_time(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  return util::parse_iso_instant(v.get<std::string>(), true);
}

std::optional<util::Instant> packet_time(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return util::parse_iso_instant(*v, true);
}

// "YYYY-MM-DD HH:MM" in the zone.
std::string packet_local_text(util::Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  // floor rounds towards the past, so a time before 1970 still falls on its own day; a plain cast
  // would round it towards the epoch.
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<minutes>(wall - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()));
  return buf;
}

// Flattens a column to text whatever its stored type. NULL becomes an empty string, which the
// evidence steps treat as a missing value.
std::string packet_text(const store::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return util::two_decimals(*d);
  return "";
}

// Whole numbers as their digits: packet ids may be either.
std::string packet_member_text(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Booleans and fractions fall through to the empty string, so they cannot pass for an id.
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return "";
}

ordered_json packet_parse_object(const std::string& text) {
  // With exceptions switched off, malformed text yields a discarded value, which is not an object
  // and so becomes {}. Callers rely on getting an object, because value() throws on anything else.
  ordered_json j = ordered_json::parse(text, nullptr, false);
  return j.is_object() ? j : ordered_json::object();
}

// Collects evidence in the order of arrival. The refs set mirrors the items, so build_packet can
// check an issue's references without a scan.
struct EvidenceList {
  std::vector<EvidenceItem> items;
  std::set<std::string> refs;
  void add(EvidenceItem item) {
    // Rejection is silent: a full list, a repeated reference or a malformed one just drops the
    // item. For a repeated reference the first item stays, even if the later one has a higher
    // confidence.
    if (items.size() >= MAX_EVIDENCE || refs.count(item.ref) || !valid_reference(item.ref)) return;
    // The reference is copied into the set before the item is moved, since the move may leave
    // item.ref empty.
    refs.insert(item.ref);
    items.push_back(std::move(item));
  }
  bool has(const std::string& ref) const { return refs.count(ref) > 0; }
};

// Words that count as naming a capability. They must be lower case, because mentioned_capability
// lowers the question and the patterns are case-sensitive. Row order has no effect on which key
// wins; that follows known_keys().
const std::vector<std::pair<std::string, std::vector<std::string>>>& packet_capability_words() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"calendar", {"calendar", "appointment"}},
      {"whatsapp", {"whatsapp"}},
      {"mail", {"email", "e-mail", "mail", "inbox"}},
      {"signal", {"signal"}},
      {"location", {"location", "whereabouts"}},
      {"social", {"relationship", "contact"}},
      {"agenda", {"agenda"}},
      {"presence", {"check in", "reach out"}},
      {"voice_out", {"speak", "voice", "read aloud"}},
      {"voice_in", {"listen", "microphone", "hear me"}},
      {"notifications", {"notification", "phone", "watch"}},
      {"actions", {"do it", "take action"}},
      {"graph", {"memory", "knowledge graph"}},
      {"local_brain", {"local model", "private model", "ollama"}},
      {"cloud_brain", {"cloud model", "cloud brain"}},
  };
  return table;
}

// One whole-word pattern per registry key, built once.
const std::vector<std::pair<std::string, std::unique_ptr<privacy::Regex>>>& packet_capability_patterns() {
  static const auto patterns = [] {
    std::vector<std::pair<std::string, std::unique_ptr<privacy::Regex>>> out;
    for (const auto& key : capabilities::known_keys()) {
      std::vector<std::string> words;
      for (const auto& [k, w] : packet_capability_words())
        if (k == key) words = w;
      // A registry key without a row above is matched by its own name with underscores as spaces,
      // so a new key works before anyone lists words for it.
      if (words.empty()) {
        std::string spaced = key;
        std::replace(spaced.begin(), spaced.end(), '_', ' ');
        words = {spaced};
      }
      std::string alt;
      for (const auto& w : words) {
        if (!alt.empty()) alt += '|';
        alt += privacy::regex_literal(w);
      }
      // The look-arounds require that no letter of any script, digit or underscore touches the
      // word. "mail" is found in "my mail?" but not in "mailbox", and a plural such as "calendars"
      // needs an entry of its own.
      out.emplace_back(key, std::make_unique<privacy::Regex>("(?<![\\p{L}\\p{N}_])(?:" + alt + ")(?![\\p{L}\\p{N}_])"));
    }
    return out;
  }();
  return patterns;
}

// Returns a pointer into the caller's snapshot, so the snapshot must outlive it and stay
// unmodified. The first row with the key wins; null stands for no snapshot, a malformed one or no
// such row. Age is not checked here.
const ordered_json* packet_snapshot_row(const std::optional<ordered_json>& snapshot, const std::string& key) {
  if (!snapshot || !snapshot->is_object()) return nullptr;
  auto rows = snapshot->find("capabilities");
  if (rows == snapshot->end() || !rows->is_array()) return nullptr;
  for (const auto& r : *rows)
    if (r.is_object() && packet_member_text(r, "key") == key) return &r;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> packet_states(const std::optional<ordered_json>& snapshot,
                                                               const util::Clock& clock) {
  // A stale snapshot is treated like an absent one: its rows are ignored and every key reports
  // DEFERRED, so an old "working" state is not passed on as current.
  const bool stale = !snapshot || capabilities::snapshot_is_stale(*snapshot, clock);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& key : capabilities::known_keys()) {
    const ordered_json* row = stale ? nullptr : packet_snapshot_row(snapshot, key);
    out.emplace_back(key, row ? capabilities::wire(capabilities::state_of(*row))
                              : capabilities::wire(capabilities::State::DEFERRED));
  }
  return out;
}

// A state word that state_from_wire does not recognise counts as unusable.
bool packet_usable(const std::string& state) {
  auto s = capabilities::state_from_wire(state);
  return s && capabilities::in_usable(*s);
}

// The id is derived from the content, so the same code and references give the same id in every
// packet. Reference order is part of the hash: "code|a:1|b:2" and "code|b:2|a:1" give different
// ids. The first 12 hex digits are kept.
std::string packet_issue_id(const std::string& code, const std::vector<std::string>& refs) {
  std::string joined = code;
  for (const auto& r : refs) joined += "|" + r;
  return "issue:" + code + ":" + util::sha256_hex(joined).substr(0, 12);
}

// ---- the evidence steps ---------------------------------------------------------

void packet_custody(store::Db& con, const std::vector<StructuredFact>& facts, EvidenceList& out) {
  // The limit of four counts facts looked at, not facts added, so one with a malformed reference
  // still uses up a place.
  for (std::size_t i = 0; i < facts.size() && i < 4; ++i) {
    if (!valid_reference(facts[i].source_ref)) continue;
    out.add({facts[i].source_ref, safe_text(con, facts[i].owner_text, "A structured custody fact exists."), 1.0, FRESH,
             false, std::nullopt, false});
  }
}

void packet_calendar(store::Db& con, const std::string& zone, util::Instant now, EvidenceList& out) {
  const year_month_day today{floor<days>(util::to_local(now, zone).wall)};
  const auto start = util::local_day_bounds(today, zone).first;
  // The window counts today, hence the minus one: with seven days and today the 10th, it ends with
  // the 16th. Taking the bounds of the last local day, and not adding 168 hours, keeps the end on
  // a day boundary when the clocks change.
  const auto end = util::local_day_bounds(year_month_day{sys_days{today} + days{CALENDAR_WINDOW_DAYS - 1}}, zone).second;
  const std::string s = util::iso_utc(start), e = util::iso_utc(end);
  std::vector<calendar::occurrences::EventRow> rows;
  // An event with an end is picked if it overlaps the window, so one that began yesterday and is
  // still running counts; one without an end must start inside it. Times are compared as stored,
  // so the ts columns need the same text form as iso_utc for the order to hold. The limit applies
  // to stored rows, before occurrences() processes them.
  for (const auto& r : con.query(
           "SELECT id, ts, ts_end, source, type, payload, tier, ingested_at FROM events WHERE source = 'calendar' "
           "AND ts < ? AND ((ts_end IS NULL AND ts >= ?) OR ts_end > ?) ORDER BY ts, id LIMIT 10",
           {e, s, s})) {
    calendar::occurrences::EventRow row;
    row.id = r.get_int("id");
    row.ts = packet_text(r["ts"]);
    row.ts_end = r.opt_text("ts_end");
    row.source = packet_text(r["source"]);
    row.type = packet_text(r["type"]);
    row.payload = packet_text(r["payload"]);
    row.tier = r.opt_int("tier").value_or(1);
    row.ingested_at = packet_text(r["ingested_at"]);
    rows.push_back(std::move(row));
  }
  for (const auto& occ : calendar::occurrences::occurrences(con, rows)) {
    const ordered_json p = packet_parse_object(occ.row.payload);
    const auto at = util::parse_iso_instant(occ.row.ts, true);
    // An event with an unreadable time is kept and says so, which lets the model report the
    // problem instead of missing the event.
    const std::string when = at ? packet_local_text(*at, zone) : "an invalid stored time";
    const std::string summary = safe_text(con, packet_member_text(p, "summary"), "calendar event");
    EvidenceItem item;
    item.ref = "event:" + std::to_string(occ.row.id);
    item.claim = "Calendar records " + summary + " at " + when + ".";
    item.confidence = packet_confidence(p.value("confidence", ordered_json()), 0.9);
    item.freshness = freshness_of(p.value("freshness_ttl", ordered_json()), occ.row.ingested_at, now);
    // Confirmation may be stored as true or as the number 1; anything else, the text "true"
    // included, counts as unconfirmed.
    const ordered_json confirmed = p.value("user_confirmed", ordered_json());
    item.user_confirmed = (confirmed.is_boolean() && confirmed.get<bool>()) ||
                          (confirmed.is_number_integer() && confirmed.get<std::int64_t>() == 1);
    out.add(std::move(item));
  }
}

// Tells whether a record came from outside text: one of three fixed names or the id of a declared
// intake source. The stored name is case-folded first, so "File" matches. A missing or non-text
// source is not marked.
bool packet_tainted_source(const ordered_json& source) {
  if (!source.is_string()) return false;
  const std::string s = privacy::casefold(source.get<std::string>());
  if (s == "file" || s == "corpus" || s == "message") return true;
  for (const auto& src : intake::sources::declared())
    if (s == src.id) return true;
  return false;
}

void packet_commitments(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& zone,
                        EvidenceList& out) {
  commitments::obligations::ContextOptions opts;
  // Unconfirmed promises are wanted too; they are told apart below by a lower confidence and the
  // user_confirmed flag.
  opts.confirmed_only = false;
  opts.limit = 5;
  opts.refresh = false;
  for (const auto& rec : commitments::obligations::for_context(con, cfg, clock, opts)) {
    const std::string who = safe_text(con, packet_member_text(rec, "made_to"), "an unspecified person");
    const std::string what = safe_text(con, packet_member_text(rec, "what"), "an unspecified commitment");
    std::string due;
    // Three cases are kept apart: no due date, a readable one and one that cannot be parsed.
    // Folding the last into the first would claim there is no deadline when one was recorded.
    const ordered_json due_by = rec.value("due_by", ordered_json());
    if (due_by.is_null() || (due_by.is_string() && due_by.get<std::string>().empty())) {
      due = ", with no due date";
    } else if (auto t = packet_time(due_by)) {
      due = ", due " + packet_local_text(*t, zone);
    } else {
      due = ", with an invalid stored due time";
    }
    const bool confirmed = rec.value("user_confirmed", 0) == 1;
    EvidenceItem item;
    item.ref = packet_member_text(rec, "ref");
    // Only the one direction value reads as a promise made to the owner. Any other, a missing one
    // included, gets the neutral "promise to" wording.
    item.claim = packet_member_text(rec, "direction") == promises::OTHER_TO_OWNER
                     ? who + " promised the owner " + what + due + "."
                     : "An open promise to " + who + " says " + what + due + ".";
    item.confidence = confirmed ? 1.0 : 0.55;
    item.freshness = FRESHNESS_UNKNOWN;
    item.user_confirmed = confirmed;
    item.tainted = packet_tainted_source(rec.value("source", ordered_json()));
    out.add(std::move(item));
  }
}

// Takes the three active goals with the lowest ids. A goal without a stored confidence counts as
// 1.0, and its freshness keeps the default "unknown".
void packet_goals(store::Db& con, EvidenceList& out) {
  for (const auto& r : con.query("SELECT id, title, domain, confidence FROM goals WHERE status = 'active' "
                                 "ORDER BY id LIMIT 3")) {
    EvidenceItem item;
    item.ref = "goal:" + packet_text(r["id"]);
    item.claim = "An active " + safe_text(con, packet_text(r["domain"]), "unspecified domain") + " goal is " +
                 safe_text(con, packet_text(r["title"]), "untitled goal") + ".";
    item.confidence = packet_confidence(r["confidence"], 1.0);
    out.add(std::move(item));
  }
}

void packet_states_evidence(store::Db& con, EvidenceList& out) {
  for (const auto& r : con.query("SELECT state_key, value, confidence FROM state_estimates ORDER BY state_key LIMIT 3")) {
    const std::string key = packet_text(r["state_key"]);
    const store::Value& raw = r["value"];
    std::string value = packet_text(raw);
    // Whole numbers get the two-decimal treatment too, so an estimate reads the same whether the
    // database holds it as an integer or a real.
    if (const auto* i = std::get_if<std::int64_t>(&raw)) value = util::two_decimals(static_cast<double>(*i));
    EvidenceItem item;
    // The key becomes part of the reference, so a row whose key is empty or has a space in it
    // fails valid_reference and is dropped by add.
    item.ref = "state:" + key;
    item.claim = key.empty() || value.empty()
                     ? safe_text(con, "", "A state estimate exists.")
                     : safe_text(con, "The " + key + " estimate is " + value + ".", "A state estimate exists.");
    // An estimate without a confidence gets 0.0, unlike goals and profile facts, which get 1.0.
    item.confidence = packet_confidence(r["confidence"], 0.0);
    out.add(std::move(item));
  }
}

void packet_profile(store::Db& con, EvidenceList& out) {
  for (const auto& r : con.query("SELECT key, value, confidence FROM person_profile WHERE user_confirmed = 1 "
                                 "ORDER BY key LIMIT 3")) {
    const std::string key = packet_text(r["key"]);
    const std::string value = packet_text(r["value"]);
    EvidenceItem item;
    item.ref = "profile:" + key;
    item.claim = value.empty() ? safe_text(con, "", "A confirmed profile fact exists.")
                               : safe_text(con, "Confirmed profile fact " + key + ": " + value + ".",
                                           "A confirmed profile fact exists.");
    item.confidence = packet_confidence(r["confidence"], 1.0);
    // The query selects confirmed rows only, so the flag holds for each of them.
    item.user_confirmed = true;
    out.add(std::move(item));
  }
}

void packet_recommendations(store::Db& con, EvidenceList& out) {
  for (const auto& r : con.query("SELECT id, message FROM recommendations ORDER BY ts DESC, id DESC LIMIT 2")) {
    const std::string message = packet_text(r["message"]);
    EvidenceItem item;
    item.ref = "recommendation:" + packet_text(r["id"]);
    // The blank check looks at the message alone; once the prefix is joined on, the text is no
    // longer empty and safe_text would not use its fallback.
    item.claim = privacy::collapse_ws(message).empty()
                     ? safe_text(con, "", "A previous recommendation exists.")
                     : safe_text(con, "Kavio previously surfaced: " + message, "A previous recommendation exists.");
    item.confidence = 1.0;
    out.add(std::move(item));
  }
}

}  // namespace

// build_packet produces four of these: ask_for_correction, general_explanation, inform and
// defer_with_recovery.
const std::vector<std::string>& MOVE_CLASSES() {
  static const std::vector<std::string> v = {"inform",         "general_explanation",     "ask_for_correction",
                                             "propose_reversible_plan", "offer_recovery", "confirm_required_action",
                                             "defer_with_recovery"};
  return v;
}

// capability_state and tainted are written only when set, so a reader must take an absent tainted
// as false. ordered_json keeps the keys in the order assigned here.
ordered_json EvidenceItem::as_dict() const {
  ordered_json d = ordered_json::object();
  d["ref"] = ref;
  d["claim"] = claim;
  d["confidence"] = confidence;
  d["freshness"] = freshness;
  d["user_confirmed"] = user_confirmed;
  if (capability_state) d["capability_state"] = *capability_state;
  if (tainted) d["tainted"] = true;
  return d;
}

ordered_json IssueCandidate::as_dict() const {
  return ordered_json{{"id", id},
                      {"code", code},
                      {"claim_refs", packet_strings(claim_refs)},
                      {"blocking", blocking},
                      {"correction", correction}};
}

// Two names differ from the fields: move_class is written as "class", and the packet lists its
// moves under "candidate_actions".
ordered_json ResponseMove::as_dict() const {
  return ordered_json{{"id", id},
                      {"class", move_class},
                      {"description", description},
                      {"support_refs", packet_strings(support_refs)},
                      {"issue_refs", packet_strings(issue_refs)},
                      {"required_capabilities", packet_strings(required_capabilities)},
                      {"reversible", reversible},
                      {"requires_confirmation", requires_confirmation},
                      {"effect", effect}};
}

// The map sorts by key, so registry order is lost; use the vector where that order matters.
std::map<std::string, std::string> ChatReasoningPacket::capability_state_map() const {
  return {capability_states.begin(), capability_states.end()};
}

ordered_json ChatReasoningPacket::as_dict() const {
  ordered_json d = ordered_json::object();
  // Each list is created before its loop so that an empty one is written as [] and not left out.
  d["evidence"] = ordered_json::array();
  for (const auto& e : evidence) d["evidence"].push_back(e.as_dict());
  d["issues"] = ordered_json::array();
  for (const auto& i : issues) d["issues"].push_back(i.as_dict());
  d["candidate_actions"] = ordered_json::array();
  for (const auto& m : moves) d["candidate_actions"].push_back(m.as_dict());
  d["capability_states"] = ordered_json::object();
  for (const auto& [k, v] : capability_states) d["capability_states"][k] = v;
  return d;
}

bool valid_reference(const std::string& ref) {
  // The length test is a separate limit: the pattern alone would allow 48 + 1 + 160 = 209
  // characters. Bytes and characters agree here, as the pattern admits ASCII only.
  return ref.size() <= MAX_REFERENCE_LENGTH && privacy::valid_utf8(ref) == ref && packet_reference_re().search(ref);
}

// The order of steps matters. Collapsing comes before the empty test, so a text of blanks takes
// the fallback, and scrubbing comes last, so a replacement is not cut in half. The fallback is cut
// and scrubbed like any other text.
std::string safe_text(store::Db& con, const std::string& text, const std::string& fallback) {
  std::string s = privacy::collapse_ws(privacy::valid_utf8(text));
  if (s.empty()) s = fallback;
  s = privacy::cut_chars(s, SAFE_TEXT_LIMIT);
  return privacy::scrub(con, s, false);
}

// Anything missing or unreadable gives "unknown", not "stale", since no deadline can be worked
// out. Otherwise the deadline is ingestion plus the time-to-live: "90m" taken in at 10:00 is fresh
// up to and including 11:30, and stale after that.
std::string freshness_of(const ordered_json& ttl, const std::optional<std::string>& ingested_at, util::Instant now) {
  if (!ttl.is_string()) return FRESHNESS_UNKNOWN;
  const std::string t = privacy::strip(ttl.get<std::string>());
  privacy::Match m;
  if (!packet_ttl_re().search(t, m)) return FRESHNESS_UNKNOWN;
  const auto ingested = packet_time(ingested_at);
  if (!ingested) return FRESHNESS_UNKNOWN;
  const long long n = std::stoll(std::string(m.str(1)));
  // The pattern accepts either case, so the unit is lowered before the comparison; otherwise "2H"
  // would be read as days.
  const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(m.str(2)[0])));
  const auto span = std::chrono::minutes(unit == 'm' ? n : unit == 'h' ? n * 60 : n * 1440);
  return now <= *ingested + span ? FRESH : STALE;
}

std::optional<std::string> mentioned_capability(const std::string& question) {
  // Lowering suits the lower-case patterns, and collapsing lets "check  in" with two blanks match
  // "check in".
  const std::string q = privacy::collapse_ws(privacy::to_lower(privacy::valid_utf8(question)));
  if (q.empty()) return std::nullopt;
  // The first match in registry order wins, not the first word in the question. If a question
  // names both mail and calendar, the key that known_keys() lists earlier is returned.
  for (const auto& [key, re] : packet_capability_patterns())
    if (re->search(q)) return key;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> capability_state_snapshot(store::Db& con, const util::Clock& clock) {
  return packet_states(capabilities::load_snapshot(con), clock);
}

ChatReasoningPacket build_packet(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                 const std::string& question, const std::optional<std::vector<ClaimIssue>>& claim_issues) {
  // Read once, so the calendar window and the freshness checks share the same moment.
  const util::Instant now = clock.now();
  const std::string zone = packet_zone(cfg);

  // Evidence (the situation's fields join here once the owner-state
  //    signals exist), custody issues, capability states.
  EvidenceList evidence;
  const auto facts = custody_facts(con, cfg, clock);
  // Issues are searched for among all custody facts, while packet_custody offers only the first
  // few as evidence; add_issue below reconciles the two.
  const auto custody_issues = find_consistency_issues(facts);
  // These calls run in order of priority: once the list is full, add drops whatever comes later.
  // Moving one also changes which item keeps a shared reference.
  packet_custody(con, facts, evidence);
  packet_calendar(con, zone, now, evidence);
  packet_commitments(con, cfg, clock, zone, evidence);
  packet_goals(con, evidence);
  packet_states_evidence(con, evidence);
  packet_profile(con, evidence);
  packet_recommendations(con, evidence);
  // Loaded once and used for both states and rows, so the two agree. It must stay alive for as
  // long as mentioned_row is in use, because that points into it.
  const auto snapshot = capabilities::load_snapshot(con);
  const auto states = packet_states(snapshot, clock);
  std::map<std::string, std::string> state_of(states.begin(), states.end());

  // The capability the owner mentions.
  const auto mentioned = mentioned_capability(question);
  // The row is looked up even in a stale snapshot, so its last wording and next step remain
  // available while the state itself reads deferred.
  const ordered_json* mentioned_row = mentioned ? packet_snapshot_row(snapshot, *mentioned) : nullptr;
  if (mentioned) {
    // The claim comes from the row's phrase, then its evidence text, then a fixed sentence, taking
    // the first that is not empty.
    std::string claim = mentioned_row ? packet_member_text(*mentioned_row, "phrase") : "";
    if (claim.empty() && mentioned_row) claim = packet_member_text(*mentioned_row, "evidence");
    if (claim.empty()) claim = "No current persisted capability evidence is available.";
    // The lookup finds an entry, because the mentioned key and the states both come from
    // known_keys(). Using [] on another key would quietly insert an empty state.
    const std::string state = state_of[*mentioned];
    evidence.add({"capability:" + *mentioned, safe_text(con, claim, "Capability state is unavailable."), 1.0,
                  state == capabilities::wire(capabilities::State::DEFERRED) ? STALE : FRESH, false, state, false});
  }

  // Issues whose every reference is in the evidence.
  std::vector<IssueCandidate> issues;
  // Drops an issue if even one of its references is not in the evidence, so the model is not shown
  // a conflict it cannot cite. An exact repeat, equal in every field, is skipped too.
  auto add_issue = [&](IssueCandidate c) {
    for (const auto& r : c.claim_refs)
      if (!evidence.has(r)) return;
    if (std::find(issues.begin(), issues.end(), c) != issues.end()) return;
    issues.push_back(std::move(c));
  };
  // Custody issues go in first, so they take the places ahead of claim issues when the list is cut
  // to MAX_ISSUES.
  for (const auto& ci : custody_issues) {
    std::vector<std::string> refs;
    // Facts may share a source, so repeats are removed while the first-seen order is kept; that
    // order feeds the issue id.
    for (const auto& f : ci.facts)
      if (std::find(refs.begin(), refs.end(), f.source_ref) == refs.end()) refs.push_back(f.source_ref);
    add_issue({packet_issue_id(ci.code, refs), ci.code, refs, true,
               safe_text(con, ci.correction_instruction, "Ask for the smallest correction.")});
  }
  if (claim_issues) {
    for (std::size_t i = 0; i < claim_issues->size() && i < 3; ++i) {
      // Only "contradiction" and "stale" have wording of their own; every other code is described
      // as a weak claim.
      const ClaimIssue& ci = (*claim_issues)[i];
      std::string correction = ci.code == "contradiction" ? "Ask the owner to correct the conflicting structured claims."
                               : ci.code == "stale"       ? "Refresh or confirm the stale structured claim before relying on it."
                                                          : "Confirm the weak structured claim before relying on it.";
      add_issue({packet_issue_id(ci.code, ci.claim_refs), ci.code, ci.claim_refs, ci.blocking, correction});
    }
  }
  if (issues.size() > MAX_ISSUES) issues.resize(MAX_ISSUES);

  // Moves.
  std::vector<ResponseMove> moves;
  // Only the first issue gets a move, which asks for one correction at a time. Its issue_refs hold
  // the claim references behind the issue, not the issue's id.
  if (!issues.empty()) {
    ResponseMove m;
    m.id = "resolve:" + issues[0].id;
    m.move_class = "ask_for_correction";
    m.description = issues[0].correction;
    m.support_refs = issues[0].claim_refs;
    m.issue_refs = issues[0].claim_refs;
    moves.push_back(std::move(m));
  }
  // Looks at the issues left after the cut, so a dropped one no longer blocks anything.
  const bool any_blocking = std::any_of(issues.begin(), issues.end(), [](const auto& i) { return i.blocking; });
  const bool mentioned_usable = mentioned && packet_usable(state_of[*mentioned]);
  // The general answer is held back while a blocking issue stands or the question names a
  // capability that cannot be used, which leaves correction, evidence or recovery as the choices.
  if (!any_blocking && (!mentioned || mentioned_usable)) {
    ResponseMove m;
    m.id = "answer:general_knowledge";
    m.move_class = "general_explanation";
    m.description =
        "Respond conversationally: explain general knowledge, help draft or brainstorm, greet, or use a clearly "
        "hypothetical example. Personal records are unnecessary for that. Taught preferences shape style only and "
        "are never proof about the topic or permission to act. This move cannot establish personal facts or claim "
        "current capabilities or completed actions; questions about the owner's actual life need supported "
        "evidence or a statement of the missing fact. It only speaks and grants no authority.";
    moves.push_back(std::move(m));
  }
  if (!evidence.items.empty()) {
    ResponseMove m;
    m.id = "answer:supported_evidence";
    m.move_class = "inform";
    m.description = "Answer using only cited structured evidence and state any material limitation.";
    moves.push_back(std::move(m));
  }
  // This condition and the general answer's exclude each other, so at most two moves exist at this
  // point and recovery still finds a place.
  if (mentioned && !mentioned_usable && moves.size() < MAX_MOVES) {
    const std::string next = mentioned_row ? packet_member_text(*mentioned_row, "next_step") : "";
    ResponseMove m;
    m.id = "recover:" + *mentioned;
    m.move_class = "defer_with_recovery";
    m.description = safe_text(con, next.empty() ? "Refresh the capability self-check before relying on this operation."
                                                : next,
                              "Refresh the self-check.");
    m.support_refs = {"capability:" + *mentioned};
    m.required_capabilities = {*mentioned};
    moves.push_back(std::move(m));
  }
  // Fills a free place, so the list is not empty even without evidence or issues. With a
  // non-blocking issue, some evidence and no capability named, the three places go to resolve,
  // general and supported evidence, and this move is left out.
  if (moves.size() < MAX_MOVES) {
    ResponseMove m;
    m.id = "defer:missing_evidence";
    m.move_class = "defer_with_recovery";
    m.description = "State which evidence is missing and give one concrete way to obtain or confirm it.";
    moves.push_back(std::move(m));
  }
  if (moves.size() > MAX_MOVES) moves.resize(MAX_MOVES);

  ChatReasoningPacket packet;
  packet.evidence = std::move(evidence.items);
  packet.issues = std::move(issues);
  packet.moves = std::move(moves);
  packet.capability_states = states;
  return packet;
}

}  // namespace kavio::chat
