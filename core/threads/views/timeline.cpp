/*
 * Builds the thread line, the ordered list of marks shown for one matter. _processes gathers what
 * was done and when from the cited messages and events, the stored receipts, the cases with their
 * agent steps and a few further tables; each finding becomes a Step, and _collapse_processes folds
 * steps of one kind within an hour into one mark. _timeline accepts that list and merges it with
 * the beginning, the developments and the resolution. Times are ordered as text, so the order
 * holds when they share one ISO form; they are parsed only to measure the hour.
 */
#include "threads/views/timeline.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "store/db.hpp"
#include "threads/thread_rows.hpp"
#include "threads/style/thread_style.hpp"
#include "threads/threads.hpp"
#include "threads/views/wording.hpp"

namespace kavio::threads::timeline {

using nlohmann::ordered_json;
using rows::int_of;
using rows::text_of;
using rows::text_or;
using store::Row;

namespace {

// A mark with no text time gives an empty string, which sorts before every real time.
std::string at_text(const ordered_json& o) {
  if (!o.is_object() || !o.contains("at") || !o["at"].is_string()) return "";
  return o["at"].get<std::string>();
}

bool minor_kind(const std::string& kind) {
  return std::find(MINOR_KINDS.begin(), MINOR_KINDS.end(), kind) != MINOR_KINDS.end();
}

// The position in PROCESS_STEPS breaks ties in time; an unknown step ranks after all known ones.
std::size_t step_rank(const std::string& step) {
  return static_cast<std::size_t>(std::find(PROCESS_STEPS.begin(), PROCESS_STEPS.end(), step) - PROCESS_STEPS.begin());
}

// Leaves the key out when the value is missing or null, unlike base, which writes null for its
// four keys.
void copy_set(ordered_json& to, const ordered_json& from, const char* key) {
  if (from.contains(key) && !from[key].is_null()) to[key] = from[key];
}

ordered_json base(const ordered_json& d) {
  return {{"id", d.value("id", ordered_json())}, {"at", d.value("at", ordered_json())},
          {"kind", d.value("kind", ordered_json())}, {"text", d.value("text", ordered_json())}};
}

}  // namespace

std::string step_words(const std::string& step) {
  static const std::map<std::string, std::string> words{
      {"read", "Read the source"},         {"understood", "Understood it"},
      {"judged", "Judged it"},             {"reviewed", "Reviewed the thread"},
      {"prepared", "Started something for you"}, {"checked_calendar", "Checked your calendar"},
      {"asked_model", "Asked the model"},  {"retired", "Put something away"}};
  auto it = words.find(step);
  return it == words.end() ? "" : it->second;
}

// Several tools share one step kind, so a reconsider and an engagement_parked within the hour fold
// into one judged mark. A tool outside the table gives nothing and leaves no mark.
std::optional<std::pair<std::string, std::string>> agent_tool_step(const std::string& tool) {
  static const std::map<std::string, std::pair<std::string, std::string>> tools{
      {"mcp_read", {"read", "Read the source again"}},
      {"reconsider", {"judged", "Reconsidered it"}},
      {"engagement_parked", {"judged", "Judged it: nothing to do yet"}},
      {"prepared_work_review", {"reviewed", "Reviewed what was prepared"}},
      {"prepared_reply_review", {"reviewed", "Reviewed the prepared reply"}},
      {"prepare_reply", {"prepared", "Started a reply"}},
      {"prepare_artifact", {"prepared", "Started a document"}},
      {"graph_investigate", {"asked_model", "Asked the model to look further"}},
      {"prepared_reply_discarded", {"retired", "Put away an old reply"}}};
  auto it = tools.find(tool);
  if (it == tools.end()) return std::nullopt;
  return it->second;
}

// The beginning stays first and the resolution last whatever their times; just the marks between
// them are sorted. The full form adds references, ids and further detail to the compact one.
ordered_json _timeline(const ordered_json& beginning, const ordered_json& developments, const ordered_json& resolution,
                       bool full, const ordered_json& processes) {
  ordered_json line = ordered_json::array();
  if (beginning.is_object()) {
    ordered_json b = {{"id", "beginning"}, {"at", beginning.value("at", ordered_json())}, {"kind", "beginning"},
                      {"text", beginning.value("text", ordered_json())}};
    if (full) {
      for (const char* k : {"ref", "excerpt", "sender"}) b[k] = beginning.value(k, ordered_json());
      b["source_kind"] = beginning.value("kind", ordered_json());
      b["situation"] = beginning.value("situation", ordered_json());
      b["reading"] = beginning.value("reading", ordered_json());
    }
    line.push_back(std::move(b));
  }
  // Split so that minor marks, which have their own limit, cannot push out main developments.
  std::vector<ordered_json> main, minor;
  if (developments.is_array())
    for (const auto& d : developments) (minor_kind(d.value("kind", "")) ? minor : main).push_back(d);
  if (processes.is_array())
    for (const auto& p : processes) minor.push_back(p);
  // With a beginning the room is 8 - 1 - 1 = 6, without one it is 7. The last place is kept for
  // the resolution even when there is none.
  const std::size_t room = MAX_TIMELINE_NODES - line.size() - 1;
  // Cut from the front and before any sorting, so the developments must arrive oldest first for
  // the latest to stay: of 9 with room for 6 the first 3 go.
  if (main.size() > room) main.erase(main.begin(), main.end() - static_cast<std::ptrdiff_t>(room));
  // Sorted before the cut because process marks were appended behind the minor developments;
  // unsorted, the cut would drop by origin, not by age.
  std::stable_sort(minor.begin(), minor.end(), [](const ordered_json& a, const ordered_json& b) { return at_text(a) < at_text(b); });
  if (minor.size() > MAX_MINOR_NODES) minor.erase(minor.begin(), minor.end() - static_cast<std::ptrdiff_t>(MAX_MINOR_NODES));
  std::vector<ordered_json> nodes;
  for (const auto& d : main) {
    ordered_json n = base(d);
    copy_set(n, d, "action_type");
    const std::string kind = d.value("kind", "");
    if (kind == "question" || kind == "action") copy_set(n, d, "state");
    if (full)
      for (const char* k : {"ref", "state", "action_id", "draft_id", "question_id"}) copy_set(n, d, k);
    nodes.push_back(std::move(n));
  }
  for (const auto& d : minor) {
    ordered_json n = base(d);
    n["minor"] = true;
    if (d.value("kind", "") == "process") {
      n["step"] = d.value("step", ordered_json());
      // A stored null also counts as 1; value() would hand the null through.
      n["count"] = d.contains("count") && !d["count"].is_null() ? d["count"] : ordered_json(1);
      if (full) n["texts"] = d.value("texts", ordered_json::array());
    } else if (full) {
      copy_set(n, d, "ref");
    }
    nodes.push_back(std::move(n));
  }
  // The sort is stable and the main marks were added first, so at equal times a main mark comes
  // before a minor one.
  std::stable_sort(nodes.begin(), nodes.end(), [](const ordered_json& a, const ordered_json& b) { return at_text(a) < at_text(b); });
  for (auto& n : nodes) line.push_back(std::move(n));
  if (resolution.is_object())
    line.push_back({{"id", "resolution"}, {"at", resolution.value("at", ordered_json())}, {"kind", "resolution"},
                    {"text", resolution.value("text", ordered_json())}, {"state", resolution.value("state", ordered_json())}});
  return line;
}

std::string _process_text(store::Db& con, const std::string& step, const std::string& text) {
  std::string t = display_text(con, ordered_json(text), 140);
  if (!t.empty() && style::screen_text_problem(t)) t.clear();
  return t.empty() ? step_words(step) : t;
}

// The hour runs from the first step of a fold, not from the latest. Steps of one kind at 09:00,
// 09:40 and 10:10 give two marks: 09:40 joins, 10:10 is 70 minutes after 09:00 and opens the next.
ordered_json _collapse_processes(const std::vector<Step>& steps) {
  struct Fold {
    std::string step, at;
    std::optional<util::Instant> first;
    int count = 1;
    std::vector<std::string> texts;
  };
  std::vector<Fold> folds;
  // Taken kind by kind, so a step of another kind in between does not break a fold. A step whose
  // kind is not in PROCESS_STEPS is dropped.
  for (const char* kind : PROCESS_STEPS) {
    std::vector<const Step*> mine;
    for (const auto& s : steps)
      if (s.step == kind) mine.push_back(&s);
    std::stable_sort(mine.begin(), mine.end(), [](const Step* a, const Step* b) { return a->at < b->at; });
    // An index and not a pointer, because push_back on folds may move its elements.
    std::optional<std::size_t> current;
    for (const Step* s : mine) {
      const auto at = parse_time(ordered_json(s->at));
      // If either time did not parse, the step opens a fold of its own, and the step after it does
      // so too.
      if (current && at && folds[*current].first && *at - *folds[*current].first < PROCESS_BURST) {
        auto& f = folds[*current];
        ++f.count;
        if (std::find(f.texts.begin(), f.texts.end(), s->text) == f.texts.end()) f.texts.push_back(s->text);
        continue;
      }
      folds.push_back({s->step, s->at, at, 1, {s->text}});
      current = folds.size() - 1;
    }
  }
  std::stable_sort(folds.begin(), folds.end(), [](const Fold& a, const Fold& b) {
    return std::make_pair(a.at, step_rank(a.step)) < std::make_pair(b.at, step_rank(b.step));
  });
  ordered_json out = ordered_json::array();
  for (std::size_t i = 0; i < folds.size(); ++i) {
    const auto& f = folds[i];
    ordered_json texts = ordered_json::array();
    for (std::size_t t = 0; t < f.texts.size() && t < MAX_PROCESS_TEXTS; ++t) texts.push_back(f.texts[t]);
    // The position makes the id unique within one list; it shifts when an earlier mark appears. A
    // fold of one step keeps its own text, a larger one reads like “Judged it, 3 times”. Its texts
    // stop at 6, its count does not.
    out.push_back({{"id", "process:" + f.step + ":" + std::to_string(i)},
                   {"at", f.at},
                   {"kind", "process"},
                   {"step", f.step},
                   {"text", f.count == 1 ? f.texts.front() : step_words(f.step) + ", " + std::to_string(f.count) + " times"},
                   {"count", f.count},
                   {"minor", true},
                   {"texts", texts}});
  }
  return out;
}

// The beginning's reference goes first, so it gets a place before the node's evidence fills the
// limit of 5 messages and 5 events. A reference to a row that is gone takes no place.
std::pair<std::vector<Row>, std::vector<Row>> _cited_rows(store::Db& con, const NodeRecord* source,
                                                          const ordered_json& beginning) {
  std::vector<std::string> refs;
  if (beginning.is_object() && beginning.contains("ref") && beginning["ref"].is_string())
    refs.push_back(beginning["ref"].get<std::string>());
  if (source)
    for (const auto& r : rows::text_list(source->evidence)) refs.push_back(r);
  std::vector<Row> messages, events;
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const auto& r : refs) {
    auto p = rows::pair_of(r);
    if (!p || (p->kind != "messages" && p->kind != "events") || !seen.insert({p->kind, p->id}).second) continue;
    if (p->kind == "messages" && messages.size() < 5) {
      if (auto m = con.query_one("SELECT id, source, ts, ingested_at, is_from_me, sender_alias, sender_name FROM messages "
                                 "WHERE id = ?",
                                 {p->id}))
        messages.push_back(*m);
    } else if (p->kind == "events" && events.size() < 5) {
      if (auto e = con.query_one("SELECT id, ts, ingested_at FROM events WHERE id = ?", {p->id})) events.push_back(*e);
    }
  }
  return {messages, events};
}

ordered_json _processes(store::Db& con, std::int64_t node, const NodeRecord* source, const std::vector<Row>& cases,
                        const ordered_json& beginning, const std::string& zone) {
  std::vector<Step> steps;
  auto add = [&](const std::string& step, const std::optional<std::string>& at, const std::string& text) {
    if (at && !at->empty()) steps.push_back({step, *at, _process_text(con, step, text)});
  };
  // Gives the whole stored receipt, since the message step needs handled as well as the time.
  // Callers test for themselves that the time is text.
  auto receipt_at = [&con](const std::string& key) {
    const auto r = parsed_or(con.scalar_text("SELECT value FROM sys_kv WHERE key = ?", {key}), ordered_json::object());
    return r;
  };
  // The arrival time comes before the message's own time, because a thing can be read only once it
  // has come in.
  auto first_time = [](const Row& r) {
    auto t = text_of(r, "ingested_at");
    return t && !t->empty() ? t : text_of(r, "ts");
  };
  const auto [messages, events] = _cited_rows(con, source, beginning);
  for (const auto& m : messages) {
    if (int_of(m, "is_from_me").value_or(0) != 0) {
      add("read", first_time(m), "Read your message");
    } else {
      const std::string noun = text_or(m, "source") == "mail" ? "mail" : "message";
      std::string name = display_text(con, ordered_json(text_or(m, "sender_alias")), 60);
      if (name.empty()) name = display_text(con, ordered_json(text_or(m, "sender_name")), 60);
      add("read", first_time(m), name.empty() ? "Read the " + noun : "Read the " + noun + " from " + name);
    }
    const auto mid = int_of(m, "id").value_or(0);
    const auto readings = wording::_reading_rows(con, mid);
    // The first row is the one that counts: a confirmed reading, or else the newest.
    if (!readings.empty()) {
      const std::string words = wording::_speech_act_words(text_or(readings.front(), "speech_act"));
      add("understood", text_of(readings.front(), "created_at"),
          words == "unclear" ? "Read the words closely" : "Understood it as " + words);
    }
    const auto r = receipt_at("engagement.message:" + std::to_string(mid));
    if (r.is_object() && r.contains("at") && r["at"].is_string()) {
      const bool handled = r.contains("handled") && r["handled"] == true;
      add(handled ? "retired" : "asked_model", r["at"].get<std::string>(),
          handled ? "Put it away as a routine notice" : "Asked the model whether this needs you");
    }
  }
  for (const auto& e : events) add("read", first_time(e), "Read the calendar entry");
  const std::string type = source ? rows::node_type(*source) : "";
  // Used when no message reading has given an understood step, so the words of a reading win over
  // the plain noun of the node's type.
  if (source && !is_container_type(type) &&
      std::none_of(steps.begin(), steps.end(), [](const Step& s) { return s.step == "understood"; })) {
    static const std::set<std::string> NOUNED{"obligation", "event", "claim", "task", "goal"};
    if (NOUNED.count(type)) add("understood", text_of(source->row, "created_at"), "Understood it as " + wording::_matter_noun(type));
  }
  if (source && type == "obligation" && con.has_table("commitment_triage")) {
    // The obligation id comes from the node key, not from the node id: obligation:12 looks up 12.
    if (auto id = rows::pair_of(text_or(source->row, "node_key")); id && id->kind == "obligation")
      for (const auto& t : con.query("SELECT judged_at FROM commitment_triage WHERE obligation_id = ? ORDER BY id", {id->id}))
        add("asked_model", text_of(t, "judged_at"), "Asked the model whether this is a commitment");
  }
  if (const auto r = receipt_at("engagement.node:" + std::to_string(node)); r.is_object() && r.contains("at") && r["at"].is_string())
    add("asked_model", r["at"].get<std::string>(), "Asked the model whether this needs you");
  for (const auto& c : cases) {
    const std::string judgment = text_or(c, "judgment");
    std::string shown;
    // Only an integer 0 hides the judgment; a missing, null or otherwise typed value leaves it
    // showable.
    const store::Value* sv = c.find("showable");
    const auto* si = sv ? std::get_if<std::int64_t>(sv) : nullptr;
    if ((!si || *si != 0) && !style::screen_text_problem(judgment)) shown = display_text(con, ordered_json(judgment), 140);
    if (shown.empty()) {
      shown = wording::_case_label(c, source, zone);
      // The label follows a colon, so its capital goes: “Judged it: preparation on your request”.
      // Just ASCII letters are changed.
      if (!shown.empty() && shown[0] >= 'A' && shown[0] <= 'Z') shown[0] = static_cast<char>(shown[0] - 'A' + 'a');
    }
    add("judged", text_of(c, "created_at"), "Judged it: " + shown);
    for (const auto& s : con.query("SELECT seq, created_at, tool FROM agent_steps WHERE responsibility_id = ? ORDER BY seq",
                                   {int_of(c, "id").value_or(0)}))
      if (auto t = agent_tool_step(text_or(s, "tool"))) add(t->first, text_of(s, "created_at"), t->second);
  }
  for (const auto& r : con.query("SELECT created_at FROM thread_comparisons WHERE source_node_id = ? ORDER BY id", {node}))
    add("judged", text_of(r, "created_at"), "Compared the ways forward");
  if (auto care = con.query_one("SELECT reviewed_at FROM thread_care WHERE node_id = ?", {node}))
    add("reviewed", text_of(*care, "reviewed_at"), "Reviewed the thread");
  // json_each raises an error on malformed JSON, which would lose the whole query, so a broken
  // anchor list is read as an empty one.
  if (con.has_table("graph_lookups"))
    for (const auto& r : con.query("SELECT at FROM graph_lookups WHERE query_id LIKE 'calendar.%' AND EXISTS (SELECT 1 FROM "
                                   "json_each(CASE WHEN json_valid(anchor_ids) THEN anchor_ids ELSE '[]' END) WHERE value = ?) "
                                   "ORDER BY id",
                                   {node}))
      add("checked_calendar", text_of(r, "at"), "Checked your calendar");
  return _collapse_processes(steps);
}

}  // namespace kavio::threads::timeline
