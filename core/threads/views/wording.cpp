/*
 * Chooses the words shown for a thread: its title, its summary, and the labels of cases, readings
 * and acts. _presentation tries the sources in order: the owner's queued instruction or current
 * draft, an act's judgment, a current care review, then the source node's own title and at last
 * the latest action that is not internal. Helpers turn a row into a phrase, put it through the
 * style checks and return an empty string when nothing fit to show is left, which tells the caller
 * to try the next source. An IndexReads, when given, serves rows and keeps finished source titles.
 */
#include "threads/views/wording.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "intake/sources.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "threads/views/anchors.hpp"
#include "threads/views/engagement_view.hpp"
#include "threads/thread_rows.hpp"
#include "threads/style/thread_style.hpp"
#include "threads/threads.hpp"
#include "util/iso_time.hpp"
#include "util/refs.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::threads::wording {

using nlohmann::ordered_json;
using privacy::Match;
using privacy::Regex;
using rows::int_of;
using rows::text_of;
using rows::text_or;
using store::Row;

namespace {

// The limit counts characters, not bytes, and includes the ellipsis: at 90 a longer text keeps 89
// and gains “…”. Blanks before the ellipsis go. A limit of 0 means no limit.
std::string cut(std::string text, std::size_t limit) {
  if (limit == 0 || privacy::char_count(text) <= limit) return text;
  text = privacy::cut_chars(text, limit - 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text + "…";
}

bool has_text(const ordered_json& v) { return v.is_string() && !privacy::strip(v.get<std::string>()).empty(); }

ordered_json column(const Row& r, std::string_view name) {
  if (auto t = text_of(r, name)) return *t;
  return nullptr;
}

}  // namespace

std::string _operation_label(const std::string& operation) {
  static const std::map<std::string, std::string> t{{"investigate", "Enquiry"},   {"prepare", "Preparation"},
                                                    {"ask", "A question"},        {"propose_action", "A proposed act"},
                                                    {"reply", "A reply"},         {"adapt_plan", "A plan change"}};
  auto it = t.find(operation);
  return it == t.end() ? "Work" : it->second;
}

std::string _matter_noun(const std::string& type) {
  static const std::map<std::string, std::string> t{{"obligation", "a commitment"}, {"event", "a calendar entry"},
                                                    {"claim", "a memory"},          {"task", "your request"},
                                                    {"goal", "a goal"}};
  auto it = t.find(type);
  return it == t.end() ? "this matter" : it->second;
}

std::string _speech_act_words(const std::string& act) {
  static const std::map<std::string, std::string> t{{"question", "a question"},     {"offer", "an offer"},
                                                    {"commitment", "a commitment"}, {"request", "a request"},
                                                    {"remark", "a remark"},         {"unclear", "unclear"}};
  auto it = t.find(act);
  return it == t.end() ? "unclear" : it->second;
}

const std::vector<std::string>& _MODALS() {
  static const std::vector<std::string> v{"can", "did", "had", "may", "must", "will", "could", "might", "would", "should"};
  return v;
}

// Past forms that do not end in ed. _verb_for_you needs them listed: without the list “went” would
// pass for no verb and its sentence would stay in the third person.
const std::vector<std::string>& _PAST() {
  static const std::vector<std::string> v{"got",   "let",   "met",   "put",   "ran",    "sat",    "saw",    "set",
                                          "won",   "came",  "felt",  "flew",  "gave",   "kept",   "knew",   "left",
                                          "lost",  "made",  "paid",  "read",  "said",   "sent",   "told",   "took",
                                          "went",  "began", "chose", "drove", "found",  "heard",  "spent",  "spoke",
                                          "stood", "wrote", "bought", "forgot", "brought", "thought"};
  return v;
}

std::optional<std::string> _irregular(const std::string& verb) {
  static const std::map<std::string, std::string> t{{"is", "are"},       {"was", "were"},      {"has", "have"},
                                                    {"does", "do"},      {"isn't", "aren't"},  {"wasn't", "weren't"},
                                                    {"hasn't", "haven't"}, {"doesn't", "don't"}};
  auto it = t.find(verb);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// ---- memory text ----

std::optional<std::string> _verb_for_you(std::string_view verb) {
  // Three outcomes: the verb's form after “you”, the verb unchanged, or nothing when the word does
  // not look like a verb. Lookups use the lower-case copy, while regular forms are built from the
  // original spelling.
  std::string w = util::ascii_lower(std::string(verb));
  // The curly apostrophe is 3 bytes in UTF-8, hence the 3 replaced by 1. The irregular forms are
  // listed with the straight one.
  for (std::size_t p; (p = w.find("’")) != std::string::npos;) w.replace(p, 3, 1, '\'');
  if (auto v = _irregular(w)) return v;
  auto listed = [&w](const std::vector<std::string>& l) { return std::find(l.begin(), l.end(), w) != l.end(); };
  const bool alpha = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  auto ends = [&w](std::string_view s) { return w.size() >= s.size() && w.compare(w.size() - s.size(), s.size(), s) == 0; };
  if (listed(_MODALS()) || listed(_PAST()) || (alpha && w.size() > 3 && ends("ed"))) return std::string(verb);
  // What is left must be a third-person s form. “manual” has no s, “address” ends in ss, and words
  // under 4 letters are refused, so each gives nothing.
  if (!alpha || !ends("s") || ends("ss") || w.size() < 4) return std::nullopt;
  const std::string original(verb);
  if (ends("ies")) return original.substr(0, original.size() - 3) + "y";
  // These endings lose es: “watches” gives “watch”, “goes” gives “go”. They must be tried before
  // the plain s, which would leave “watche”.
  for (const char* e : {"ches", "shes", "xes", "sses", "zes", "oes"})
    if (ends(e)) return original.substr(0, original.size() - 2);
  return original.substr(0, original.size() - 1);
}

// Three passes, possessive first: the object pass would otherwise match “from the owner” inside
// “from the owner's” and leave “from you's”. “The owner keeps the keys” becomes “You keep the
// keys”.
std::string _owner_in_second_person(std::string_view text) {
  static const std::string OWNER = "(?:the\\s+owner|owner|the\\s+user|user)";
  static const Regex possessive("\\b" + OWNER + "['’]s\\b", Regex::Caseless);
  static const Regex sentence_end("(?:^|[.!?])\\s*$");
  static const Regex subject("(^|[.!?;:]\\s+|\\band\\s+|\\bthat\\s+|,\\s+)" + OWNER + "\\s+(\\p{L}+(?:['’]\\p{L}+)?)",
                             Regex::Caseless);
  static const Regex object("\\b(to|for|with|by|asked|told|reminded|about|from|of)(\\s+)" + OWNER + "\\b",
                            Regex::Caseless);
  std::string s = privacy::valid_utf8(text);
  s = possessive.replace(s, [&s](const Match& m) {
    // Looks back from the match to see whether a sentence starts there, which decides between Your
    // and your. The callback reads s while replace runs; s gets the new text after it returns.
    const std::string_view before = std::string_view(s).substr(0, m.start());
    return std::string(sentence_end.search(before) ? "Your" : "your");
  });
  s = subject.replace(s, [&s](const Match& m) {
    const auto verb = _verb_for_you(m.str(2));
    // A word that is not a known verb form puts the match back unchanged: “The owner manual” must
    // not become “You manual”.
    if (!verb) return std::string(m.str());
    const std::string lead(m.str(1));
    const std::string_view before = std::string_view(s).substr(0, m.start());
    // An empty lead means the start of the text. After . ! or ? the word is capitalised; after a
    // comma, semicolon, colon, “and” or “that” it is not.
    const bool start = lead.empty() ? sentence_end.search(before) : (lead[0] == '.' || lead[0] == '!' || lead[0] == '?');
    return lead + (start ? "You " : "you ") + *verb;
  });
  s = object.replace(s, [](const Match& m) { return std::string(m.str(1)) + std::string(m.str(2)) + "you"; });
  return s;
}

// Turns 2026-10-01 into the day and the tenth month's name, dropping the year and the leading
// zero. A month outside 1 to 12, as in 2026-13-01, leaves the text as it was.
std::string _plain_days(std::string_view text) {
  static const Regex iso("\\b(\\d{4})-(\\d{2})-(\\d{2})\\b");
  return iso.replace(text, [](const Match& m) {
    const int month = std::stoi(std::string(m.str(2)));
    if (month < 1 || month > 12) return std::string(m.str());
    return std::to_string(std::stoi(std::string(m.str(3)))) + " " + style::_MONTHS[month - 1];
  });
}

// Shortens a fact to its first sentence, then to the limit at a word boundary. The order matters:
// dates are put into their short form before the length is measured, so a fact is not cut for
// characters it no longer has.
std::string _short_fact(std::string_view fact, std::size_t limit) {
  // A full stop ends a sentence after a lower-case letter, a digit or a closing bracket and before
  // a blank or the end, so the initial in “J. Smith” does not.
  static const Regex stop("(?<=[\\p{Ll}\\d)])[.;](?=\\s|$)");
  static const Regex abbreviation("(?:^|[^\\p{L}.])(?:dr|mr|mrs|ms|prof|st|no|nr|etc|vs|e\\.g|i\\.e|z\\.b|ca)$",
                                  Regex::Caseless);
  std::string s = style::strip_relative_time(privacy::valid_utf8(fact));
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back(), trimmed = true;
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "…") == 0) s.resize(s.size() - 3), trimmed = true;
  }
  Match m;
  for (std::size_t at = 0; stop.search(s, m, at);) {
    const std::string before = s.substr(0, m.start());
    // In “Meet Dr. Lee at noon” the stop after Dr belongs to an abbreviation, so the search goes
    // on behind it. A semicolon is not tested for this.
    if (m.str() == "." && abbreviation.search(before)) {
      at = m.end();
      continue;
    }
    std::size_t words = 0;
    bool in_word = false;
    for (char c : before) {
      const bool blank = c == ' ' || c == '\t' || c == '\n';
      if (!blank && !in_word) ++words;
      in_word = !blank;
    }
    // A cut must leave at least 3 words: “Yes; call Dana on Monday” has 1 before the semicolon and
    // stays whole. Cut or not, the search ends here, at the first real stop.
    if (words >= 3) s = before;
    break;
  }
  s = _plain_days(s);
  if (privacy::char_count(s) > limit) {
    // One character is kept for the ellipsis. Going back to the last space avoids half a word; a
    // text without a space is cut where the limit falls.
    std::string t = privacy::cut_chars(s, limit - 1);
    if (auto sp = t.find_last_of(' '); sp != std::string::npos) t.resize(sp);
    while (!t.empty() && std::string_view(" ,;:-").find(t.back()) != std::string_view::npos) t.pop_back();
    while (t.size() >= 3 && (t.compare(t.size() - 3, 3, "–") == 0 || t.compare(t.size() - 3, 3, "—") == 0)) t.resize(t.size() - 3);
    s = t + "…";
  }
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Returns an empty string for a refused text and does not try to repair it; the checks run on the
// full text, before the cut.
std::string _fact_text(store::Db& con, std::string_view raw, std::size_t limit) {
  std::string t = privacy::collapse_ws(voiced_text(con, ordered_json(std::string(raw)), nullptr, "UTC", std::nullopt));
  if (t.empty() || style::user_text_problem(t) || style::system_phrase_problem(t, true)) return "";
  return cut(t, limit);
}

namespace {

std::string claim_words(const NodeRecord& node) {
  if (has_text(node.props.contains("value") ? node.props["value"] : ordered_json())) return node.props["value"].get<std::string>();
  return text_or(node.row, "label");
}

}  // namespace

std::string _claim_fact(store::Db& con, const NodeRecord& node) {
  return _fact_text(con, _owner_in_second_person(claim_words(node)));
}

// Rows come in edge order and _claim_title takes the first usable name, so the order decides whose
// name heads the title. The owner is left out. With an IndexReads the query is skipped.
std::vector<std::string> _about_people(store::Db& con, std::int64_t node, IndexReads* reads) {
  if (reads) return reads->about_people(node);
  std::vector<std::string> out;
  for (const auto& r : con.query(
           "SELECT n.label FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id WHERE e.src_id = ? "
           "AND e.type = 'about' AND e.status = 'active' AND n.status = 'active' AND n.type IN ('person', 'contact') "
           "AND n.node_key != 'owner' ORDER BY e.id",
           {node}))
    out.push_back(text_or(r, "label"));
  return out;
}

// An unreadable value gives an empty string, and callers then leave the day out of their phrase. A
// readable one gives text like “Thu 1 Oct”, with “ 09:30” behind it on request.
std::string _local_weekday(std::string_view value, const std::string& zone, bool with_time) {
  namespace chr = std::chrono;
  static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  if (value.empty()) return "";
  auto words = [](chr::sys_days day) {
    const chr::year_month_day ymd(day);
    const chr::weekday wd(day);
    return std::string(DAYS[wd.c_encoding()]) + " " + std::to_string(static_cast<unsigned>(ymd.day())) + " " +
           style::_MONTHS[static_cast<unsigned>(ymd.month()) - 1];
  };
  // A bare date is a calendar day, not an instant, and is not moved into the zone: midnight UTC on
  // 1 October would be 30 September in New York. No time is added to it, even when asked for.
  if (value.size() == 10 && value[4] == '-') {
    auto at = parse_time(ordered_json(std::string(value) + "T00:00:00Z"));
    if (!at) return "";
    return words(chr::floor<chr::days>(*at));
  }
  auto at = parse_time(ordered_json(std::string(value)));
  if (!at) return "";
  // Starts as the UTC time, so an unknown zone gives a UTC day and not an error.
  chr::local_time<chr::microseconds> wall{chr::duration_cast<chr::microseconds>(at->time_since_epoch())};
  try {
    wall = util::to_local(*at, zone.empty() ? "UTC" : zone).wall;
  } catch (const std::exception&) {
    // The UTC wall time stands.
  }
  const auto day = chr::floor<chr::days>(wall);
  std::string out = words(chr::sys_days(day.time_since_epoch()));
  if (with_time) {
    const auto mins = chr::duration_cast<chr::minutes>(wall - day).count();
    char buf[8];
    std::snprintf(buf, sizeof buf, " %02d:%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60));
    out += buf;
  }
  return out;
}

std::string _short_day(const ordered_json& value, const std::string& zone) {
  auto at = parse_time(value);
  return at ? local_day(*at, zone) : "";
}

// Builds “person: fact”. The person is the first usable name the claim is about, or else the one
// from the conversation it began in; without a person the opening message's text and day serve. An
// empty result means that no title could be made.
std::string _claim_title(store::Db& con, const NodeRecord& node, const ordered_json& beginning, const std::string& zone,
                         IndexReads* reads) {
  std::optional<std::string> person;
  for (const auto& label : _about_people(con, rows::node_id(node), reads)) {
    const std::string name = display_text(con, ordered_json(label), 80);
    if (!name.empty()) {
      person = name;
      break;
    }
  }
  ordered_json b = beginning;
  if (b.is_null()) b = anchors::_beginning(con, &node, {}, nullptr, zone, false, reads);
  if (!person) person = anchors::_conversation_person(b);
  if (person) {
    // The contract judges the words the title shows: a later sentence the
    // short fact drops cannot refuse it.
    std::string fact = _short_fact(_claim_fact(con, node));
    // The first try checks the whole fact and then shortens it; this one shortens first, so the
    // checks see no more than the title would show.
    if (fact.empty()) fact = _short_fact(_fact_text(con, _short_fact(_owner_in_second_person(claim_words(node)))));
    if (fact.empty() || style::thin_subject(fact)) return *person;
    const std::string first = person->substr(0, person->find(' '));
    // A fact that already holds the first name goes without the prefix: for Dana Smith, “Dana
    // likes trains” stands alone, while “Likes trains” becomes “Dana Smith: Likes trains”. The
    // lookarounds keep “Danas” from counting as the name.
    const Regex whole("(?<![\\p{L}\\p{N}_])" + privacy::regex_literal(first) + "(?![\\p{L}\\p{N}_])", Regex::Caseless);
    if (!first.empty() && whole.search(fact)) return fact;
    return *person + ": " + fact;
  }
  if (b.is_object() && b.value("kind", "") == "message" && has_text(b["text"])) {
    const std::string day = _short_day(b.contains("at") ? b["at"] : ordered_json(), zone);
    return day.empty() ? b["text"].get<std::string>() : b["text"].get<std::string>() + ", " + day;
  }
  return "";
}

// ---- labels ----

bool _own_wording(const NodeRecord& node) {
  return rows::node_type(node) == "event" || (node.props.is_object() && node.props.contains("owner_instruction"));
}

// Returns the code of the first problem, or nothing for a usable name. An order such as “Call the
// bank” is accepted for an event or a node with an owner_instruction; without a node it is
// refused.
std::optional<std::string> _name_problem(std::string_view text, const NodeRecord* node) {
  if (auto p = style::heading_problem(text, true)) return p;
  if (style::imperative_heading(text) && !(node && _own_wording(*node))) return std::string("imperative_heading");
  return std::nullopt;
}

std::string _named_label(store::Db& con, const NodeRecord& node, std::size_t limit) {
  const std::string t = privacy::collapse_ws(voiced_text(con, column(node.row, "label"), nullptr, "UTC", std::nullopt));
  if (t.empty() || _name_problem(t, &node) || style::user_text_problem(t)) return "";
  return cut(t, limit);
}

// ---- commitments ----

std::optional<CommitmentRoles> _commitment_roles(const NodeRecord& node) {
  if (rows::node_type(node) != "obligation") return std::nullopt;
  const ordered_json& p = node.props;
  // The node's own fields win, and _model fills the ones that are empty.
  const ordered_json model = p.is_object() && p.contains("_model") && p["_model"].is_object() ? p["_model"] : ordered_json::object();
  auto field = [&p, &model](const char* key) {
    std::string v = util::text_of(p, key);
    return v.empty() ? util::text_of(model, key) : v;
  };
  CommitmentRoles r;
  r.kind = field("state") == "requested" ? "request" : "commitment";
  r.owner_owes = field("debtor") == rows::LEDGER_OWNER;
  std::string other = privacy::strip(r.owner_owes ? field("creditor") : field("debtor"));
  const std::string lower = util::ascii_lower(other);
  // These words mean the owner, who cannot be the other side: without this a heading could read
  // “Your commitment to me”.
  if (lower == "owner" || lower == "me" || lower == "i" || lower == "you") other.clear();
  r.counterparty = other;
  r.confirmed = int_of(node.row, "user_confirmed").value_or(0) != 0;
  return r;
}

std::string _commitment_subject(store::Db& con, const NodeRecord& node, IndexReads* reads) {
  std::string what;
  if (node.props.is_object() && node.props.contains("tier0")) what = util::text_of(node.props["tier0"], "what");
  if (what.empty()) {
    const std::string key = text_or(node.row, "node_key");
    if (auto id = util::refs::id_of(key, "obligation"))
      if (auto ob = rows::row(con, "obligations", *id, reads)) what = text_or(*ob, "what");
  }
  std::string t = privacy::strip(privacy::collapse_ws(privacy::rehydrate(con, what)));
  while (!t.empty() && std::string_view(".,;: ").find(t.back()) != std::string_view::npos) t.pop_back();
  if (t.empty() || style::user_text_problem(t) || style::system_phrase_problem(t, true)) return "";
  // Tested again after the relative time is taken out, because little or nothing may remain of a
  // text that passed before.
  t = style::strip_relative_time(t);
  if (t.empty() || style::thin_subject(t)) return "";
  return cut(t, 90);
}

// Follows the evidence to a promise and the promise's provenance to a message, and returns the
// first message that exists. A reference whose row is missing is passed over.
std::optional<Row> _opening_message(store::Db& con, const NodeRecord& node, IndexReads* reads) {
  for (const auto& p : rows::pairs_of(node.evidence)) {
    if (!rows::is_kind(p, "promise", "promises")) continue;
    auto promise = rows::row(con, "promises", p.id, reads);
    if (!promise) continue;
    for (const auto& q : rows::pairs_of(ordered_json(text_or(*promise, "provenance", "[]")))) {
      if (q.kind != "messages") continue;
      if (auto m = rows::row(con, "messages", q.id, reads)) return m;
    }
  }
  return std::nullopt;
}

// Holds only for a message the owner sent whose leading reading is a question. An owner's
// correction to commitment overrides that reading.
bool _read_as_question(store::Db& con, const NodeRecord& node, IndexReads* reads) {
  auto m = _opening_message(con, node, reads);
  if (!m || int_of(*m, "is_from_me").value_or(0) == 0) return false;
  const auto readings = _reading_rows(con, int_of(*m, "id").value_or(0), reads);
  if (readings.empty()) return false;
  return text_or(readings.front(), "speech_act") == "question" &&
         text_or(readings.front(), "owner_correction") != "commitment";
}

// Gives nothing for a node that is no obligation. Otherwise the wording depends on who owes,
// whether it is a request, whether it is confirmed, and which of name and subject are known.
std::optional<std::string> _commitment_heading(store::Db& con, const NodeRecord& node, const std::string& zone,
                                               IndexReads* reads) {
  auto roles = _commitment_roles(node);
  if (!roles) return std::nullopt;
  // An unconfirmed debt of the owner whose opening message reads as a question is titled “You
  // asked on” with the channel, not “Your commitment”.
  if (roles->owner_owes && !roles->confirmed && _read_as_question(con, node, reads)) {
    // Has a value here, because _read_as_question just found the same message.
    auto m = _opening_message(con, node, reads);
    const std::string channel = anchors::channel_of(*m);
    const std::string day = _short_day(column(*m, "ts"), zone);
    return day.empty() ? "You asked on " + channel : "You asked on " + channel + ", " + day;
  }
  const std::string who = privacy::strip(privacy::rehydrate(con, roles->counterparty));
  const std::string what = _commitment_subject(con, node, reads);
  // The due date is read out of the label's text: “due 05 Oct” adds “, due 5 Oct”.
  static const Regex due("\\bdue (\\d{1,2}) (\\p{L}{3,9})\\b");
  std::string suffix;
  Match m;
  const std::string label = privacy::valid_utf8(text_or(node.row, "label"));
  if (due.search(label, m)) {
    std::string day(m.str(1));
    if (day.size() == 2 && day[0] == '0') day.erase(0, 1);
    suffix = ", due " + day + " " + std::string(m.str(2));
  }
  const bool w = !who.empty(), x = !what.empty();
  auto pick = [&](std::string both, std::string who_only, std::string what_only, std::string neither) {
    return w && x ? both : w ? who_only : x ? what_only : neither;
  };
  // An unconfirmed promise of someone else is not called a commitment: it reads “From Dana: the
  // plans”, and becomes “Dana’s commitment to you: the plans” once confirmed.
  std::string head;
  if (roles->kind == "request" && roles->owner_owes)
    head = pick(who + " asked: " + what, "A request from " + who, "A request to you: " + what, "A request to you");
  else if (roles->kind == "request")
    head = pick("Your request to " + who + ": " + what, "Your request to " + who, "Your request: " + what, "Your request");
  else if (roles->owner_owes)
    head = pick("Your commitment to " + who + ": " + what, "Your commitment to " + who, "Your commitment: " + what,
                "Your commitment");
  else if (!roles->confirmed)
    head = pick("From " + who + ": " + what, "From " + who, what, "Not yet a commitment");
  else
    head = pick(who + "’s commitment to you: " + what, who + "’s commitment to you", "A commitment to you: " + what,
                "A commitment to you");
  // The suffix starts with a comma, and _matter_title cuts there to recognise a generic heading.
  return head + suffix;
}

// ---- headings ----

std::string _matter_title(store::Db& con, const NodeRecord* node, const std::string& zone, IndexReads* reads) {
  // The order of choice: a heading with a name or subject, a usable label, a generic heading, then
  // what the matter began with. Claims have their own path.
  if (!node) return "";
  const std::string type = rows::node_type(*node);
  if (type == "claim") return _claim_title(con, *node, nullptr, zone, reads);
  std::optional<std::string> heading;
  if (type == "obligation") heading = _commitment_heading(con, *node, zone, reads);
  const std::string label = voiced_text(con, column(node->row, "label"), nullptr, zone, std::nullopt);
  const bool usable = !label.empty() && privacy::char_count(label) <= 160 && label.find('\n') == std::string::npos &&
                      !_name_problem(label, node);
  if (heading) {
    // “Your commitment, due 5 Oct” is cut to “Your commitment”, which is generic, so a usable
    // label is preferred. “A request from Dana” is not in the set and is returned.
    const std::string head = heading->substr(0, heading->find(','));
    static const std::set<std::string> GENERIC{"Your request", "Your commitment", "A request to you",
                                               "A commitment to you", "Not yet a commitment"};
    if (heading->find(": ") != std::string::npos || heading->rfind("You asked on ", 0) == 0 || !GENERIC.count(head))
      return *heading;
  }
  if (usable && type == "event") {
    const std::string day = _local_weekday(text_or(node->row, "valid_from"), zone);
    return day.empty() ? label : label + ", " + day;
  }
  if (usable) return label;
  if (heading) return *heading;
  const auto b = anchors::_beginning(con, node, {}, nullptr, zone, false, reads);
  if (b.is_object() && b.value("kind", "") == "message" && has_text(b["text"])) {
    const std::string day = _short_day(b["at"], zone);
    return day.empty() ? b["text"].get<std::string>() : b["text"].get<std::string>() + ", " + day;
  }
  if (b.is_object() && has_text(b["text"])) return b["text"].get<std::string>();
  return "";
}

// With an IndexReads the title is worked out once per node and zone, empty titles included. The
// zone belongs in the key because the day in a title depends on it. A kept title is not worked out
// again here when a row changes, so the IndexReads must not outlive the state it read.
std::string _source_title(store::Db& con, const NodeRecord* node, const std::string& zone, IndexReads* reads) {
  if (!node) return "";
  if (!reads) return style::strip_relative_time(_matter_title(con, node, zone, nullptr));
  auto& memo = reads->view_memo.source_title;
  const std::string key = std::to_string(rows::node_id(*node)) + "|" + zone;
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  const std::string t = style::strip_relative_time(_matter_title(con, node, zone, reads));
  memo[key] = t;
  return t;
}

// ---- acts, cases, readings ----

std::string _proposal_title(store::Db& con, const std::string& type, const ordered_json& params) {
  // The wording comes through a seam; while none is set the title is empty, and
  // _action_presentation, for a type without words of its own, says “Action status unknown”.
  const auto& s = engagement_view::view_seams();
  if (!s.action_details) return "";
  return util::text_of(s.action_details(con, type, params), "title");
}

// Words of completion are used for executed alone. A status without its own words ends in
// “unknown” or “Recorded”, so an act is not reported as done by mistake.
std::string _action_presentation(store::Db& con, const std::string& type, const ordered_json& params,
                                 const std::string& status, const std::string& proposal) {
  if (type == "calendar.create") {
    std::string summary = privacy::rehydrate(con, util::text_of(params, "summary"));
    if (privacy::strip(summary).empty()) summary = "an event";
    const std::string lead = util::ascii_lower(privacy::strip(summary));
    const std::string noun = lead.rfind("remind ", 0) == 0 ? "a calendar reminder" : "a calendar entry";
    const std::string quoted = "“" + summary + "”";
    if (status == "executed") return "Added " + noun + ": " + quoted;
    if (status == "proposed") return "Proposed " + noun + ": " + quoted;
    if (status == "approved") return "Approved " + noun + ": " + quoted;
    if (status == "failed") return "Could not add " + noun + ": " + quoted;
    return "Calendar item status unknown: " + quoted;
  }
  if (type == "memory.note") {
    if (status == "executed") return "Formed a memory";
    if (status == "proposed") return "Ready to remember this";
    if (status == "failed") return "Could not form the memory";
    return "Memory status unknown";
  }
  if (type == "promise.archive") {
    if (status == "executed") return "Archived a commitment";
    if (status == "proposed") return "Commitment archive proposed";
    if (status == "failed") return "Could not archive the commitment";
    return "Commitment archive status unknown";
  }
  if (proposal.empty()) return "Action status unknown";
  if (status == "executed") return "Completed: " + proposal;
  if (status == "proposed") return "Proposed: " + proposal;
  if (status == "failed") return "Could not complete: " + proposal;
  return "Recorded: " + proposal;
}

std::string _outcome_words(store::Db& con, const Row& case_row) {
  const auto& s = engagement_view::view_seams();
  if (!s.outcome_words) return "";
  return s.outcome_words(con, responsibility::as_dict(case_row)).value_or("");
}

// Wording made without the judgment: a prepare case on a task reads “Preparation on your request”,
// with the day it was opened if that can be read.
std::string _case_label(const Row& case_row, const NodeRecord* source, const std::string& zone) {
  const std::string label = _operation_label(text_or(case_row, "operation"));
  const std::string noun = _matter_noun(source ? rows::node_type(*source) : "");
  const std::string day = _short_day(column(case_row, "created_at"), zone);
  return day.empty() ? label + " on " + noun : label + " on " + noun + ", " + day;
}

// The first 10 characters of an ISO time are its date, taken as stored and not moved to a zone.
std::string _source_context(const NodeRecord& node) {
  std::string at = text_or(node.row, "valid_from");
  if (at.size() < 10) at = text_or(node.row, "created_at");
  return at.size() < 10 ? "" : "Recorded " + at.substr(0, 10);
}

// Confirmed readings first, then the newest: callers take the front row as the reading that
// counts, so a change of order changes titles.
std::vector<Row> _reading_rows(store::Db& con, std::int64_t message, IndexReads* reads) {
  if (reads) return reads->readings(message);
  return con.query("SELECT * FROM message_readings WHERE message_id = ? ORDER BY user_confirmed DESC, id DESC",
                   {message});
}

ordered_json _reading_view(store::Db& con, const Row& r) {
  std::string act = text_or(r, "speech_act");
  static const std::set<std::string> ACTS{"question", "offer", "commitment", "request", "remark", "unclear"};
  if (!ACTS.count(act)) act = "unclear";
  const std::string addressee = display_text(con, ordered_json(text_or(r, "addressee")), 60);
  const ordered_json correction = column(r, "owner_correction");
  // The owner's correction is tested before the act, so it decides the text even if the reading
  // said otherwise. The speech_act field still shows the reading.
  std::string text;
  if (correction == "commitment") text = "You said this was a commitment";
  else if (correction == "not_commitment") text = "You said no commitment was made";
  else if (act == "unclear") text = "Kavio could not read what these words did";
  else text = "Kavio read this as " + _speech_act_words(act) + (addressee.empty() ? "" : " to " + addressee);
  const store::Value* conf = r.find("confidence");
  ordered_json confidence = nullptr;
  if (conf) {
    if (const auto* d = std::get_if<double>(conf)) confidence = *d;
    else if (const auto* i = std::get_if<std::int64_t>(conf)) confidence = static_cast<double>(*i);
  }
  return {{"id", int_of(r, "id").value_or(0)},
          {"message_id", int_of(r, "message_id").value_or(0)},
          {"speech_act", act},
          {"addressee", addressee},
          {"confidence", confidence},
          {"user_confirmed", int_of(r, "user_confirmed").value_or(0) != 0},
          {"owner_correction", correction},
          {"text", text}};
}

// ---- act case ----

namespace {

bool open_state(const std::string& state) {
  const auto& open = responsibility::OPEN_STATES();
  return std::find(open.begin(), open.end(), state) != open.end();
}

bool showable(const Row& c) {
  const store::Value* v = c.find("showable");
  const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr;
  return !i || *i != 0;
}

}  // namespace

// Picks the newest open, showable case whose payload marks its judgment as the title. The result
// points into the caller's vector, which must outlive it unchanged.
std::optional<ActCase> _act_case(const std::vector<Row>& cases) {
  std::vector<const Row*> order;
  for (const auto& c : cases) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const Row* a, const Row* b) {
    return std::make_pair(text_or(*a, "updated_at"), int_of(*a, "id").value_or(0)) >
           std::make_pair(text_or(*b, "updated_at"), int_of(*b, "id").value_or(0));
  });
  for (const Row* c : order) {
    if (!open_state(text_or(*c, "state")) || !showable(*c)) continue;
    const auto payload = parsed_or(text_of(*c, "operation_payload"), ordered_json::object());
    auto flag = payload.find(TITLE_IS_ACT);
    if (flag == payload.end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    const std::string judgment = text_or(*c, "judgment");
    // A judgment that may not be shown passes the turn to the next case instead of ending the
    // search.
    if (privacy::strip(judgment).empty() || style::screen_text_problem(judgment)) continue;
    return ActCase{c, payload};
  }
  return std::nullopt;
}

std::string _act_title(store::Db& con, const std::vector<Row>& cases) {
  auto a = _act_case(cases);
  return a ? display_text(con, ordered_json(text_or(*a->row, "judgment")), 160) : "";
}

std::string _act_status(const std::vector<Row>& cases, const std::string& zone) {
  auto a = _act_case(cases);
  if (!a) return "";
  const std::string kind = util::text_of(a->payload, "status_kind");
  const std::string at = util::text_of(a->payload, "status_at");
  if (kind == "waiting_since") {
    const std::string day = _local_weekday(at, zone);
    return day.empty() ? "" : "Waiting since " + day;
  }
  // “Thu 1 Oct 09:30” is cut to its first 3 and last 6 bytes, “Thu 09:30”. A bare date has no
  // time, so it is returned whole as “Thu 1 Oct”. The length test keeps the cut from starting
  // before the text.
  if (kind == "starts_at") {
    const std::string when = _local_weekday(at, zone, true);
    if (when.size() < 6) return "";
    const std::string day = when.substr(0, 3);
    return at.size() == 10 ? when : day + when.substr(when.size() - 6);
  }
  return "";
}

// ---- title chain ----

PresentationInputs presentation_inputs(const std::vector<store::Row>& instructions,
                                       const std::vector<store::Row>& drafts,
                                       const std::vector<std::int64_t>& current_drafts, const util::Clock& clock,
                                       const std::string& zone, std::string_view type) {
  // Stores pointers to the arguments, so the vectors and the clock must live as long as the
  // result; temporaries must not be passed.
  PresentationInputs pin;
  pin.instructions = &instructions;
  pin.drafts = &drafts;
  pin.current_drafts = &current_drafts;
  pin.clock = &clock;
  pin.zone = zone;
  pin.container = is_container_type(type);
  return pin;
}

std::optional<OwnerSubject> _owner_subject(store::Db& con, const PresentationInputs& in) {
  if (in.instructions) {
    // The highest id among instructions without consumed_at wins, and such an instruction goes
    // before a draft.
    const Row* newest = nullptr;
    for (const auto& r : *in.instructions)
      if (!text_of(r, "consumed_at") && (!newest || int_of(r, "id") > int_of(*newest, "id"))) newest = &r;
    if (newest) {
      const std::string body = privacy::strip(privacy::rehydrate(con, text_or(*newest, "body")));
      return OwnerSubject{cut(privacy::collapse_ws(body), 140), body, "Your instruction is queued"};
    }
  }
  if (in.clock && in.drafts) {
    std::vector<const Row*> order;
    for (const auto& r : *in.drafts) order.push_back(&r);
    std::sort(order.begin(), order.end(),
              [](const Row* a, const Row* b) { return int_of(*a, "id").value_or(0) > int_of(*b, "id").value_or(0); });
    for (const Row* d : order) {
      if (text_or(*d, "disposition") != "draft") continue;
      const auto id = int_of(*d, "id").value_or(0);
      bool current = false;
      // A list of current drafts given by the caller replaces the check per draft, which needs the
      // database and the clock.
      if (in.current_drafts) current = std::find(in.current_drafts->begin(), in.current_drafts->end(), id) != in.current_drafts->end();
      else current = draft_is_current(con, *in.clock, *d);
      if (!current) continue;
      const std::string title = voiced_text(con, column(*d, "title"), in.clock, in.zone, text_of(*d, "created_at"));
      // A draft with a refused title is passed over for the next older one.
      if (title.empty() || style::heading_problem(title, true)) continue;
      return OwnerSubject{title, "A prepared draft is available to review.", "A draft is ready to review"};
    }
  }
  return std::nullopt;
}

std::string _care_title(store::Db& con, const ordered_json& care, const NodeRecord* source, const std::string& zone,
                        IndexReads* reads) {
  std::string t;
  if (care.is_object() && care.value("current", false) == true) {
    const ordered_json at = care.contains("reviewed_at") ? care["reviewed_at"] : ordered_json();
    t = style::finish_title(voiced_text(con, care.contains("title") ? care["title"] : ordered_json(), nullptr, zone,
                                    at.is_string() ? std::optional<std::string>(at.get<std::string>()) : std::nullopt));
  }
  if (t.empty() || _name_problem(t, nullptr)) return _source_title(con, source, zone, reads);
  return t;
}

// A summary that is refused or not current is dropped without a substitute, while _care_title
// falls back to the source's title.
std::string _care_summary(store::Db& con, const ordered_json& care, const util::Clock* clock, const std::string& zone) {
  if (!care.is_object() || care.value("current", false) != true) return "";
  const ordered_json at = care.contains("reviewed_at") ? care["reviewed_at"] : ordered_json();
  const std::string s = voiced_text(con, care.contains("summary") ? care["summary"] : ordered_json(), clock, zone,
                                at.is_string() ? std::optional<std::string>(at.get<std::string>()) : std::nullopt);
  if (s.empty() || style::summary_problem(s, true)) return "";
  return s;
}

// known tells two cases apart: null means the owner's subject was not looked up yet, a pointer to
// an empty optional means it was and there is none, so it is not read twice.
Presentation _fallback_presentation(store::Db& con, const NodeRecord* source, const std::vector<Row>& cases,
                                    const PresentationInputs& in, const std::optional<OwnerSubject>* known,
                                    IndexReads* reads) {
  const auto owner = known ? *known : _owner_subject(con, in);
  if (owner) return {owner->title, owner->summary, true};
  if (std::string t = _source_title(con, source, in.zone, reads); !t.empty()) return {t, "", true};
  std::optional<Row> latest;
  std::pair<std::string, std::int64_t> latest_key;
  std::set<std::int64_t> seen;
  for (const auto& c : cases) {
    auto aid = int_of(c, "action_id");
    if (!aid || !seen.insert(*aid).second) continue;
    auto a = rows::row(con, "action_outbox", *aid, reads);
    if (!a) continue;
    const std::string type = text_or(*a, "action_type");
    if (std::find(std::begin(INTERNAL_ACTIONS), std::end(INTERNAL_ACTIONS), type) != std::end(INTERNAL_ACTIONS)) continue;
    // The time is that of execution, else of the last update, else of creation. Equal times go to
    // the higher action id.
    std::string when = text_or(*a, "executed_at");
    if (when.empty()) when = text_or(*a, "updated_at");
    if (when.empty()) when = text_or(*a, "created_at");
    const auto key = std::make_pair(when, *aid);
    if (!latest || key > latest_key) latest = a, latest_key = key;
  }
  if (latest) {
    const std::string type = text_or(*latest, "action_type");
    const auto params = parsed_or(text_of(*latest, "params"), ordered_json::object());
    const std::string line = display_text(
        con, ordered_json(_action_presentation(con, type, params, text_or(*latest, "status"), _proposal_title(con, type, params))),
        140);
    if (!line.empty()) return {line, "", true};
  }
  return {"", "", true};
}

// The order sets the precedence: the owner's instruction or draft, an act, the care review, the
// fallback. Container types skip the care review. The last value is false for a care review and
// true for the rest.
Presentation _presentation(store::Db& con, const NodeRecord* source, const std::vector<Row>& cases,
                           const ordered_json& care, const PresentationInputs& in, IndexReads* reads) {
  const auto owner = _owner_subject(con, in);
  if (owner) return {owner->title, owner->summary, true};
  if (std::string act = _act_title(con, cases); !act.empty()) return {act, "", true};
  if (care.is_object() && care.value("current", false) == true && !in.container)
    return {_care_title(con, care, source, in.zone, reads), _care_summary(con, care, in.clock, in.zone), false};
  return _fallback_presentation(con, source, cases, in, &owner, reads);
}

}  // namespace kavio::threads::wording
