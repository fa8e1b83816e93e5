// Promotion of one message's validated items: tentative promises, dated
// events, the readings of promise candidates and quarantined names. Nothing
// the model said is believed: times are re-checked, an incoming promise must
// be grounded in the words, and a fact already promoted is merged.
#include "intake/extract.hpp"

#include <algorithm>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "temporal_evidence/temporal_evidence.hpp"
#include "promises/promises.hpp"
#include "intake/admission.hpp"
#include "intake/conversation.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::intake::extract {

using json = nlohmann::ordered_json;
using privacy::Match;
using privacy::Regex;
using store::Db;
using store::Row;
namespace te = temporal_evidence;

namespace {

// A missing column and a null one both read as "", so callers need no separate check for rows
// selected with fewer columns.
std::string pr_text(const Row& row, const char* column) {
  return row.has(column) ? row.opt_text(column).value_or("") : std::string();
}
// A whole-word pattern over UTF-8 text (UTF and UCP are always on).
std::string pr_whole(const std::string& body) {
  // The inner group keeps an alternation in the body between both guards; without it only the
  // first and last branches would be bounded. "deliver" is then not found inside "delivery".
  return "(?<![\\p{L}\\p{N}_])(?:" + body + ")(?![\\p{L}\\p{N}_])";
}

// Fragments for pr_whole, not finished patterns. The short gaps let "pick the parcel up" and "drop
// the keys off" count as one act. A word listed here carries more weight than one in
// PR_OTHER_ACTS: in _incoming_grounding a future clause with a delivery needs no "you".
const char* const PR_DELIVERY =
    "send|bring|return|deliver|forward|give|pass|collect|fetch|pick\\b.{0,20}?\\bup|drop\\b.{0,35}?\\boff|"
    "sende|schick\\w*|bring\\w*|mitbring\\w*|gib|gebe|geb|\u00fcbergeb\\w*|liefer\\w*|hol|hole|holen|abhol\\w*|"
    "zur\u00fcck|vorbei\\w*";
const char* const PR_OTHER_ACTS =
    "call|text|message|ring|meet|see|help|join|visit|take|ruf\\w*|schreib\\w*|treff\\w*|helf\\w*|besuch\\w*|"
    "begleit\\w*";
// Keeps "for tomorrow" or "to next" from being read as a recipient in pr_other_recipient.
const char* const PR_TIME_WORDS =
    "tomorrow|today|tonight|next|this|later|now|monday|tuesday|wednesday|thursday|friday|saturday|sunday|"
    "morgen|heute|sp\u00e4ter|montag|dienstag|mittwoch|donnerstag|freitag|samstag|sonntag";

const Regex& pr_delivery() {
  static const Regex re(pr_whole(PR_DELIVERY), Regex::Caseless);
  return re;
}
const Regex& pr_directed() {
  static const Regex re(pr_whole(std::string(PR_DELIVERY) + "|" + PR_OTHER_ACTS), Regex::Caseless);
  return re;
}
// The polite German forms are matched with their capital, because lower-case "sie" also means she
// or they. The other forms ignore case.
bool pr_addressed(std::string_view clause) {
  static const Regex folded(pr_whole("you|your|yours|du|dir|dich|dein\\w*|euch|euer|eure\\w*"), Regex::Caseless);
  static const Regex polite(pr_whole("Sie|Ihnen|Ihr\\w*"));
  return folded.search(clause) || polite.search(clause);
}
// A bare "ich" is enough, since German often states a future act in the present tense. Both the
// straight and the curly apostrophe are accepted.
const Regex& pr_future() {
  static const Regex re(pr_whole("I['\u2019]ll|I\\s+will|I\\s+can|I['\u2019]m\\s+going\\s+to|I\\s+am\\s+going\\s+to|"
                                 "ich(?:\\s+werde)?"),
                        Regex::Caseless);
  return re;
}
// Vetoes the subjectless delivery test at the end of _incoming_grounding: "bring me the keys" asks
// the reader to act and promises nothing.
const Regex& pr_request_of_owner() {
  static const Regex re(pr_whole("me|mir|mich|please|bitte|can\\s+you|could\\s+you|would\\s+you|kannst\\s+du|"
                                 "k\u00f6nntest\\s+du"),
                        Regex::Caseless);
  return re;
}
const Regex& pr_owner_request() {
  static const Regex re(pr_whole("can\\s+you|could\\s+you|would\\s+you|will\\s+you"), Regex::Caseless);
  return re;
}
const Regex& pr_shared_plan() {
  static const Regex re(pr_whole("(?:we['\u2019]ll|we\\s+will|we\\s+can|let['\u2019]s)\\s+"
                                 "(?:meet|see|go|attend|visit|join|travel|walk|work|have)"),
                        Regex::Caseless);
  return re;
}
const Regex& pr_affirmative() {
  static const Regex re("^\\s*(?:yes|yeah|yep|sure|okay|ok|will do)[.!?]*\\s*$", Regex::Caseless);
  return re;
}
// "going to" is the future phrase itself, not a recipient.
bool pr_other_recipient(std::string_view clause) {
  static const Regex english(
      pr_whole(std::string("(?<!going )(?:to|for|with)\\s+(?:my|his|her|their|(?!(?:you|us|our|") + PR_TIME_WORDS +
               ")(?![\\p{L}\\p{N}_]))[\\p{L}\\p{N}_]+)|(?:call|text|message|ring)\\s+(?:my|his|her|their)"),
      Regex::Caseless);
  // Case matters here: \p{Lu} takes a capitalised word after the preposition as a noun or name, so
  // "für Anna" matches and "für dich" does not.
  static const Regex german(
      pr_whole("(?:an|f\u00fcr|bei|mit)\\s+(?:meine\\w*|mein|seine\\w*|ihre\\w*|\\p{Lu}\\w*)|"
               "(?:ruf|rufe)\\s+(?:meine\\w*|seine\\w*|ihre\\w*)"));
  return english.search(clause) || german.search(clause);
}
bool pr_unresolved_reference(std::string_view text) {
  static const Regex re(pr_whole("it|that|this|that\\s+one|this\\s+one|the\\s+one|thing|stuff"), Regex::Caseless);
  return re.search(text);
}
bool pr_vague_process(std::string_view text) {
  static const Regex re(pr_whole("sort|handle|do|deal\\s+with|get\\s+back\\s+to\\s+you|find\\s+a\\s+way|"
                                 "let\\s+you\\s+know"),
                        Regex::Caseless);
  return re.search(text);
}
bool pr_vague_relative(std::string_view text) {
  static const Regex re(pr_whole("(?:in\\s+)?(?:a\\s+)?(?:couple|few)\\s+of\\s+days|in\\s+(?:a\\s+)?(?:couple|few)\\s+"
                                 "days|soon|later|next\\s+week|this\\s+weekend|next\\s+weekend"),
                        Regex::Caseless);
  return re.search(text);
}
// Counts runs of letters or digits, so "don't" gives two. The match is never empty, which
// guarantees that the loop moves forward.
std::size_t pr_tokens(std::string_view text) {
  static const Regex re("[\\p{L}\\p{N}]+");
  Match m;
  std::size_t at = 0, n = 0;
  while (re.search(text, m, at)) {
    ++n;
    at = m.end();
  }
  return n;
}

// start marks the stretch before trimming, so it can lie ahead of the first character of text. It
// is meant for cutting the row's body, not for indexing into text.
struct PrClause {
  std::string text;
  std::size_t start = 0;   // byte offset of the clause's stretch in its row
  std::int64_t row_id = 0;
};

// The stretch between clause breaks that holds the whole quote.
std::optional<PrClause> pr_find_clause(std::string_view body, const std::string& quote, std::int64_t row_id) {
  // The quote is escaped and matched without regard to case, and its first occurrence decides the
  // clause.
  const Regex literal(privacy::regex_literal(quote), Regex::Caseless);
  Match q;
  if (!literal.search(body, q)) return std::nullopt;
  // A comma breaks only before "then" or "and", and the lookahead leaves that word in the new
  // clause, where _incoming_grounding looks for it.
  static const Regex brk("[.!?;]|,\\s*(?=(?:then|and)(?![\\p{L}\\p{N}_]))", Regex::Caseless);
  std::size_t start = 0, end = body.size();
  Match b;
  std::size_t at = 0;
  while (brk.search(body, b, at)) {
    if (b.end() <= q.start()) start = b.end();
    else if (b.start() >= q.end()) {
      end = b.start();
      break;
    }
    at = b.end() > b.start() ? b.end() : b.end() + 1;
    if (at > body.size()) break;
  }
  return PrClause{util::trim(body.substr(start, end - start), " \t\r\n,.!?;"), start, row_id};
}

bool pr_is_generic_who(std::string_view who) {
  static const std::vector<std::string> generic = {"the kids", "the school", "me",  "us",   "dad",      "her",
                                                   "him",      "mum",        "our", "you",  "them",     "someone",
                                                   "everyone"};
  const std::string w = privacy::casefold(privacy::collapse_ws(who));
  return std::find(generic.begin(), generic.end(), w) != generic.end();
}

std::string pr_alias(Db& con, std::string_view text) { return privacy::scrub(con, text, false); }

// Builds the reference form that provenance is stored and compared in, in the order of the rows.
std::vector<std::string> pr_refs(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back("message:" + std::to_string(r.int_or("id")));
  return out;
}

std::string pr_words(const Item& it, const std::vector<Row>& evidence) {
  std::string words = it.quote;
  words.append("\n").append(it.what);
  for (const auto& r : evidence) words.append("\n").append(pr_text(r, "body"));
  return words;
}

// Falls back to UTC. pr_promise asks scheduler::zone_of directly instead, because it must tell an
// unset zone from a chosen one.
std::string pr_zone(const json& cfg) {
  const std::string zone = scheduler::zone_of(cfg);
  return zone.empty() ? "UTC" : zone;
}

// The hour and minute as the model wrote them, in its own offset.
std::optional<std::pair<int, int>> pr_model_wall(const std::optional<std::string>& raw) {
  // Works by fixed positions: "....-..-..T18:30" has its T at 10 and its colon at 13, and gives 18
  // and 30. Any offset after that is left unapplied, so the result can be compared with the clock
  // written in the message.
  if (!raw || raw->size() < 16 || (*raw)[10] != 'T' || (*raw)[13] != ':') return std::nullopt;
  auto digits = [&](std::size_t at) {
    const char a = (*raw)[at], b = (*raw)[at + 1];
    return a >= '0' && a <= '9' && b >= '0' && b <= '9' ? (a - '0') * 10 + (b - '0') : -1;
  };
  const int h = digits(11), m = digits(14);
  if (h < 0 || m < 0) return std::nullopt;
  return std::make_pair(h, m);
}

// An exact, case-sensitive search, stricter than pr_find_clause. The empty quote is refused first
// because find would report it in every body.
bool pr_quote_in_evidence(const Item& it, const std::vector<Row>& evidence) {
  if (it.quote.empty()) return false;
  for (const auto& r : evidence)
    if (pr_text(r, "body").find(it.quote) != std::string::npos) return true;
  return false;
}

// The surface goes in as written, while the quote beside it is passed through the aliasing.
void pr_quarantine_name(Db& con, const Item& it, const std::string& surface) {
  privacy::quarantine_sighting(con, privacy::cut_chars(surface, 80), pr_alias(con, privacy::cut_chars(it.quote, 80)));
}

// A set, so two provenance lists compare equal whatever their order or repeats.
std::set<std::string> pr_ref_set(const json& provenance) {
  std::set<std::string> out;
  for (const auto& r : promises::provenance_list(provenance))
    if (r.is_string()) out.insert(r.get<std::string>());
  return out;
}

// The open and settled message promises to that counterparty with that fact key.
std::vector<Row> pr_same_fact(Db& con, const std::string& made_to, const std::string& key) {
  // The key is computed here and not in SQL, so all message promises to that counterparty are
  // read. An empty key returns nothing; otherwise texts without a single ASCII letter or digit
  // would all count as the same fact.
  std::vector<Row> out;
  if (key.empty()) return out;
  for (auto& r : con.query("SELECT * FROM promises WHERE source = 'message' AND made_to = ? ORDER BY id", {made_to}))
    if (fact_key(pr_text(r, "what")) == key) out.push_back(std::move(r));
  return out;
}

// Fills in a role that was unknown, and only for the same occurrence: still open, equal due time
// (both absent also counts) and exactly the same source messages. The first row that fits is
// updated and the search ends.
void pr_enrich_duplicate(Db& con, const std::vector<Row>& same, const std::string& role,
                         const std::optional<std::string>& due_by, const std::vector<std::string>& provenance) {
  if ((role != "appointment" && role != "deadline") || provenance.empty()) return;
  const std::set<std::string> wanted(provenance.begin(), provenance.end());
  for (const auto& r : same) {
    if (pr_text(r, "status") != "open") continue;
    const std::string stored_role = r.is_null("temporal_role") ? "unknown" : pr_text(r, "temporal_role");
    if (stored_role != "unknown" || r.opt_text("due_by") != due_by) continue;
    // The column is handed over as one JSON string, not as a parsed array; reading it is left to
    // provenance_list.
    if (pr_ref_set(json(pr_text(r, "provenance"))) != wanted) continue;
    con.exec("UPDATE promises SET temporal_role = ? WHERE id = ? AND (temporal_role IS NULL OR temporal_role = 'unknown')",
             {role, r.int_or("id")});
    return;
  }
}

void pr_promise(Db& con, const util::Clock& clock, const Row& msg, const Item& it, const std::vector<Row>& evidence,
                const std::optional<ClockEvidence>& clock_ev, const std::vector<std::string>& shown, const json& cfg) {
  const std::int64_t id = msg.int_or("id");
  // An ungrounded item leaves no reading behind, whereas one held back further down already has
  // its row in message_readings.
  if (!_promise_grounded(it)) return;
  record_reading(con, clock, msg, it);
  // The quote must be cut to 200 characters exactly as record_reading cuts it, or a longer quote
  // would miss its own row and the owner's correction would be ignored.
  const auto correction = con.scalar_text(
      "SELECT owner_correction FROM message_readings WHERE message_id = ? AND quote = ?",
      {id, privacy::cut_chars(it.quote, 200)});
  if (correction == "not_commitment") return;
  if (it.speech_act != "commitment") {
    std::cerr << "quendo: promise in message " << id << " held back, read as "
              << (it.speech_act.empty() ? "unclear" : it.speech_act) << std::endl;
    return;
  }
  const bool own = msg.int_or("is_from_me") != 0;
  if (own) {
    const std::string role = it.owner_role.value_or("");
    // For the owner's own message an absent role passes; only these three labels stop it. Incoming
    // messages must instead pass the test on their wording.
    if (role == "unclear" || role == "context_only" || role == "owner_recipient") return;
  } else {
    const std::string grounding = _incoming_grounding(msg, evidence, it);
    if (grounding == "unclear")
      std::cerr << "quendo: promise in message " << id << " held back, owner role unclear" << std::endl;
    if (grounding != "owner") return;
  }
  std::string counterparty = it.who;
  // For an incoming message the sender's alias outranks the name the model gave, which serves only
  // when there is no alias.
  if (!own) {
    const std::string alias = pr_text(msg, "sender_alias");
    counterparty = !alias.empty() ? alias : !it.who.empty() ? it.who : "me";
  }
  // A refused time does not drop the promise, which is then stored without a due date and with
  // basis "unresolved". pr_event drops its item in the same case.
  std::optional<std::string> due_by = _valid_when(it.when, pr_text(msg, "ts"), shown);
  std::string basis = "unresolved";
  if (due_by)
    basis = te::has_time_in_words(pr_words(it, evidence)) || clock_ev ? "explicit_date" : "date_resolved_time_defaulted";
  const std::string configured = scheduler::zone_of(cfg);
  // Lets the evidence correct the time of an appointment. The date is taken in the owner's zone,
  // since 23:30 UTC is already the next day in Berlin. Only one distinct clock for that date
  // replaces the time; two different ones leave due_by alone. This must come before the duplicate
  // check, which compares due_by.
  if (it.temporal_role == "appointment" && due_by && !configured.empty() && util::zone_exists(configured)) {
    const util::LocalTime local = util::to_local(*util::parse_iso_utc(*due_by), configured);
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(local.wall)};
    std::set<int> clocks;
    for (const auto& r : evidence)
      if (auto c = te::dated_clock(pr_text(r, "body"), date)) clocks.insert(*c);
    if (clocks.size() == 1)
      if (auto instant = te::unique_local_instant(date, *clocks.begin(), configured)) due_by = util::iso_utc(*instant);
  }
  const std::vector<std::string> provenance = pr_refs(evidence);
  const std::string key = fact_key(pr_alias(con, it.what));
  const std::vector<Row> same = pr_same_fact(con, counterparty, key);
  const std::set<std::string> new_refs(provenance.begin(), provenance.end());
  // A settled promise sharing even one source message blocks promotion, so reading that message
  // again cannot reopen it. The same fact from entirely new messages goes through.
  for (const auto& r : same) {
    if (pr_text(r, "status") == "open") continue;
    for (const auto& ref : pr_ref_set(json(pr_text(r, "provenance"))))
      if (new_refs.count(ref)) return;   // settled from this very source
  }
  // An open match absorbs the item: at most its role is filled in, and its source list is not
  // extended.
  for (const auto& r : same)
    if (pr_text(r, "status") == "open") {
      pr_enrich_duplicate(con, same, it.temporal_role, due_by, provenance);
      return;
    }
  promises::NewPromise p;
  p.made_to = counterparty;
  p.what = it.what;
  p.made_on_utc = util::iso_utc(clock.now());
  p.due_by_utc = due_by;
  p.source = "message";
  p.user_confirmed = false;
  p.provenance = provenance;
  p.direction = own ? promises::OWNER_TO_OTHER : promises::OTHER_TO_OWNER;
  p.due_basis = basis;
  const bool quoted = pr_quote_in_evidence(it, evidence);
  // A quote not found word for word is not stored, and the confidence becomes 0.6. That is always
  // a reduction, as _promise_grounded has already refused anything below 0.65.
  p.confidence = quoted ? it.confidence : 0.6;
  p.evidence_quote = quoted ? it.quote : "";
  p.temporal_role = it.temporal_role;
  promises::insert_promise(con, p);
  // Text that comes back from the aliasing unchanged had nothing replaced in it, so a probable
  // name there is quarantined. Merged duplicates return earlier and add no sighting.
  if (_probable_name(it.who) && pr_alias(con, it.who) == it.who) pr_quarantine_name(con, it, it.who);
}

void pr_event(Db& con, const Row& msg, const Item& it, const std::vector<Row>& evidence,
              const std::optional<ClockEvidence>& clock_ev, const std::vector<std::string>& shown) {
  const std::optional<std::string> when = _valid_when(it.when, pr_text(msg, "ts"), shown);
  // The time is the event's ts and half of its duplicate check, so without one there is nothing to
  // store.
  if (!when) return;
  json payload = {{"summary", pr_alias(con, it.what)},
                  {"who", pr_alias(con, it.who)},
                  {"source_record_id", "message:" + std::to_string(msg.int_or("id"))}};
  json prov = json::array();
  for (const auto& r : pr_refs(evidence)) prov.push_back(r);
  payload["provenance"] = prov;
  payload["confidence"] = it.confidence;
  payload["sensitivity"] = 1;
  const json precision = _date_metadata(it, msg, evidence, clock_ev);
  for (const auto& [k, v] : precision.items()) payload[k] = v;
  // Taken from the aliased summary, because the stored summaries it is compared with are aliased
  // too.
  const std::string key = fact_key(payload["summary"].get<std::string>());
  // A duplicate needs the identical ts and the same key; the type is not compared.
  for (const auto& r : con.query("SELECT id, payload FROM events WHERE source = 'message' AND ts = ? ORDER BY id", {*when})) {
    json existing = json::parse(pr_text(r, "payload"), nullptr, false);
    if (existing.is_discarded() || !existing.is_object()) continue;   // unreadable: never rewritten
    auto s = existing.find("summary");
    if (s == existing.end() || !s->is_string() || key.empty() || fact_key(s->get<std::string>()) != key) continue;
    json merged = existing.contains("provenance") && existing["provenance"].is_array() ? existing["provenance"]
                                                                                      : json::array();
    // Merging adds the missing references only. The stored confidence, wording and date fields
    // stay as they were.
    for (const auto& ref : prov)
      if (std::find(merged.begin(), merged.end(), ref) == merged.end()) merged.push_back(ref);
    existing["provenance"] = merged;
    con.exec("UPDATE events SET payload = ? WHERE id = ?", {util::compact_json(existing), r.int_or("id")});
    return;
  }
  con.exec("INSERT INTO events(ts, source, type, tier, payload) VALUES (?, 'message', ?, 1, ?)",
           {*when, it.kind, util::compact_json(payload)});
  if (_probable_name(it.who) && pr_alias(con, it.who) == it.who) pr_quarantine_name(con, it, it.who);
}

// Accepts "12", "message:12" and "Message: 12". The limit of 18 digits keeps stoll within 64 bits,
// so a long invented id yields no value instead of an exception.
std::optional<std::int64_t> pr_cited_id(std::string text) {
  text = privacy::to_lower(privacy::strip(text));
  if (text.rfind("message:", 0) == 0) text = privacy::strip(text.substr(8));
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(text);
}

}  // namespace

// Keeps ASCII letters and digits and turns each run of other bytes into one space, with none at
// either end. "Bring the cake!" becomes "bring the cake", and text with no ASCII letter or digit
// becomes "".
std::string fact_key(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : privacy::to_lower(text)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      if (blank && !out.empty()) out.push_back(' ');
      blank = false;
      out.push_back(c);
    } else {
      blank = true;
    }
  }
  return out;
}

// Needs at least three characters, the first of which changes when lowered. "Anna" passes; "Al",
// "anna" and "Mum" do not, the last being on the generic list.
bool _probable_name(std::string_view who) {
  const std::string w = privacy::strip(who);
  if (privacy::char_count(w) <= 2 || pr_is_generic_who(w)) return false;
  const std::string first = privacy::cut_chars(w, 1);
  return privacy::to_lower(first) != first;
}

bool _promise_grounded(const Item& it) {
  if (it.confidence < 0.65) return false;
  if (pr_unresolved_reference(it.what)) return false;
  const std::size_t tokens = pr_tokens(it.what);
  // "handle the paperwork" has three tokens and fails without a time, but a time or a sixth token
  // lets it through.
  if (pr_vague_process(it.what) && tokens <= 5 && !it.when) return false;
  // A quote may say "it" as long as the item's own text, with six tokens or more, spells out what
  // is meant.
  if (pr_unresolved_reference(it.quote) && tokens <= 5) return false;
  return true;
}

std::optional<std::string> _valid_when(const std::optional<std::string>& raw, const std::string& msg_ts,
                                       const std::vector<std::string>& shown) {
  if (!raw) return std::nullopt;
  const auto t = util::parse_iso_instant(privacy::strip(*raw), false);
  if (!t) return std::nullopt;
  // Allows a day of slack before the sending time: for a message sent at 10:00, 11:00 the day
  // before passes and 09:00 the day before does not.
  if (const auto sent = util::parse_iso_instant(msg_ts, true); sent && *t < *sent - std::chrono::hours(24))
    return std::nullopt;
  const std::string utc = util::iso_utc(*t);
  // A time equal to a message's own timestamp is refused. The text comparison works because
  // _promote writes shown with the same iso_utc.
  if (std::find(shown.begin(), shown.end(), utc) != shown.end()) return std::nullopt;
  return utc;
}

// Decides from the words how exact the date is. The model's clock counts only if the words contain
// a clock and its hour agrees; otherwise the event is kept as a whole day.
json _date_metadata(const Item& it, const Row&, const std::vector<Row>& evidence,
                    const std::optional<ClockEvidence>& clock_ev) {
  const std::string words = pr_words(it, evidence);
  const bool explicit_clock = te::has_time_in_words(words) || clock_ev.has_value();
  auto day = [](bool contradicted) {
    json out = {{"all_day", true}, {"date_precision", "day"}, {"time_known", false}};
    out["time_contradicted"] = contradicted;
    return out;
  };
  if (pr_vague_relative(words) && !explicit_clock)
    return json{{"all_day", true}, {"date_precision", "relative_vague"}, {"time_known", false},
                {"time_contradicted", false}};
  const bool parseable = it.when && util::parse_iso_instant(privacy::strip(*it.when), false).has_value();
  // The date stands but nobody wrote a clock, so the model's hour is dropped without being called
  // a contradiction.
  if (parseable && !explicit_clock) return day(false);
  std::set<int> hours;
  static const Regex h24("(?<!\\d)([01]?\\d|2[0-3]):([0-5]\\d)(?!\\d)");
  static const Regex h12("(?<!\\d)(1[0-2]|0?[1-9])\\s*(am|pm|a\\.m\\.|p\\.m\\.)", Regex::Caseless);
  Match m;
  for (std::size_t at = 0; h24.search(words, m, at); at = m.end()) hours.insert(std::stoi(std::string(m.str(1))));
  for (std::size_t at = 0; h12.search(words, m, at); at = m.end()) {
    const int h = std::stoi(std::string(m.str(1)));
    const bool pm = privacy::to_lower(m.str(2)).front() == 'p';
    // The remainder handles twelve: 12 am gives 0, 12 pm gives 12 and 6 pm gives 18.
    hours.insert(h % 12 + (pm ? 12 : 0));
  }
  for (int minute : te::explicit_clocks(words)) hours.insert(minute / 60);
  if (clock_ev)
    for (int h : clock_ev->hours) hours.insert(h);
  const auto wall = pr_model_wall(it.when);
  // With "6pm" in the words, a model time of T18:00 is accepted and T19:00 is marked contradicted.
  // The minute is checked only against a clock reply.
  if (!wall || !hours.count(wall->first) || (clock_ev && clock_ev->minute != wall->second)) return day(true);
  return json{{"all_day", false}, {"date_precision", "datetime"}, {"time_known", true}, {"time_contradicted", false}};
}

std::vector<Row> _evidence_rows(Db& con, const Row& msg, const Item& it) {
  const std::vector<Row> window = message_window(con, msg);
  const std::int64_t id = msg.int_or("id");
  // The window's size stands for "not found"; then no neighbours are considered and the message is
  // its own sole evidence.
  std::size_t at = window.size();
  for (std::size_t i = 0; i < window.size(); ++i)
    if (window[i].int_or("id") == id) at = i;
  std::set<std::int64_t> selected = {id};
  if (at < window.size()) {
    std::set<std::int64_t> allowed;
    // Only the message and up to five rows before it may be cited. At index 7 that is rows 2 to 7,
    // never a later one.
    for (std::size_t i = at >= 5 ? at - 5 : 0; i <= at; ++i) allowed.insert(window[i].int_or("id"));
    std::set<std::int64_t> cited;
    for (const auto& text : it.evidence_message_ids)
      if (auto c = pr_cited_id(text)) cited.insert(*c);
    // Citations count only if the message itself is among them. The rows of a clock reply are
    // added below regardless of what was cited.
    if (cited.count(id))
      for (auto c : cited)
        if (allowed.count(c)) selected.insert(c);
    if (auto ev = _clock_reply_context(window, msg))
      for (const auto& r : ev->rows) selected.insert(r.int_or("id"));
  }
  std::vector<Row> out;
  // Walking the window keeps its order and gives each row once, however the ids were gathered.
  for (const auto& r : window)
    if (selected.count(r.int_or("id"))) out.push_back(r);
  if (out.empty()) out.push_back(msg);
  return out;
}

// Returns "owner", "not_owner" or "unclear". Apart from the context_only and shared_participant
// roles, the verdict rests on the clause around the quote, and whatever fits no rule ends as
// "unclear".
std::string _incoming_grounding(const Row& msg, const std::vector<Row>& evidence, const Item& it) {
  if (it.owner_role == "context_only") return "not_owner";
  const std::int64_t id = msg.int_or("id");
  const std::string quote = privacy::strip(it.quote);
  std::optional<PrClause> clause;
  // A quote under three characters could turn up almost anywhere, so it finds no clause. The
  // message's own body is tried before the other evidence.
  if (privacy::char_count(quote) >= 3) {
    clause = pr_find_clause(pr_text(msg, "body"), quote, id);
    for (const auto& r : evidence) {
      if (clause) break;
      if (r.int_or("id") != id) clause = pr_find_clause(pr_text(r, "body"), quote, r.int_or("id"));
    }
  }
  if (!clause) return "unclear";
  const std::string target = pr_text(msg, "body");
  // A bare yes takes its meaning from the owner's question, as in "Can you send the file?" and
  // "Sure!". This must come before the row check below, since the quote may lie in that question.
  if (pr_affirmative().search(target)) {
    for (const auto& r : evidence) {
      if (r.int_or("id") == id || r.int_or("is_from_me") == 0) continue;
      const std::string body = pr_text(r, "body");
      if (pr_owner_request().search(body) && pr_directed().search(body)) return "owner";
    }
    return "unclear";
  }
  if (clause->row_id != id) return "unclear";
  const std::string& c = clause->text;
  if (pr_other_recipient(c)) return "unclear";
  const bool addressed = pr_addressed(c);
  const bool future_here = pr_future().search(c);
  if (it.owner_role == "shared_participant")
    return pr_shared_plan().search(c) || (future_here && addressed && pr_directed().search(c)) ? "owner" : "unclear";
  if (!pr_directed().search(c)) return "unclear";
  bool future = future_here;
  const std::string lowered = privacy::to_lower(c);
  if (!future && (lowered.rfind("then ", 0) == 0 || lowered.rfind("and ", 0) == 0))
    future = pr_future().search(std::string_view(target).substr(0, std::min(clause->start, target.size())));
  if (future) return addressed || pr_delivery().search(c) ? "owner" : "unclear";
  // Covers a promise without a subject, such as "Will bring the keys", where the act must open the
  // clause.
  static const Regex bare_delivery("^[^\\p{L}\\p{N}_]*(?:(?:will|gonna|going\\s+to|ill)\\s+)?(?:" +
                                       std::string(PR_DELIVERY) + ")(?![\\p{L}\\p{N}_])",
                                   Regex::Caseless);
  if (bare_delivery.search(c) && !pr_request_of_owner().search(c)) return "owner";
  return "unclear";
}

// Keeps one reading per message and cut quote. Reading again overwrites it, except where the user
// has confirmed it, and created_at keeps its first value. An unlisted speech act is stored as
// "unclear".
std::int64_t record_reading(Db& con, const util::Clock& clock, const Row& msg, const Item& it) {
  const std::int64_t id = msg.int_or("id");
  const std::string quote = privacy::cut_chars(it.quote, 200);
  std::string act = it.speech_act;
  if (std::find(SPEECH_ACTS().begin(), SPEECH_ACTS().end(), act) == SPEECH_ACTS().end()) act = "unclear";
  con.exec(
      "INSERT INTO message_readings(message_id, quote, what, who, speech_act, addressee, confidence, created_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(message_id, quote) DO UPDATE SET what = excluded.what,"
      " who = excluded.who, speech_act = excluded.speech_act, addressee = excluded.addressee,"
      " confidence = excluded.confidence WHERE message_readings.user_confirmed = 0",
      {id, quote, privacy::cut_chars(pr_alias(con, it.what), 300), privacy::cut_chars(pr_alias(con, it.who), 120), act,
       privacy::cut_chars(pr_alias(con, it.addressee), 120), it.confidence, util::iso_utc(clock.now())});
  // Looked up by key, because an update or a skipped conflict creates no new row id.
  return con.scalar_int("SELECT id FROM message_readings WHERE message_id = ? AND quote = ?", {id, quote}).value_or(0);
}

void _promote(Db& con, const util::Clock& clock, const Row& msg, const std::vector<Item>& items, const json& cfg) {
  if (admission::for_message(con, msg).source_only) return;
  const bool own = msg.int_or("is_from_me") != 0;
  const bool eligible = conversation::relationship_eligible(pr_text(msg, "source"), msg.opt_text("chat_id"),
                                                            msg.opt_text("conversation_kind"));
  // Timestamps of the window and of the message itself, which _valid_when refuses as due or event
  // times.
  std::vector<std::string> shown;
  std::vector<Row> window;
  try {
    window = message_window(con, msg);
  } catch (const std::exception&) {
    window.clear();
  }
  for (const auto& r : window)
    if (auto t = util::parse_iso_instant(pr_text(r, "ts"), true)) shown.push_back(util::iso_utc(*t));
  if (auto t = util::parse_iso_instant(pr_text(msg, "ts"), true)) shown.push_back(util::iso_utc(*t));
  const std::string zone = pr_zone(cfg);
  // Each item is copied because a clock reply rewrites its time and sometimes its text.
  for (Item it : items) {
    const std::vector<Row> evidence = _evidence_rows(con, msg, it);
    const std::optional<ClockEvidence> clock_ev = _clock_reply_context(window, msg);
    if (clock_ev) {
      // The time worked out from the conversation replaces whatever the model gave.
      it.when = _resolved_clock_candidate(msg, clock_ev->hours, clock_ev->minute, zone);
      // If the item's text is itself just a timestamp, the first of the three context rows says
      // what the time is for.
      if (util::parse_iso_instant(privacy::strip(it.what), false) && clock_ev->rows.size() == 3) {
        const std::string before = privacy::strip(pr_text(clock_ev->rows.front(), "body"));
        if (!before.empty()) it.what = before;
      }
    }
    if (!eligible && !own) continue;
    // A date or name in the owner's own message needs support from at least one other row; a
    // promise does not.
    if (own && it.kind != "promise" && evidence.size() == 1) continue;
    if (it.kind == "promise") {
      pr_promise(con, clock, msg, it, evidence, clock_ev, shown, cfg);
    } else if (it.kind == "date" || it.kind == "deadline" || it.kind == "logistics_change") {
      pr_event(con, msg, it, evidence, clock_ev, shown);
    } else if (it.kind == "unknown_entity") {
      pr_quarantine_name(con, it, it.who.empty() ? it.what : it.who);
    }
  }
}

}  // namespace kavio::intake::extract
