// What the evidence lane accepts back from a model, and code's own proposals
// for open matters: the id guard on words, the two reply parsers, the
// structured-lane schemas and the code-rendered question.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "agenda/planner/day_planner.hpp"
#include "agenda/plan_lang.hpp"
#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/normalise.hpp"
#include "util/text.hpp"

namespace kavio::agenda::day_planner {

namespace {

// A commitment id or a bare source ref.
constexpr const char* COMMITMENT_ID = R"((?i:\b(?:promise|commitment|obligation)s?\s*[:#]?\s*\d+\b))";
// The prefix is lower case only and must start at a word boundary, so "goal:12" matches while
// "Goal:12" and a clock time such as "10:30" do not.
constexpr const char* SOURCE_REF = R"(\b[a-z_]+:\d+\b)";

// Tells strip_ids whether the text opens with an id, which decides if the first remaining letter
// is raised to a capital. The static pattern is built once, on the first call.
const privacy::Regex& leading_id() {
  static const privacy::Regex re(std::string("^\\s*(?:") + COMMITMENT_ID + "|" + SOURCE_REF + ")");
  return re;
}
// Matches a parenthesis that holds nothing but ids and separators, together with the space before
// it, so "call Ann (promise 12, goal:3)" becomes "call Ann". A parenthesis that also holds other
// words does not match, and only its ids go, through any_id.
const privacy::Regex& id_group() {
  // Inside parentheses letter case does not matter.
  static const privacy::Regex re(
      R"(\s*\(\s*(?:(?:promise|commitment|obligation)s?\s*[:#]?\s*\d+|[a-z_]+:\d+)\b(?:[\s,;]+(?:(?:promise|commitment|obligation)s?\s*[:#]?\s*\d+|[a-z_]+:\d+)\b)*[\s,;]*\))",
      privacy::Regex::Caseless);
  return re;
}
const privacy::Regex& any_id() {
  static const privacy::Regex re(std::string(COMMITMENT_ID) + "|" + SOURCE_REF);
  return re;
}
// Nested brackets leave an empty pair behind: in "((goal:3))" id_group takes the inner pair and
// "()" remains for this pattern.
const privacy::Regex& empty_parens() {
  static const privacy::Regex re(R"(\(\s*\))");
  return re;
}
// The lookahead leaves the punctuation in place and matches only the space, so "call Ann , then"
// becomes "call Ann, then".
const privacy::Regex& space_before_punct() {
  static const privacy::Regex re(R"(\s+(?=[,;:.!?]))");
  return re;
}

// Separators and en and em dashes, not white space alone: no kit trim cuts these.
std::string exchange_trim_ends(std::string s) {
  auto edge = [](const std::string& t, std::size_t i) -> std::size_t {
    // The byte length of an end character to trim at i, or 0.
    static const char* dashes[] = {"\xE2\x80\x93", "\xE2\x80\x94"};   // en and em dash
    if (std::string(" ,;:-").find(t[i]) != std::string::npos) return 1;
    for (const char* d : dashes)
      if (t.compare(i, 3, d) == 0) return 3;
    return 0;
  };
  // Each pass cuts one separator or dash from the front, so a mixed run such as ": - " goes
  // completely. A text made only of separators ends up empty and returns early.
  for (;;) {
    if (s.empty()) return s;
    const std::size_t n = edge(s, 0);
    if (!n) break;
    s.erase(0, n);
  }
  // The back needs its own test, because edge looks forward from an index and a dash here must be
  // found from its last byte. The size check keeps size() - 3 from wrapping below zero.
  for (;;) {
    if (s.empty()) return s;
    if (std::string(" ,;:-").find(s.back()) != std::string::npos) {
      s.pop_back();
      continue;
    }
    if (s.size() >= 3 && (s.compare(s.size() - 3, 3, "\xE2\x80\x93") == 0 || s.compare(s.size() - 3, 3, "\xE2\x80\x94") == 0)) {
      s.erase(s.size() - 3);
      continue;
    }
    break;
  }
  return s;
}

// Elements that are not objects are dropped without an error, and out is appended to, not cleared.
// Callers compare the input with out when they need to know that nothing usable came through.
void exchange_keep_objects(const Json& array, std::vector<Json>& out) {
  for (const auto& e : array)
    if (e.is_object()) out.push_back(e);
}

// A std::set iterates in sorted order, so the same refs give the same enum list each time.
Json exchange_sorted_strings(const std::set<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

// Seconds are dropped, not rounded: 14:05:59 gives "14:05". Subtracting the floor to days leaves
// the time since local midnight, and five characters and the terminator fit the buffer.
std::string _local_hhmm(util::Instant t, const std::string& zone) {
  const auto w = std::chrono::floor<std::chrono::minutes>(util::to_local(t, zone).wall);
  const std::chrono::hh_mm_ss hms(w - std::chrono::floor<std::chrono::days>(w));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

std::string _weekday_name(util::Instant t, const std::string& zone) {
  static const char* names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  const auto day = std::chrono::floor<std::chrono::days>(util::to_local(t, zone).wall);
  // iso_encoding runs from 1 for Monday to 7 for Sunday, so subtracting 1 gives the index into
  // names.
  return names[std::chrono::weekday(day).iso_encoding() - 1];
}

// The keys are the same three words that exchange_base_item lists for effort. Code that looks up
// with at() throws on another word, so _open_work_proposals first reduces its value to "brief" or
// "standard".
const std::map<std::string, int>& EFFORT_MINUTES() {
  static const std::map<std::string, int> m{{"brief", 15}, {"standard", 45}, {"extended", 90}};
  return m;
}

// Removes ids from words meant for display. "Promise 12: call Ann (goal:3) ." loses the group,
// then the leading id, giving ": call Ann ."; the space before the full stop goes, the ends are
// trimmed, and the capital makes it "Call Ann.". Groups must go before single ids, or a list of
// two ids would leave "(, )" in the text.
std::string strip_ids(const std::string& text) {
  const std::string clean = privacy::valid_utf8(text);
  const bool began_with_id = leading_id().search(clean);
  std::string s = id_group().replace(clean, "");
  s = any_id().replace(s, "");
  s = empty_parens().replace(s, "");
  s = space_before_punct().replace(s, "");
  s = exchange_trim_ends(privacy::collapse_ws(s));
  // Only a text that lost its first word is capitalised, so a lower-case start that the model
  // chose stays. Only ASCII letters are raised.
  if (began_with_id && !s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Reads a reply that must contain one JSON array, cutting from the first '[' to the last ']' so
// that prose or a code fence around it does no harm. Every refusal is a ValueError.
std::vector<Json> _parse(const std::string& reply) {
  const std::string text = util::trim(reply, " \t\r\n");
  const auto open = text.find('['), close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open)
    throw util::ValueError("planner reply is not a JSON array");
  Json parsed;
  try {
    parsed = Json::parse(text.substr(open, close - open + 1));
  } catch (const std::exception&) {
    throw util::ValueError("planner reply is not a JSON array");
  }
  if (!parsed.is_array()) throw util::ValueError("planner reply is not a JSON array");
  std::vector<Json> out;
  exchange_keep_objects(parsed, out);
  // An empty array is a valid answer with no proposals, but a filled array without a single object
  // is refused, so the caller can tell the two apart.
  if (!parsed.empty() && out.empty()) throw util::ValueError("planner reply holds no proposal object");
  return out;
}

// Accepts two shapes: a bare array of proposals, which carries no question, or an object with
// exactly "proposals" and "question". The question is set only after its goal and its length have
// passed, and a bad question refuses the whole reply, proposals included.
InteractiveReply _parse_interactive(const std::string& reply, const std::set<std::string>& confirmed_goal_refs) {
  const auto brace = reply.find('{'), bracket = reply.find('[');
  const bool array_first = bracket != std::string::npos && (brace == std::string::npos || bracket < brace);
  Json parsed;
  try {
    parsed = util::loads(reply);
    // The lenient reading tries a text's first object before its first array,
    // so a fenced array of proposals would read as its first proposal: when
    // the text opens with an array, that array is the reply.
    if (array_first && !parsed.is_array()) {
      // For a fenced [{"slot": 1}] the first reading gives the inner object; reading again from
      // '[' to the last ']' gives the array. Without a closing bracket the object stays and has to
      // pass the checks below.
      const auto close = reply.rfind(']');
      if (close != std::string::npos && close > bracket) parsed = util::loads(reply.substr(bracket, close - bracket + 1));
    }
  } catch (const std::exception&) {
    throw util::ValueError("planner reply is not JSON");
  }
  InteractiveReply out;
  if (parsed.is_array()) {
    // An array that turned up although a '{' came first was taken from the middle of something
    // else, so it does not count as the reply.
    if (!array_first) throw util::ValueError("planner reply is not the interactive object");
    exchange_keep_objects(parsed, out.proposals);
    if (!parsed.empty() && out.proposals.empty()) throw util::ValueError("planner reply holds no proposal object");
    return out;
  }
  // Two members, both with the expected names, leave no room for an extra key. This is the rule
  // that additionalProperties false sets in _local_schema.
  if (!parsed.is_object() || parsed.size() != 2 || !parsed.contains("proposals") || !parsed.contains("question"))
    throw util::ValueError("planner reply is not the interactive object");
  const Json& props = parsed["proposals"];
  // Stricter than the bare array: one element that is not an object refuses the reply here, where
  // the array branch drops it and keeps the rest.
  if (!props.is_array() || !std::all_of(props.begin(), props.end(), [](const Json& p) { return p.is_object(); }))
    throw util::ValueError("planner proposals are not objects");
  exchange_keep_objects(props, out.proposals);
  const Json& q = parsed["question"];
  if (q.is_null()) return out;
  if (!q.is_object() || q.size() != 2 || !q.contains("goal_ref") || !q.contains("text") || !q["goal_ref"].is_string() ||
      !q["text"].is_string())
    throw util::ValueError("planner question is malformed");
  const std::string ref = q["goal_ref"].get<std::string>();
  const std::string text = util::trim(q["text"].get<std::string>(), " \t\r\n");
  // The match is exact and against the set the caller passed, so a question about an unconfirmed
  // or invented goal cannot get through.
  if (!confirmed_goal_refs.count(ref)) throw util::ValueError("planner question names no confirmed goal");
  // The limit counts characters, not bytes, to agree with maxLength in _local_schema. The
  // emptiness test sees the trimmed text, so blanks alone are refused.
  if (text.empty() || privacy::char_count(privacy::valid_utf8(text)) > 300)
    throw util::ValueError("planner question text is out of bounds");
  out.question = text;
  out.goal_ref = ref;
  return out;
}

namespace {

// Builds the proposal shape that _runtime_plan_schema narrows. The kinds are sorted in a copy, so
// the enum does not depend on the order in which KINDS lists them. Here effort and atom_kind may
// be left out, and atom_kind may be null.
Json exchange_base_item() {
  Json kinds = Json::array();
  std::vector<std::string> sorted_kinds = plan_lang::KINDS();
  std::sort(sorted_kinds.begin(), sorted_kinds.end());
  for (const auto& k : sorted_kinds) kinds.push_back(k);
  Json item = {{"type", "object"},
               {"properties",
                {{"slot", {{"type", "integer"}}},
                 {"title", {{"type", "string"}}},
                 {"why", {{"type", "string"}}},
                 {"effort", {{"type", "string"}, {"enum", {"brief", "standard", "extended"}}}},
                 {"refs", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                 {"atom_kind", {{"anyOf", Json::array({Json{{"type", "null"}}, Json{{"type", "string"}, {"enum", kinds}}})}}}}},
               {"required", {"slot", "title", "why", "refs"}}};
  return item;
}

}  // namespace

// Limits the base item to the slots and refs on offer and makes effort required. With no
// candidates the refs enum is left out and maxItems is 0, so only an empty array fits.
Json _runtime_plan_schema(const std::vector<int>& slot_ids, const std::set<std::string>& valid_refs,
                          bool has_candidates, bool pair_only) {
  Json item = exchange_base_item();
  item["required"] = {"slot", "title", "why", "refs", "effort"};
  std::vector<int> ids = slot_ids;
  std::sort(ids.begin(), ids.end());
  item["properties"]["slot"]["enum"] = ids;
  Json& refs = item["properties"]["refs"];
  if (has_candidates) refs["items"]["enum"] = exchange_sorted_strings(valid_refs);
  // With pair_only a proposal must cite two different refs, since uniqueItems stops one ref from
  // being counted twice.
  refs["minItems"] = pair_only ? 2 : 1;
  refs["maxItems"] = 3;
  refs["uniqueItems"] = true;
  return {{"type", "array"}, {"items", item}, {"maxItems", has_candidates ? MAX_SUGGESTIONS : 0}};
}

// Wraps the proposal array in the object that _parse_interactive reads. With no confirmed goal the
// question can only be null; otherwise it is null or an object that names one of the goals.
Json _local_schema(const Json& array_schema, const std::set<std::string>& confirmed_goal_refs) {
  Json question = {{"type", "null"}};
  if (!confirmed_goal_refs.empty())
    question = {{"anyOf",
                 Json::array({Json{{"type", "null"}},
                              Json{{"type", "object"},
                                   {"properties",
                                    {{"goal_ref", {{"type", "string"}, {"enum", exchange_sorted_strings(confirmed_goal_refs)}}},
                                     {"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 300}}}}},
                                   {"required", {"goal_ref", "text"}},
                                   {"additionalProperties", false}}})}};
  return {{"type", "object"},
          {"properties", {{"proposals", array_schema}, {"question", question}}},
          {"required", {"proposals", "question"}},
          {"additionalProperties", false}};
}

// Returns a question only for a ref of the form "goal:" plus digits whose goal is active,
// confirmed and without a next action. A next action of white space alone counts as missing.
std::optional<std::string> _missing_action_question(store::Db& con, const std::string& goal_ref) {
  if (goal_ref.rfind("goal:", 0) != 0) return std::nullopt;
  const std::string digits = goal_ref.substr(5);
  // Eighteen digits always fit a signed 64-bit integer, so stoll cannot overflow.
  if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
  auto r = con.query_one("SELECT title, domain, next_action FROM goals WHERE id = ? AND status = 'active' AND "
                         "COALESCE(user_confirmed, 0) = 1",
                         {static_cast<std::int64_t>(std::stoll(digits))});
  if (!r || !privacy::collapse_ws(r->opt_text("next_action").value_or("")).empty()) return std::nullopt;
  return "What is one specific next action for your " + privacy::collapse_ws(r->opt_text("domain").value_or("")) +
         " goal, \"" + privacy::collapse_ws(r->opt_text("title").value_or("")) + "\"?";
}

std::optional<std::string> _atom_kind(const Json& value) {
  if (value.is_string() && plan_lang::is_kind(value.get<std::string>())) return value.get<std::string>();
  return std::nullopt;
}

// Gives open matters to slots the model left free, going through them in basis order. Each matter
// takes the first usable slot that is long enough, and a matter that fits nowhere is passed over.
std::vector<Json> _open_work_proposals(const Json& basis, const std::vector<Json>& proposals,
                                       const std::vector<OfferedSlot>& slots) {
  std::set<std::string> cited;
  std::set<int> chosen;
  for (const auto& p : proposals) {
    if (p.contains("refs") && p["refs"].is_array())
      for (const auto& r : p["refs"])
        if (r.is_string()) cited.insert(r.get<std::string>());
    if (p.contains("slot") && p["slot"].is_number_integer()) chosen.insert(p["slot"].get<int>());
  }
  static const std::vector<std::string> order = {"work_shallow", "work_deep", "upkeep"};
  // Gives 0 to 2 for the kinds in order, 3 for a slot without a known kind and 4 for another kind.
  // The filter below keeps ranks up to 3, so a slot meant for something else is never used.
  auto rank = [](const OfferedSlot& s) -> std::size_t {
    const auto k = _atom_kind(s.slot.block.value("atom_kind", Json()));
    if (!k) return order.size();
    const auto it = std::find(order.begin(), order.end(), *k);
    return it == order.end() ? order.size() + 1 : static_cast<std::size_t>(it - order.begin());
  };
  std::vector<const OfferedSlot*> usable;
  for (const auto& s : slots)
    if (rank(s) <= order.size()) usable.push_back(&s);
  // Preferred kinds come first, and the earlier start wins within a kind.
  std::stable_sort(usable.begin(), usable.end(), [&](const OfferedSlot* a, const OfferedSlot* b) {
    if (rank(*a) != rank(*b)) return rank(*a) < rank(*b);
    return a->slot.start < b->slot.start;
  });
  std::vector<Json> out;
  const Json open = basis.contains("open_work") && basis["open_work"].is_array() ? basis["open_work"] : Json::array();
  for (const auto& m : open) {
    // The limit counts only the proposals made here, not those the model already made.
    if (static_cast<int>(out.size()) >= MAX_OPEN_WORK_PER_DAY) break;
    if (!m.is_object()) continue;
    const std::string ref = m.value("ref", std::string());
    // The same matter can also be known by the ref of a held commitment. If the model cited either
    // one, the matter is already covered.
    const std::string twin = m.contains("held_ref") && m["held_ref"].is_string() ? m["held_ref"].get<std::string>() : "";
    if (ref.empty() || cited.count(ref) || (!twin.empty() && cited.count(twin))) continue;
    const std::string effort = m.value("effort", std::string("standard")) == "brief" ? "brief" : "standard";
    const int minutes = EFFORT_MINUTES().at(effort);
    std::optional<util::Instant> deadline;
    if (m.contains("deadline") && m["deadline"].is_string()) deadline = util::read_iso_instant(m["deadline"].get<std::string>());
    for (const OfferedSlot* s : usable) {
      if (chosen.count(s->id)) continue;
      util::Instant end = *util::read_iso_instant(s->slot.block.value("available_end_at", std::string()));
      // A deadline shortens the slot: from 09:00 to 10:00 with a deadline at 09:30 leaves 30
      // minutes, enough for a brief step of 15 but not for a standard one of 45. A deadline before
      // the start gives a negative length, which fails as well.
      if (deadline) end = std::min(end, *deadline);
      if (std::chrono::floor<std::chrono::minutes>(end - s->slot.start).count() < minutes) continue;
      const auto kind = _atom_kind(s->slot.block.value("atom_kind", Json()));
      out.push_back({{"slot", s->id},
                     {"title", m.value("title", std::string())},
                     {"why", m.value("why", std::string())},
                     {"effort", effort},
                     {"atom_kind", kind ? Json(*kind) : Json(nullptr)},
                     {"refs", {ref}}});
      // Marking the slot keeps the next matter from taking it too.
      chosen.insert(s->id);
      break;
    }
  }
  return out;
}

}  // namespace kavio::agenda::day_planner
