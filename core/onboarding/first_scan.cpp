/*
 * Gathers facts about the owner from the local database, the config and the machine, each with a
 * confidence and its evidence, and keeps them in the owner_facts table. collect runs the stages of
 * one FirstScanFacts in order, because the addresses and work domain found early are read by
 * find_top_people later. store_facts writes the result in one transaction and leaves rows the user
 * has confirmed alone. summary reads the table back, so it shows confirmed values beside fresh
 * ones, and introduction turns that summary into a two-line greeting.
 */
#include "onboarding/first_scan.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "config/config.hpp"
#include "onboarding/plist.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "util/json_text.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace kavio::onboarding::first_scan {

namespace {

using store::Db;
using store::Param;
using namespace std::chrono;

// Pasted between other conditions, hence the spaces at both ends. Chats of unknown kind are let in
// beside direct ones; groups and bulk messages are not.
constexpr const char* PERSONAL = " is_bulk = 0 AND conversation_kind IN ('direct', 'unknown') AND chat_id IS NOT NULL "
                                 "AND chat_id != '' ";
// instr(...) != 1 refuses a match at the very start only: a sender that begins with "noreply" is
// dropped, one that has it further in is kept. A null sender_raw makes the condition null, so that
// row drops out too.
constexpr const char* NOT_ROBOT =
    " sender_raw != '' AND instr(lower(sender_raw), 'noreply') != 1 AND instr(lower(sender_raw), 'no-reply') != 1 "
    "AND instr(lower(sender_raw), 'donotreply') != 1 AND instr(lower(sender_raw), 'do-not-reply') != 1 "
    "AND instr(lower(sender_raw), 'notification') != 1 AND instr(lower(sender_raw), 'mailer-daemon') != 1 ";

// Held whenever probes_override is read or replaced.
std::mutex probes_mutex;
std::optional<Probes> probes_override;

// Returns a copy, so the probes themselves run after the lock is released. An override replaces
// the whole set: a probe left empty in it is not filled from the defaults, so callers test each
// one before the call.
Probes probes() {
  std::lock_guard lock(probes_mutex);
  return probes_override ? *probes_override : default_probes();
}

// Unicode lower case, with the ASCII lowering where the case mapper refuses the text.
std::string lower(std::string_view s) {
  try {
    return util::case_mapped(s, util::LetterCase::Lower);
  } catch (...) {
    // Bytes outside A to Z stay as they are, so text that is not valid UTF-8 can still be
    // compared.
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
}

// Splits on ASCII white space. Runs of it give no empty words, and a blank text gives an empty
// list, which combine_names takes as a name to skip.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // After the move cur holds an unspecified value; clear makes it empty again for the next
      // word.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The first n code points.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t pos = 0, count = 0;
  char32_t cp = 0;
  while (count < n && pos < s.size()) {
    const std::size_t before = pos;
    // A byte that does not decode counts as one code point and moves on by exactly one byte,
    // wherever the decoder left pos. The loop therefore ends on broken text too.
    if (!util::next_code_point(s, pos, cp)) {
      pos = before + 1;
    }
    ++count;
  }
  return std::string(s.substr(0, pos));
}

// Halves to even, two decimals.
double round2(double v) { return std::nearbyint(v * 100.0) / 100.0; }

// Only a text value counts: null or a number gives the fallback, not its digits.
std::string text_or(const store::Value& v, std::string fallback = "") {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

// A bare value of a scalar query, not a row's column: no Row accessor reaches it.
std::int64_t int_or(const store::Value& v) {
  // A real number loses its fraction, and null gives 0. open_loops needs the latter, since SQL's
  // sum over nothing but nulls is null.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return 0;
}

// The result points into cfg and is valid only as long as cfg is. It is null when a step is
// missing or when a value on the way is not an object.
const Json* at(const Json& cfg, std::initializer_list<const char*> path) {
  const Json* cur = &cfg;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string cfg_text(const Json& cfg, std::initializer_list<const char*> path) {
  const Json* v = at(cfg, path);
  // A missing key and a value of another type look the same to the caller: empty text.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// "(?, ?, ...)" for n bound values.
std::string placeholders(std::size_t n) {
  // 3 gives "(?, ?, ?)" and 0 gives "()". Both callers deal with an empty list before they come
  // here.
  std::string s = "(";
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s + ")";
}

// A condition true when any word occurs in one of the lower-cased columns.
std::string any_word(const std::vector<std::string>& columns, std::size_t n_words) {
  // The placeholders run word by word, and column by column within a word. With two columns the
  // words a and b must be bound as a, a, b, b. Only the column is lowered in the SQL, so the words
  // must arrive in lower case, as scan_list returns them. Without words the result is "()", which
  // is no condition, so callers test for an empty list first.
  std::string s = "(";
  bool first = true;
  for (std::size_t w = 0; w < n_words; ++w)
    for (const auto& c : columns) {
      s += first ? "" : " OR ";
      s += "instr(lower(" + c + "), ?) > 0";
      first = false;
    }
  return s + ")";
}

Json range(const std::string& a, const std::string& b) { return Json::array({a, b}); }

// ---- names ---------------------------------------------------------------------

std::vector<NameCandidate> name_candidates(Db& con, const Json& cfg, const std::string& since,
                                           const std::string& now) {
  // Up to three candidates with falling weights: 0.5 for the account, 0.4 for the config, 0.3 for
  // the messages. combine_names adds up the weights of those that agree.
  std::vector<NameCandidate> out;
  if (const auto account = probes().account_name ? probes().account_name() : std::nullopt) {
    const std::string name = util::trim(*account);
    if (!name.empty()) out.push_back({name, 0.5, Json{{"source", "mac_account"}, {"probe", "gecos"}}});
  }
  // Only the first alias is taken as a name; the others are not looked at.
  if (const Json* aliases = at(cfg, {"calendars", "owner_aliases"}); aliases && aliases->is_array() &&
                                                                     !aliases->empty() && (*aliases)[0].is_string()) {
    const std::string name = util::trim((*aliases)[0].get<std::string>());
    if (!name.empty()) out.push_back({name, 0.4, Json{{"source", "config"}, {"key", "calendars.owner_aliases"}}});
  }
  // The display name used most on the owner's own messages in the window. On an equal count the
  // name with the lowest message id wins, so a repeated scan picks the same one.
  const auto row = con.query_one(
      "SELECT trim(sender_name) AS name, count(*) AS n, min(ts) AS first, max(ts) AS last, min(id) AS first_id "
      "FROM messages WHERE is_from_me = 1 AND ts >= ? AND ts <= ? AND trim(coalesce(sender_name, '')) != '' "
      "GROUP BY trim(sender_name) ORDER BY n DESC, first_id LIMIT 1",
      {since, now});
  if (row) {
    out.push_back({row->get_text("name"), 0.3,
                   Json{{"source", "own_display_name"},
                        {"table", "messages"},
                        {"count", row->get_int("n")},
                        {"range", range(row->get_text("first"), row->get_text("last"))}}});
  }
  return out;
}

// ---- language ------------------------------------------------------------------

std::optional<std::string> process_locale_default() {
  // The first variable that is not empty decides, even when it names no language: LC_ALL=C gives
  // none although LANG is set. Otherwise the encoding and modifier are cut off, so "de_DE.UTF-8"
  // becomes "de_DE".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto v = util::env_get(name);
    if (!v || v->empty()) continue;
    std::string s(*v);
    s = s.substr(0, s.find_first_of(".@"));
    if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// ---- labels ---------------------------------------------------------------------

std::string chat_label(Db& con, const std::string& source, const std::string& chat_id, const std::string& since) {
  // One incoming row supplies the label: rows with a sender name sort before those without, then
  // the newest. An older message with a name thus beats a newer one without. SQLite refuses a
  // query whose INDEXED BY index does not exist, so this one depends on
  // idx_messages_source_chat_ts.
  const auto row = con.query_one(
      // The chat's own index: the planner may otherwise walk the whole window per chat.
      "SELECT sender_name, sender_alias, sender_raw FROM messages INDEXED BY idx_messages_source_chat_ts "
      "WHERE source = ? AND chat_id = ? AND is_from_me = 0 AND ts >= ? "
      "ORDER BY (trim(coalesce(sender_name, '')) != '') DESC, ts DESC, id DESC LIMIT 1",
      {source, chat_id, since});
  // No incoming message in the window, so only the chat id is left to label the chat with.
  if (!row) return masked_label(source, chat_id);
  const std::string name = util::trim(row->opt_text("sender_name").value_or(""));
  if (!name.empty()) return cut(name, 80);
  const std::string alias = util::trim(row->opt_text("sender_alias").value_or(""));
  if (!alias.empty()) return cut(alias, 80);
  const std::string raw = row->opt_text("sender_raw").value_or("");
  // The raw sender goes through the mask too, so a phone number is not shown whole.
  return masked_label(source, raw.empty() ? chat_id : raw);
}

std::string domain_of(const std::string& address) {
  // Takes what follows the last @. Text without one gives an empty domain, which callers must not
  // take for a match.
  const auto at_sign = address.rfind('@');
  return at_sign == std::string::npos ? std::string() : lower(address.substr(at_sign + 1));
}

// ---- the quiet band's readings -----------------------------------------------------

std::vector<LocalStamp> own_local_stamps(Db& con, const std::string& zone, const std::string& since,
                                         const std::string& now) {
  // One row per minute of the stored form (the band needs no finer reading);
  // any other form row by row.
  auto rows = con.query(
      "SELECT min(ts) AS ts FROM messages WHERE is_from_me = 1 AND ts >= ? AND ts <= ? "
      "GROUP BY CASE WHEN ts GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z' "
      "THEN substr(ts, 1, 16) ELSE ts END",
      {since, now});
  std::vector<LocalStamp> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // A stored time that cannot be read is left out; the scan goes on with the others.
    const auto instant = util::parse_iso_instant(text_or(r["ts"]), false);
    if (!instant) continue;
    const auto local = util::to_local(*instant, zone);
    // Rounded down, so 07:59:59 belongs to minute 07:59 and to hour 7. The wall time is used
    // because the band is about the owner's local day.
    out.push_back(floor<minutes>(local.wall));
  }
  return out;
}

Json list_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// The order here is the order in which collect and summary put out their facts. It is also the
// list from which store_facts drops outdated rows. A key that a stage fills but that is absent
// here never leaves collect.
const std::vector<std::string>& KEYS() {
  static const std::vector<std::string> keys = {
      "name.full",         "name.first",          "addresses",
      "locale.timezone",   "locale.language",     "locale.city",
      "people.top",        "work.domain",         "work.recurring_meetings",
      "household.children_signals", "week.quiet_hours", "week.recurring",
      "open_loops.awaiting_reply", "open_loops.questions", "open_loops.plans_pending_model",
      "tasks.open_assigned", "notes.recent"};
  return keys;
}

Probes default_probes() {
  Probes p;
  p.account_name = []() -> std::optional<std::string> {
    // getpwuid returns a pointer to storage that a later call may overwrite, so the text is copied
    // at once. It is null when the user has no entry.
    const struct passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_gecos) return std::nullopt;
    std::string gecos(pw->pw_gecos);
    // The field is a comma-separated list that starts with the full name: "Sam Lee,Room 1,," gives
    // "Sam Lee".
    gecos = util::trim(gecos.substr(0, gecos.find(',')));
    // A name equal to the login name says nothing about the person, so it counts as no answer.
    if (gecos.empty() || (pw->pw_name && gecos == pw->pw_name)) return std::nullopt;
    return gecos;
  };
  p.process_locale = process_locale_default;
  return p;
}

// An empty optional brings the default probes back.
void set_probes_for_testing(std::optional<Probes> p) {
  std::lock_guard lock(probes_mutex);
  probes_override = std::move(p);
}

std::vector<std::string> scan_list(const Json& cfg, const std::string& name) {
  const Json* v = at(cfg, {"first_scan", name.c_str()});
  const auto valid = [](const Json* x) {
    return x && x->is_array() && std::all_of(x->begin(), x->end(), [](const Json& e) { return e.is_string(); });
  };
  // One element that is not a string makes the whole configured list invalid, and the default list
  // takes its place. An empty list is valid and stays empty, which switches off the matching that
  // uses it.
  if (!valid(v)) v = at(config::DEFAULTS(), {"first_scan", name.c_str()});
  std::vector<std::string> out;
  if (!valid(v)) return out;
  for (const auto& e : *v) {
    std::string s = lower(util::trim(e.get<std::string>()));
    // A blank entry must not get through: an empty word is found in every text and would match
    // everything.
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<OwnerAddress> owner_addresses(const Json& cfg) {
  std::vector<OwnerAddress> out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& raw, const char* kind) {
    // A mail login may be a bare user name, which is not an address.
    if (raw.find('@') == std::string::npos) return;
    std::string a = lower(util::trim(raw));
    // The first mention wins. Google accounts are added before the mail login, so an address found
    // in both places is kept once, with kind "google".
    if (seen.insert(a).second) out.push_back({a, kind});
  };
  if (const Json* accounts = at(cfg, {"calendars", "google", "accounts"}); accounts && accounts->is_array())
    for (const auto& e : *accounts)
      if (e.is_string()) add(e.get<std::string>(), "google");
  add(cfg_text(cfg, {"messages", "imap", "username"}), "mail");
  return out;
}

std::optional<WorkDomain> work_domain(Db&, const std::vector<OwnerAddress>& addresses,
                                      const std::vector<std::string>& public_domains, const std::string&) {
  // The first address with a domain outside the public list decides, so the order set by
  // owner_addresses matters: a Google account comes before the mail login.
  for (const auto& a : addresses) {
    const std::string d = domain_of(a.address);
    if (d.empty()) continue;
    if (std::find(public_domains.begin(), public_domains.end(), d) == public_domains.end()) return WorkDomain{d, a.kind};
  }
  return std::nullopt;
}

// For mail the address itself is the label, in lower case. Elsewhere only the last four digits are
// shown, so 15550104477 becomes "number ending 4477".
std::string masked_label(const std::string& source, const std::string& raw) {
  const std::string value = util::trim(raw);
  if (source == "mail" && value.find('@') != std::string::npos) return lower(value);
  std::string digits;
  // Only the part before the @ is read, so digits in a server name cannot end up in the label.
  for (char c : value.substr(0, value.find('@')))
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() >= 4) return "number ending " + digits.substr(digits.size() - 4);
  return "unnamed contact";
}

std::string split_kind(const std::string& label, const std::string& chat_id, const std::string& work_domain_name,
                       const std::vector<std::string>& family_words) {
  // The test for an empty work domain matters: a chat id without an @ has an empty domain too, and
  // the two would compare equal and make such a chat "work". Work is tried before family, so a
  // colleague whose label holds a family word stays "work".
  if (!work_domain_name.empty() && domain_of(chat_id) == work_domain_name) return "work";
  const std::string hay = lower(label) + " " + lower(chat_id);
  // The words are searched as plain substrings, so a short word also matches inside a longer one.
  for (const auto& w : family_words)
    if (!w.empty() && hay.find(w) != std::string::npos) return "family";
  return "friends";
}

OpenLoops open_loops(Db& con, const std::string& since) {
  OpenLoops out;
  // Only sources that hold at least one message of the owner are looked at. Where sent messages
  // are not recorded, each chat would seem to be waiting for a reply.
  for (const auto& r : con.query("SELECT DISTINCT source FROM messages WHERE is_from_me = 1 ORDER BY source"))
    out.sources.push_back(text_or(r["source"]));
  if (out.sources.empty()) return out;
  // Bound in the order of the question marks below: the start of the window, then the sources.
  std::vector<Param> params;
  params.push_back(since);
  for (const auto& s : out.sources) params.push_back(s);
  // Counts incoming messages later than the owner's last one in the same chat. The inner query
  // looks beyond the window, so an old reply still counts; a chat without one compares with '' and
  // all its incoming messages in the window count. Times are compared as text. Trailing blanks and
  // line ends are stripped before the last character is tested, so "Coming?" followed by a newline
  // is a question.
  const std::string sql =
      "SELECT m.source AS source, m.chat_id AS chat_id, count(*) AS n, "
      "sum(substr(rtrim(m.body, ' ' || char(9) || char(10) || char(13)), -1) = '?') AS q, max(m.ts) AS last "
      "FROM messages m WHERE m.is_from_me = 0 AND m.ts >= ? AND m.is_bulk = 0 "
      "AND m.conversation_kind IN ('direct', 'unknown') AND m.chat_id IS NOT NULL AND m.chat_id != '' "
      "AND m.source IN " + placeholders(out.sources.size()) +
      " AND m.ts > coalesce((SELECT max(o.ts) FROM messages o WHERE o.source = m.source AND o.chat_id = m.chat_id "
      "AND o.is_from_me = 1), '') "
      "GROUP BY m.source, m.chat_id ORDER BY last DESC, m.source, m.chat_id";
  for (const auto& r : con.query(sql, params)) {
    LoopChat c;
    c.source = text_or(r["source"]);
    c.chat_id = text_or(r["chat_id"]);
    c.messages = int_or(r["n"]);
    c.questions = int_or(r["q"]);
    c.last = text_or(r["last"]);
    c.label = chat_label(con, c.source, c.chat_id, since);
    // Adds up question messages, not chats; find_open_loops counts the asking chats itself.
    out.questions += c.questions;
    out.chats.push_back(std::move(c));
  }
  return out;
}

// Groups candidates by their lower-cased first word and lets the heaviest group win. With "Ada
// Lovelace" at 0.5, "ada" at 0.4 and "Grace" at 0.3, the first two agree with 0.9 and the third is
// counted as disagreeing. No usable candidate gives no facts.
Facts combine_names(const std::vector<NameCandidate>& candidates) {
  struct Group {
    std::string key;
    std::vector<std::size_t> members;
    double sum = 0;
  };
  std::vector<Group> groups;
  std::size_t usable = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto w = words(candidates[i].name);
    if (w.empty()) continue;
    ++usable;
    const std::string key = lower(w[0]);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (it == groups.end()) {
      groups.push_back({key, {}, 0});
      // push_back may move the groups in memory, so the iterator has to be taken anew.
      it = groups.end() - 1;
    }
    it->members.push_back(i);
    it->sum += candidates[i].weight;
  }
  if (groups.empty()) return {};
  const Group* best = &groups[0];
  for (const auto& g : groups) {
    // The weights are binary fractions, so sums within 1e-9 count as equal. The group with more
    // members then wins, and if that is equal too, the one seen first stays.
    if (g.sum > best->sum + 1e-9 || (std::abs(g.sum - best->sum) <= 1e-9 && g.members.size() > best->members.size()))
      best = &g;
  }
  std::vector<std::size_t> agreeing = best->members;
  // Heaviest first, with equal weights left in candidate order. The first entry therefore supplies
  // the spelling of the first name, and the evidence lists the strongest source first.
  std::stable_sort(agreeing.begin(), agreeing.end(),
                   [&](std::size_t a, std::size_t b) { return candidates[a].weight > candidates[b].weight; });
  Json sources = Json::array();
  for (auto i : agreeing) sources.push_back(candidates[i].evidence);
  Json evidence{{"sources", sources},
                {"agreeing", static_cast<std::int64_t>(agreeing.size())},
                {"disagreeing", static_cast<std::int64_t>(usable - agreeing.size())}};
  Facts out;
  // Capped, because three agreeing sources add up to 1.2, which becomes 0.95.
  out.push_back({"name.first",
                 Fact{words(candidates[agreeing[0]].name)[0], round2(std::min(0.95, best->sum)), evidence}});
  std::optional<std::size_t> full;
  for (auto i : agreeing) {
    const auto n = words(candidates[i].name).size();
    // A single word can support the first name but is no full name.
    if (n < 2) continue;
    // More words win, then more weight.
    if (!full || n > words(candidates[*full].name).size() ||
        (n == words(candidates[*full].name).size() && candidates[i].weight > candidates[*full].weight))
      full = i;
  }
  if (full) {
    const std::string name = util::trim(candidates[*full].name);
    const std::string folded = lower(name);
    double score = 0;
    std::int64_t same = 0;
    // Only candidates with the same whole name, ignoring case, add their weight.
    for (auto i : agreeing)
      if (lower(util::trim(candidates[i].name)) == folded) {
        score += candidates[i].weight;
        ++same;
      }
    // Others that share just the first name add 0.1 together, however many they are. "Ada
    // Lovelace" at 0.5 beside "ada" at 0.4 gives the full name 0.6, while the first name gets 0.9.
    if (static_cast<std::size_t>(same) < agreeing.size()) score += 0.1;
    Json ev = evidence;
    ev["full_agreeing"] = same;
    // Put in front, so that the full name comes before the first name in the result.
    out.insert(out.begin(), {"name.full", Fact{name, round2(std::min(0.95, score)), ev}});
  }
  return out;
}

// An hour is quiet when the share of days without a message in it reaches the threshold, and the
// longest run of quiet hours is the band. A day with no message at all never enters the map, so it
// counts neither as a quiet day nor towards min_days.
std::optional<Json> quiet_band(const std::vector<LocalStamp>& stamps, double threshold, int min_days) {
  struct Day {
    std::set<int> hours;
    // Start values outside the possible minutes 0 to 1439, so the first stamp of a day sets both.
    int first = 24 * 60, last = -1;
  };
  std::map<local_days, Day> days;
  for (const auto& s : stamps) {
    const auto d = floor<std::chrono::days>(s);
    const int minute = static_cast<int>((s - d).count());
    auto& day = days[d];
    day.hours.insert(minute / 60);
    day.first = std::min(day.first, minute);
    day.last = std::max(day.last, minute);
  }
  const int n = static_cast<int>(days.size());
  // The second test covers a min_days of 0 or less: the share below divides by n, and the median
  // needs at least one value.
  if (n < min_days || n == 0) return std::nullopt;
  bool quiet[24];
  int quiet_count = 0;
  for (int h = 0; h < 24; ++h) {
    int without = 0;
    for (const auto& [d, day] : days)
      if (!day.hours.count(h)) ++without;
    // With a message at 03 on 1 of 10 days the share is 0.9, so hour 3 is quiet at any threshold
    // up to that.
    quiet[h] = static_cast<double>(without) / n >= threshold;
    quiet_count += quiet[h];
  }
  // With no quiet hour there is no band. With 24 the search below would find no start, because
  // each hour follows a quiet one.
  if (quiet_count == 0 || quiet_count == 24) return std::nullopt;
  int best_start = -1, best_len = 0;
  for (int h = 0; h < 24; ++h) {
    // A run is measured only from its first hour, the one after an hour that is not quiet. Taking
    // the hours modulo 24 keeps a night in one piece: quiet from 23 to 6 starts at 23, is 8 long
    // and ends at 07:00.
    if (!quiet[h] || quiet[(h + 23) % 24]) continue;
    int len = 0;
    while (len < 24 && quiet[(h + len) % 24]) ++len;
    // Only a longer run replaces the best, so of equal runs the one with the earlier start hour
    // stays.
    if (len > best_len) {
      best_len = len;
      best_start = h;
    }
  }
  // An even count takes the mean of the two middle values: 07:30 and 07:45 are minutes 450 and
  // 465, the mean 457.5 rounds to 458, and the text is 07:38.
  const auto median = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    const double value = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
    const int rounded = static_cast<int>(std::nearbyint(value));
    char buf[24];  // room for any two ints, not only a time of day
    std::snprintf(buf, sizeof buf, "%02d:%02d", rounded / 60, rounded % 60);
    return std::string(buf);
  };
  std::vector<int> firsts, lasts;
  for (const auto& [d, day] : days) {
    // Days run from local midnight to midnight, so a message at 00:30 is the first of its new day,
    // not the last of the evening before.
    firsts.push_back(day.first);
    lasts.push_back(day.last);
  }
  char start[16], end[16];  // room for any int, not only an hour
  std::snprintf(start, sizeof start, "%02d:00", best_start);
  // The end is exclusive and wraps: a band from 18 with 6 hours ends at 00:00.
  std::snprintf(end, sizeof end, "%02d:00", (best_start + best_len) % 24);
  return Json{{"start", start},
              {"end", end},
              {"hours", best_len},
              {"days", n},
              {"first_message_median", median(firsts)},
              {"last_message_median", median(lasts)}};
}

namespace {

// One scan's facts, keyed, each stage reading one kind of record.
struct FirstScanFacts {
  // Both references are only borrowed, so the connection and the config must outlive the scan.
  Db& con;
  const Json& cfg;
  // Has to stay above now, which is computed from it: members are initialised in the order of
  // their declaration. The clock is read once, so the stages share one end of the window.
  const util::Instant now_i;
  const std::string now;
  std::string zone;
  std::map<std::string, Fact> found;
  std::vector<OwnerAddress> addresses;
  std::optional<WorkDomain> work;

  FirstScanFacts(Db& c, const Json& config, const util::Clock& clock)
      : con(c), cfg(config), now_i(clock.now()), now(util::iso_utc(now_i)) {
    const std::string z = util::trim(cfg_text(cfg, {"timezone"}));
    // A missing or blank setting becomes UTC, so zone is never empty.
    zone = z.empty() ? std::string("UTC") : z;
  }

  // Steps back in whole 24-hour days from the scan's instant, not to a midnight.
  std::string back(int d) const { return util::iso_utc(now_i - std::chrono::days(d)); }

  void find_names();
  void find_addresses_and_work_domain();
  void find_locale(const std::optional<std::string>& home);
  void find_recurring_series();
  void find_top_people();
  void find_signs_of_children();
  void find_quiet_hours();
  void find_open_loops();
  void find_connected_tasks_and_notes();
};

void FirstScanFacts::find_names() {
  for (auto& [k, f] : combine_names(name_candidates(con, cfg, back(365), now))) found[k] = std::move(f);
}

void FirstScanFacts::find_addresses_and_work_domain() {
  addresses = owner_addresses(cfg);
  // Without an address there is no fact at all, not an empty list. store_facts can then remove an
  // unconfirmed one left by an earlier scan.
  if (!addresses.empty()) {
    Json list = Json::array();
    for (const auto& a : addresses) list.push_back({{"address", a.address}, {"kind", a.kind}});
    found["addresses"] = {list, 1.0, Json{{"source", "config"}, {"count", static_cast<std::int64_t>(addresses.size())}}};
  }
  work = work_domain(con, addresses, scan_list(cfg, "public_domains"), back(90));
  if (work) found["work.domain"] = {work->domain, 0.8, Json{{"source", "config"}, {"kind", work->kind}}};
}

void FirstScanFacts::find_locale(const std::optional<std::string>& home) {
  // Written on each scan, as the constructor has already given zone a value.
  found["locale.timezone"] = {zone, 0.8, Json{{"source", "config"}, {"key", "timezone"}}};
  std::optional<std::string> mac_locale;
  if (home) {
    // The preference file is read only when a home folder is given. A blank entry counts as none,
    // so the process locale gets its turn.
    mac_locale = plist::file_text(*home + "/Library/Preferences/.GlobalPreferences.plist", "AppleLocale");
    if (mac_locale) *mac_locale = util::trim(*mac_locale);
    if (mac_locale && mac_locale->empty()) mac_locale.reset();
  }
  // The Mac's own setting is trusted more, at 0.7. The process locale, at 0.5, is asked only when
  // that setting is absent.
  if (mac_locale) {
    found["locale.language"] = {*mac_locale, 0.7, Json{{"source", "mac_preferences"}, {"key", "AppleLocale"}}};
  } else if (const auto p = probes(); p.process_locale) {
    if (const auto loc = p.process_locale(); loc && !loc->empty())
      found["locale.language"] = {*loc, 0.5, Json{{"source", "process_locale"}}};
  }
  // The query would fail on a database without this table, so its absence means no city.
  if (con.has_table("places")) {
    // The confirmed place visited most often gives the label; with equal visits the lowest id
    // wins.
    const auto row = con.query_one(
        "SELECT trim(label) AS label, visit_count FROM places WHERE user_confirmed = 1 "
        "AND trim(coalesce(label, '')) != '' ORDER BY visit_count DESC, id LIMIT 1");
    if (row)
      found["locale.city"] = {row->get_text("label"), 0.5,
                              Json{{"table", "places"}, {"user_confirmed", 1}, {"visits", int_or((*row)["visit_count"])}}};
  }
}

void FirstScanFacts::find_recurring_series() {
  // Looks 30 days to both sides of now, so meetings already planned count towards a series.
  const std::string from = back(30), to = util::iso_utc(now_i + std::chrono::days(30));
  // json_extract raises an error on malformed JSON, so each call sits behind json_valid in a CASE
  // and a broken payload yields null. "Standup" and "standup " fall into one group, and three
  // events make a series.
  const auto rows = con.query(
      "SELECT min(summary) AS title, count(*) AS n, min(calendar) AS calendar, min(ts) AS first, max(ts) AS last "
      "FROM (SELECT ts, CASE WHEN json_valid(payload) THEN json_extract(payload, '$.summary') END AS summary, "
      "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.calendar') END AS calendar "
      "FROM events WHERE source = 'calendar' AND ts >= ? AND ts <= ?) "
      "WHERE typeof(summary) = 'text' AND trim(summary) != '' "
      "GROUP BY lower(trim(summary)) HAVING count(*) >= 3 ORDER BY n DESC, title LIMIT 10",
      {from, to});
  if (!rows.empty()) {
    Json series = Json::array();
    // calendar becomes null when none of the group's events names one; the other columns are put
    // in as text or a number.
    for (const auto& r : rows)
      series.push_back({{"title", text_or(r["title"])},
                        {"count", int_or(r["n"])},
                        {"calendar", std::holds_alternative<std::string>(r["calendar"]) ? Json(text_or(r["calendar"]))
                                                                                        : Json(nullptr)},
                        {"first", text_or(r["first"])},
                        {"last", text_or(r["last"])}});
    const Json ev{{"table", "events"},
                  {"source", "calendar"},
                  {"series", static_cast<std::int64_t>(rows.size())},
                  {"range", range(from, to)}};
    // One list serves both keys, with the same confidence and evidence.
    found["work.recurring_meetings"] = {series, 0.6, ev};
    found["week.recurring"] = {series, 0.6, ev};
  }
}

// The people talked to most.
void FirstScanFacts::find_top_people() {
  const auto family_words = scan_list(cfg, "family_words");
  const std::string since = back(90);
  // Fetches up to 30 chats although at most 10 are listed, because the loop below still drops the
  // owner's own.
  const auto rows = con.query(std::string("SELECT source, chat_id, count(*) AS n, max(ts) AS last FROM messages "
                                          "WHERE ts >= ? AND ts <= ? AND ") +
                                  PERSONAL + "AND " + NOT_ROBOT +
                                  "GROUP BY source, chat_id ORDER BY n DESC, last DESC LIMIT 30",
                              {since, now});
  std::set<std::string> own;
  // owner_addresses has lower-cased these, so the chat id must be lowered before the look-up.
  for (const auto& a : addresses) own.insert(a.address);
  Json people = Json::array();
  std::int64_t total = 0;
  for (const auto& r : rows) {
    const std::string source = text_or(r["source"]), chat = text_or(r["chat_id"]);
    if (own.count(lower(chat))) continue;
    if (people.size() >= 10) break;
    const std::string label = chat_label(con, source, chat, since);
    // A missing work domain is passed as empty text, which makes split_kind skip its work test.
    people.push_back({{"label", label},
                      {"source", source},
                      {"messages", int_or(r["n"])},
                      {"last", text_or(r["last"])},
                      {"kind", split_kind(label, chat, work ? work->domain : "", family_words)}});
    // Covers the listed people only, not the chats that were skipped or came after the tenth.
    total += int_or(r["n"]);
  }
  if (!people.empty())
    found["people.top"] = {people, 0.3,
                           Json{{"table", "messages"},
                                {"people", static_cast<std::int64_t>(people.size())},
                                {"messages", total},
                                {"range", range(since, now)},
                                {"split", "domain and label words"}}};
}

void FirstScanFacts::find_signs_of_children() {
  const auto school = scan_list(cfg, "school_words");
  const std::string since = back(90);
  std::int64_t senders = 0;
  Json calendars = Json::array();
  // An empty word list skips both queries, since any_word has no condition to offer for it.
  if (!school.empty()) {
    std::vector<Param> p{since, now};
    // Each word is bound twice in a row, because the condition below tests two columns for each
    // word.
    for (const auto& w : school) {
      p.push_back(w);
      p.push_back(w);
    }
    // Counts distinct senders and not messages: forty letters from one school address count as 1.
    senders = con.scalar_int("SELECT count(DISTINCT lower(sender_raw)) FROM messages WHERE is_from_me = 0 "
                             "AND ts >= ? AND ts <= ? AND sender_raw != '' AND " +
                                 any_word({"sender_raw", "coalesce(sender_name, '')"}, school.size()),
                             p)
                  .value_or(0);
    // A separate list, as this query has no window and tests a single column, so each word is
    // bound once.
    std::vector<Param> q;
    for (const auto& w : school) q.push_back(w);
    for (const auto& r :
         con.query("SELECT DISTINCT calendar FROM (SELECT CASE WHEN json_valid(payload) THEN "
                   "json_extract(payload, '$.calendar') END AS calendar FROM events WHERE source = 'calendar') "
                   "WHERE typeof(calendar) = 'text' AND calendar != '' AND " +
                       any_word({"calendar"}, school.size()) + " ORDER BY calendar LIMIT 10",
                   q))
      calendars.push_back(text_or(r["calendar"]));
  }
  // Either sign is enough. A matching sender gives 0.4, calendar names alone 0.3.
  if (senders > 0 || !calendars.empty())
    found["household.children_signals"] = {
        Json{{"senders", senders}, {"calendars", calendars}}, senders > 0 ? 0.4 : 0.3,
        Json{{"tables", Json::array({"messages", "events"})},
             {"senders", senders},
             {"calendars", static_cast<std::int64_t>(calendars.size())},
             {"range", range(since, now)}}};
}

void FirstScanFacts::find_quiet_hours() {
  const std::string since = back(30);
  if (const auto band = quiet_band(own_local_stamps(con, zone, since, now))) {
    const auto n = (*band)["days"].get<std::int64_t>();
    // Confidence grows with the days seen: 12 days give 0.3 + 12/60 = 0.5, and from 24 days on it
    // stays at 0.7.
    found["week.quiet_hours"] = {*band, round2(std::min(0.7, 0.3 + n / 60.0)),
                                 Json{{"table", "messages"},
                                      {"own_messages", true},
                                      {"days", n},
                                      {"range", range(since, now)}}};
  }
}

void FirstScanFacts::find_open_loops() {
  const std::string since = back(3);
  const auto loops = open_loops(con, since);
  if (!loops.chats.empty()) {
    Json labels = Json::array(), asking = Json::array();
    std::int64_t messages = 0, asking_count = 0;
    for (const auto& c : loops.chats) {
      // Only ten labels are kept, while the counts cover all chats. open_loops returns the latest
      // chats first, so those are the ones named.
      if (labels.size() < 10) labels.push_back(c.label);
      messages += c.messages;
      if (c.questions > 0) {
        ++asking_count;
        if (asking.size() < 10) asking.push_back(c.label);
      }
    }
    found["open_loops.awaiting_reply"] = {
        Json{{"count", static_cast<std::int64_t>(loops.chats.size())}, {"chats", labels}}, 0.6,
        Json{{"table", "messages"},
             {"sources", list_json(loops.sources)},
             {"range", range(since, now)},
             {"chats", static_cast<std::int64_t>(loops.chats.size())},
             {"messages", messages}}};
    // The value counts chats and the evidence counts messages: two chats with three questions
    // between them give 2 and 3.
    if (loops.questions > 0)
      found["open_loops.questions"] = {Json{{"count", asking_count}, {"chats", asking}}, 0.5,
                                       Json{{"table", "messages"},
                                            {"sources", list_json(loops.sources)},
                                            {"range", range(since, now)},
                                            {"messages", loops.questions}}};
  }
  const auto tokens = scan_list(cfg, "time_tokens");
  if (!tokens.empty()) {
    std::vector<Param> p{since, now};
    for (const auto& t : tokens) p.push_back(t);
    // Group chats are included here, unlike in the waiting chats above. Each message counts once
    // however many of the words it holds.
    const auto n = con.scalar_int("SELECT count(*) FROM messages WHERE is_from_me = 0 AND ts >= ? AND ts <= ? "
                                  "AND is_bulk = 0 AND conversation_kind IN ('direct', 'unknown', 'group') AND " +
                                      any_word({"body"}, tokens.size()),
                                  p)
                       .value_or(0);
    // With no match the fact is left out, not stored as 0.
    if (n)
      found["open_loops.plans_pending_model"] = {
          n, 0.3,
          Json{{"table", "messages"},
               {"messages", n},
               {"range", range(since, now)},
               {"note", "weekday or time word; plan reading is the local model's later step"}}};
  }
}

// Tasks and notes of the owner's connected services.
void FirstScanFacts::find_connected_tasks_and_notes() {
  if (!con.has_table("external_items")) return;
  const auto closed = scan_list(cfg, "closed_task_states");
  std::vector<Param> p;
  // These values belong to the condition inside base, so each of the queries built on base has to
  // bind them again.
  for (const auto& c : closed) p.push_back(c);
  // Case and outer blanks in the stored state are ignored, to fit the lower-cased, trimmed words
  // of scan_list. The empty list gets a condition without placeholders.
  const std::string open_cond = closed.empty() ? "lower(trim(coalesce(state, ''))) != ''"
                                               : "lower(trim(coalesce(state, ''))) NOT IN " + placeholders(closed.size());
  const std::string base = "FROM external_items WHERE kind = 'tasks' AND json_valid(payload) "
                           "AND json_extract(payload, '$.assignee_is_owner') = 1 AND " + open_cond;
  const auto count = con.scalar_int("SELECT count(*) " + base, p).value_or(0);
  if (count) {
    Json titles = Json::array();
    // A blank title falls back to the identifier in the payload. The first sort term is 0 for a
    // task with a due date and 1 without, so dated tasks come first, the earliest at the top, then
    // the most recently updated.
    for (const auto& r : con.query(
             "SELECT title FROM (SELECT coalesce(nullif(trim(coalesce(title, '')), ''), "
             "trim(coalesce(json_extract(payload, '$.identifier'), ''))) AS title, due, updated_at, item_id " +
                 base + ") WHERE title != '' ORDER BY (due IS NULL OR due = ''), due, updated_at DESC, item_id LIMIT 3",
             p))
      titles.push_back(text_or(r["title"]));
    Json sources = Json::array();
    for (const auto& r : con.query("SELECT DISTINCT source " + base + " ORDER BY source", p))
      sources.push_back(text_or(r["source"]));
    found["tasks.open_assigned"] = {Json{{"count", count}, {"titles", titles}}, 0.8,
                                    Json{{"table", "external_items"}, {"kind", "tasks"}, {"items", count}, {"sources", sources}}};
  }
  const std::string since = back(30);
  // A note without an update time is dated by when it was seen.
  const std::string notes = "FROM external_items WHERE kind = 'notes' AND coalesce(nullif(updated_at, ''), seen_at) >= ?";
  const auto n = con.scalar_int("SELECT count(*) " + notes, {since}).value_or(0);
  if (n) {
    Json sources = Json::array();
    for (const auto& r : con.query("SELECT DISTINCT source " + notes + " ORDER BY source", {since}))
      sources.push_back(text_or(r["source"]));
    // The value is the bare number of notes; no title is stored.
    found["notes.recent"] = {n, 0.8,
                             Json{{"table", "external_items"},
                                  {"kind", "notes"},
                                  {"items", n},
                                  {"sources", sources},
                                  {"range", range(since, now)}}};
  }
}

}  // namespace

Facts collect(Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& home) {
  FirstScanFacts scan(con, cfg, clock);
  scan.find_names();
  scan.find_addresses_and_work_domain();
  scan.find_locale(home);
  scan.find_recurring_series();
  scan.find_top_people();
  scan.find_signs_of_children();
  scan.find_quiet_hours();
  scan.find_open_loops();
  scan.find_connected_tasks_and_notes();
  Facts out;
  // found is sorted by key name, so walking KEYS is what gives the facts their order. Each fact is
  // moved out, which leaves scan.found unfit for further use.
  for (const auto& k : KEYS())
    if (auto it = scan.found.find(k); it != scan.found.end()) out.push_back({k, std::move(it->second)});
  return out;
}

void store_facts(Db& con, const Facts& facts, util::Instant now) {
  const std::string at_text = util::iso_utc(now);
  try {
    // A new key is inserted as unconfirmed. An existing row is updated only while unconfirmed; for
    // a confirmed one the statement changes nothing and raises no error.
    auto upsert = con.prepare(
        "INSERT INTO owner_facts (key, value, confidence, evidence, user_confirmed, updated_at) "
        "VALUES (?, ?, ?, ?, 0, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
        "confidence = excluded.confidence, evidence = excluded.evidence, updated_at = excluded.updated_at "
        "WHERE owner_facts.user_confirmed = 0");
    std::set<std::string> produced;
    for (const auto& [key, fact] : facts) {
      // SQLite does not accept new bindings on a statement that has run and was not reset, so
      // reset comes first.
      upsert.reset();
      upsert.clear_bindings();
      // Value and evidence are both stored as JSON text, so a plain name keeps its quotes in the
      // table and summary has to parse it.
      upsert.bind(1, key)
          .bind(2, util::json_text(fact.value, util::JsonForm::Readable, util::NonAscii::Keep))
          .bind(3, fact.confidence)
          .bind(4, util::json_text(fact.evidence, util::JsonForm::Readable, util::NonAscii::Keep))
          .bind(5, at_text);
      upsert.run();
      produced.insert(key);
    }
    // A fact this scan no longer finds would otherwise stay for good. Confirmed rows are spared
    // here as well.
    auto drop = con.prepare("DELETE FROM owner_facts WHERE key = ? AND user_confirmed = 0");
    for (const auto& k : KEYS()) {
      if (produced.count(k)) continue;
      drop.reset();
      drop.bind(1, k);
      drop.run();
    }
    con.commit();
  } catch (...) {
    // Undoes the upserts and deletes together, so a failed scan leaves the earlier facts in place.
    // Whatever else was uncommitted on this connection goes with them.
    con.rollback();
    throw;
  }
}

Json run(Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& home) {
  const auto facts = collect(con, cfg, clock, home);
  // The clock is read again here, so updated_at is the time of storing and may be a little later
  // than the end of the scanned window.
  store_facts(con, facts, clock.now());
  return summary(con, cfg);
}

Json summary(Db& con, const Json& cfg) {
  std::map<std::string, store::Row> rows;
  for (auto& r : con.query("SELECT key, value, confidence, evidence, user_confirmed, updated_at FROM owner_facts"))
    rows.emplace(r.get_text("key"), std::move(r));
  Json facts = Json::object();
  // Only keys on the list are shown, so a row with another key stays in the table but out of the
  // summary.
  for (const auto& k : KEYS()) {
    auto it = rows.find(k);
    if (it == rows.end()) continue;
    const auto& r = it->second;
    const std::string raw = r.opt_text("value").value_or("");
    // With exceptions off, text that is not JSON gives a discarded value, and the raw text is
    // shown in its place.
    Json value = Json::parse(raw, nullptr, false);
    if (value.is_discarded()) value = raw;
    Json evidence = Json::parse(r.opt_text("evidence").value_or(""), nullptr, false);
    // Unreadable or null evidence becomes an empty object, so evidence is never null in the
    // result.
    if (evidence.is_discarded() || (evidence.is_object() && evidence.empty()) || evidence.is_null())
      evidence = Json::object();
    facts[k] = {{"value", value},
                {"confidence", r.is_null("confidence") ? Json(nullptr) : Json(r.get_double("confidence"))},
                {"evidence", evidence},
                {"user_confirmed", r.opt_int("user_confirmed").value_or(0) != 0},
                {"updated_at", r.opt_text("updated_at").value_or("")}};
  }
  std::string assistant = cfg_text(cfg, {"persona"});
  if (!assistant.empty()) {
    std::size_t pos = 0;
    char32_t cp = 0;
    // Takes the whole first code point, which may be several bytes, and raises only that: "nova"
    // becomes "Nova". A name that does not start with valid UTF-8 is left as it is.
    if (util::next_code_point(assistant, pos, cp)) {
      std::string first = assistant.substr(0, pos);
      try {
        first = util::case_mapped(first, util::LetterCase::Upper);
      } catch (...) {
        if (first.size() == 1 && first[0] >= 'a' && first[0] <= 'z') first[0] = static_cast<char>(first[0] - 32);
      }
      assistant = first + assistant.substr(pos);
    }
  }
  // Taken from the stored facts, so a name the user has confirmed is the one used in the greeting.
  std::string name;
  if (facts.contains("name.first") && facts["name.first"]["value"].is_string())
    name = facts["name.first"]["value"].get<std::string>();
  std::int64_t people = 0;
  if (facts.contains("people.top") && facts["people.top"]["value"].is_array())
    people = static_cast<std::int64_t>(facts["people.top"]["value"].size());
  std::int64_t awaiting = 0;
  if (facts.contains("open_loops.awaiting_reply")) {
    // Reads the stored count and not the length of the chat list, which stops at ten.
    const auto& v = facts["open_loops.awaiting_reply"]["value"];
    if (v.is_object() && v.contains("count") && v["count"].is_number_integer()) awaiting = v["count"].get<std::int64_t>();
  }
  Json sources = Json::array();
  const Json* google = at(cfg, {"calendars", "google", "accounts"});
  // A source counts when it is configured or when a record of it exists. The query asks only
  // whether there is a row: the optional is empty when there is none.
  if ((google && google->is_array() && !google->empty()) ||
      con.scalar_int("SELECT 1 FROM events WHERE source = 'calendar' LIMIT 1"))
    sources.push_back("calendar");
  if (con.scalar_int("SELECT 1 FROM messages WHERE source = 'mail' LIMIT 1") ||
      !util::trim(cfg_text(cfg, {"messages", "imap", "username"})).empty())
    sources.push_back("mail");
  // These two have no setting to look at here, so they appear once a message of theirs is stored.
  for (const char* s : {"whatsapp", "signal"})
    if (con.scalar_int("SELECT 1 FROM messages WHERE source = ? LIMIT 1", {s})) sources.push_back(s);
  return Json{{"facts", facts},
              {"assistant", assistant},
              {"name", name},
              {"people", people},
              {"awaiting_reply", awaiting},
              {"sources", sources}};
}

std::string introduction(const Json& summary, const std::optional<std::string>& name_hint) {
  // A hint replaces the stored name even when it is empty, and then the greeting is a plain "Hi."
  std::string name = name_hint ? *name_hint : summary.value("name", std::string());
  name = cut(util::trim(name), 40);
  std::string greeting = name.empty() ? "Hi." : "Hi " + name + ".";
  const std::string assistant = summary.value("assistant", std::string());
  if (!assistant.empty()) greeting += " I'm " + assistant + ".";
  std::vector<std::string> parts;
  std::vector<std::string> present;
  // Also works as a filter: a source without an entry here is not mentioned.
  static const std::map<std::string, std::string> WORDS = {
      {"calendar", "calendar"}, {"mail", "mail"}, {"whatsapp", "WhatsApp"}, {"signal", "Signal"}};
  if (summary.contains("sources") && summary["sources"].is_array())
    for (const auto& s : summary["sources"])
      if (s.is_string() && WORDS.count(s.get<std::string>())) present.push_back(WORDS.at(s.get<std::string>()));
  if (!present.empty()) {
    std::string joined = present[0];
    // "and" goes before the last item only: "calendar, mail and Signal".
    for (std::size_t i = 1; i < present.size(); ++i) joined += (i + 1 == present.size() ? " and " : ", ") + present[i];
    parts.push_back("your " + joined);
  }
  // A missing or non-integer number reads as 0, and the callers below leave the phrase out for 0.
  const auto count = [&](const char* key) {
    return summary.contains(key) && summary[key].is_number_integer() ? summary[key].get<std::int64_t>() : 0;
  };
  if (const auto n = count("people"))
    parts.push_back(std::to_string(n) + (n == 1 ? " person you talk to most" : " people you talk to most"));
  if (const auto n = count("awaiting_reply"))
    parts.push_back(std::to_string(n) + (n == 1 ? " chat waiting on a reply" : " chats waiting on a reply"));
  std::string second;
  if (parts.empty()) {
    second = "Nothing is connected yet, so I'm starting fresh.";
  } else if (parts.size() == 1) {
    second = "I can see " + parts[0] + ".";
  } else {
    second = "I can see ";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) second += (i ? ", " : "") + parts[i];
    second += ", and " + parts.back() + ".";
  }
  return greeting + "\n" + second;
}

}  // namespace kavio::onboarding::first_scan
