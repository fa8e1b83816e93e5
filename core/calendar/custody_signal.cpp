/*
 * Turns the titles on one calendar into a reading of where the children are on a day. `aliases`
 * supplies the confirmed names, `read_day` filters and sorts the titles and compares the name in
 * each with them, and `kid_day` reduces the result to yes, no or no answer. Stored names and names
 * taken from titles both pass through `_norm`, which is what makes them comparable. Nothing is
 * kept between calls except the compiled patterns.
 */
#include "calendar/custody_signal.hpp"

#include <map>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::calendar::custody_signal {

using nlohmann::ordered_json;

namespace {

const privacy::Regex& custody_kid_re() {
  static const privacy::Regex re("\\b(?:kid|kids|children)\\b", privacy::Regex::Caseless);
  return re;
}

// "with" or "at" as a whole word and white space, or "@" and optional white
// space, then a single-word name.
const privacy::Regex& custody_parent_re() {
  // The class takes Latin letters with accents, both apostrophes and the hyphen, but no space.
  // "Kids with Ola Nordmann" therefore captures only "Ola".
  static const privacy::Regex re(
      "(?:\\b(?:with|at)\\s+|@\\s*)([A-Za-z\\x{C0}-\\x{D6}\\x{D8}-\\x{F6}\\x{F8}-\\x{FF}'\\x{2019}-]+)",
      privacy::Regex::Caseless);
  return re;
}

const privacy::Regex& custody_proposal_re() {
  // A title is a proposal if it begins with an asterisk or has "(proposal)" anywhere, with blanks
  // allowed inside the parentheses.
  static const privacy::Regex re("^\\s*\\*|\\(\\s*proposal\\s*\\)", privacy::Regex::Caseless);
  return re;
}

const privacy::Regex& custody_possessive_re() {
  static const privacy::Regex re("(?:'|\\x{2019})s?$", privacy::Regex::Caseless);
  return re;
}

// The reading of one entry: with_owner, away or none.
std::optional<std::string> custody_read_block(const std::string& title, const std::set<std::string>& owner,
                                              const std::set<std::string>& coparent) {
  const std::string subject = privacy::valid_utf8(title);
  privacy::Match m;
  // Only the first match is read. "Kids at school with Ola" captures "school", which is nobody's
  // name, and so gives no reading.
  if (!custody_parent_re().search(subject, m)) return std::nullopt;
  const std::string name = _norm(m.str(1));
  if (owner.count(name)) return std::string(WITH_OWNER);
  if (coparent.count(name)) return std::string(AWAY);
  return std::nullopt;
}

}  // namespace

std::string _norm(std::string_view name) {
  // Stripping comes first because the possessive pattern is tied to the end of the text. " Ivo's "
  // becomes "ivo's" and then "ivo".
  std::string s = privacy::casefold(privacy::strip(privacy::valid_utf8(name)));
  privacy::Match m;
  if (custody_possessive_re().search(s, m)) s.erase(m.start());
  return s;
}

Names aliases(store::Db& con) {
  Names out;
  for (const auto& r : con.query(
           "SELECT key, value FROM person_profile WHERE key IN ('preferred_name', 'family.coparent_name') "
           "AND user_confirmed = 1")) {
    const auto* value = std::get_if<std::string>(&r["value"]);
    const auto* key = std::get_if<std::string>(&r["key"]);
    // Blank values are skipped, as are values that are not text.
    if (!value || !key || privacy::strip(*value).empty()) continue;
    (*key == "preferred_name" ? out.owner : out.coparent).insert(_norm(*value));
  }
  return out;
}

CustodyDay read_day(const std::vector<ordered_json>& payloads, const std::string& custody_calendar,
                    const std::set<std::string>& owner_names, const std::set<std::string>& coparent_names) {
  std::vector<std::string> confirmed, proposals;
  for (const auto& p : payloads) {
    if (!p.is_object()) continue;
    auto cal = p.find("calendar");
    if (cal == p.end() || !cal->is_string() || cal->get<std::string>() != custody_calendar) continue;
    const std::string title = util::text_of(p, "summary");
    // The children must be named as a whole word, so "Kidney check" is dropped and does not set
    // `saw_blocks`.
    if (!custody_kid_re().search(privacy::valid_utf8(title))) continue;
    (custody_proposal_re().search(privacy::valid_utf8(title)) ? proposals : confirmed).push_back(title);
  }
  CustodyDay day;
  day.saw_blocks = !confirmed.empty() || !proposals.empty();
  // Confirmed entries are tried first, and proposals count only when no confirmed title gave a
  // reading. A confirmed "Kids with grandma" therefore still lets a proposal decide, marked
  // tentative.
  for (const bool tentative : {false, true}) {
    // Distinct readings in the order met, each with the first title that gave it.
    std::vector<std::pair<std::string, std::string>> readings;
    for (const auto& title : tentative ? proposals : confirmed) {
      auto reading = custody_read_block(title, owner_names, coparent_names);
      if (!reading) continue;
      bool seen = false;
      for (const auto& r : readings) seen = seen || r.first == *reading;
      // Two entries that agree are one reading, so repeated blocks are no contradiction.
      if (!seen) readings.emplace_back(*reading, title);
    }
    if (readings.empty()) continue;
    day.tentative = tentative;
    if (readings.size() == 1) {
      day.value = readings[0].first;
      day.summary = readings[0].second;
    } else {
      // Only two readings exist, with_owner and away, so a second one is always the opposite of
      // the first. Both titles are kept to show the conflict.
      day.value = UNKNOWN;
      day.summary = readings[0].second + " / " + readings[1].second;
    }
    return day;
  }
  // No title named a known parent. The value stays unknown, but `saw_blocks` still tells a day
  // with unreadable entries from an empty one.
  return day;
}

std::optional<bool> kid_day(const CustodyDay& day) {
  if (day.value == WITH_OWNER) return true;
  if (day.value == AWAY) return false;
  return std::nullopt;
}

bool custody_has_history(store::Db& con, const std::string& custody_calendar) {
  if (custody_calendar.empty()) return false;
  // `json_valid` guards `json_extract`, which raises an error on malformed text. One row of any
  // date is enough, so the search stops at the first.
  return con
      .scalar_int(
          "SELECT 1 FROM events WHERE source = 'calendar' AND json_valid(payload) "
          "AND json_extract(payload, '$.calendar') = ? LIMIT 1",
          {custody_calendar})
      .has_value();
}

}  // namespace kavio::calendar::custody_signal
