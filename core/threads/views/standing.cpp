/*
 * Works out what a thread row says about itself: a group, one lead sentence and, where the owner
 * can answer, an ask with choices. Open questions are read once into a map by gate, from which the
 * questions of a thread's cases are picked. The lead is then sought in a fixed order, from work
 * that waits for the owner, through finished actions and the node itself, to what the conversation
 * shows. A helper with nothing to say returns nullopt, and the search moves on to the next one.
 * Staleness is judged separately, from the row's facts alone.
 */
#include "threads/views/standing.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "threads/views/anchors.hpp"
#include "threads/views/engagement_view.hpp"
#include "threads/thread_rows.hpp"
#include "threads/style/thread_style.hpp"
#include "threads/threads.hpp"
#include "threads/views/wording.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

namespace kavio::threads::standing {

using nlohmann::ordered_json;
using rows::int_of;
using rows::text_of;
using rows::text_or;
using store::Row;

namespace {

// A column without text becomes JSON null, which the wording helpers take as a value of its own.
ordered_json column(const Row& r, std::string_view name) {
  if (auto t = text_of(r, name)) return *t;
  return nullptr;
}

namespace chr = std::chrono;

// Both paths return a date, and _when relies on that when it dereferences the result unchecked. An
// empty zone means UTC, and a zone that cannot be converted falls back to the UTC date. For
// example, 23:30 UTC on 1 March is already 2 March in a zone one hour ahead.
std::optional<chr::year_month_day> local_date(util::Instant at, const std::string& zone) {
  try {
    return chr::year_month_day(chr::floor<chr::days>(util::to_local(at, zone.empty() ? "UTC" : zone).wall));
  } catch (const std::exception&) {
    return chr::year_month_day(chr::floor<chr::days>(at));
  }
}

std::string day_words(chr::year_month_day day, chr::year_month_day today) {
  // Comparing as day counts makes the step over a month or year end come out right: with today 31
  // December, 1 January is tomorrow.
  const auto d = chr::sys_days(day), t = chr::sys_days(today);
  if (d == t) return "today";
  if (d == t + chr::days(1)) return "tomorrow";
  // Months count from 1 and the table from 0, so March reads index 2. Yesterday has no word of its
  // own and is written as a date.
  std::string out = "on " + std::to_string(static_cast<unsigned>(day.day())) + " " +
                    style::_MONTHS[static_cast<unsigned>(day.month()) - 1];
  if (day.year() != today.year()) out += " " + std::to_string(static_cast<int>(day.year()));
  return out;
}

std::string ask_choice(store::Db& con, const ordered_json& v) { return display_text(con, v, 60); }

// Turns an action into two choices, the approving one first. The label comes from the installed
// seam; with no seam, or an empty answer from it, the choice reads "Do it".
ordered_json action_ask(const Row& a) {
  const auto& s = engagement_view::view_seams();
  const std::string type = text_or(a, "action_type");
  std::string label = s.approve_label ? s.approve_label(type) : "";
  if (label.empty()) label = "Do it";
  return {{"kind", "action"},
          {"action_id", int_of(a, "id").value_or(0)},
          {"choices", ordered_json::array({label, engagement_view::LEAVE_IT_LABEL})}};
}

}  // namespace

// Gives the day in words, with the clock time when asked for, or an empty string for a value that
// is not a string, is empty or cannot be parsed. Callers that put text before it have to allow for
// the empty result.
std::string _when(store::Db& con, const ordered_json& value, const util::Clock& clock, const std::string& zone,
                  bool with_time) {
  (void)con;
  if (!value.is_string() || value.get<std::string>().empty()) return "";
  const std::string v = value.get<std::string>();
  const auto today = local_date(clock.now(), zone);
  // A bare date such as 2025-03-02 names a day, not an instant. It is read at midnight UTC and not
  // moved to the zone, since a zone behind UTC would turn it into 1 March. No time is added, even
  // when with_time is set.
  if (v.size() == 10 && v[4] == '-') {
    auto at = util::parse_iso_utc(v + "T00:00:00Z");
    if (!at) return "";
    return day_words(chr::year_month_day(chr::floor<chr::days>(*at)), *today);
  }
  auto at = parse_time(value);
  if (!at) return "";
  const auto day = local_date(*at, zone);
  std::string out = day_words(*day, *today);
  if (!with_time) return out;
  // Starts as the UTC wall time and keeps it when the zone cannot be converted. That is the same
  // fallback as in local_date, so day and time stay in step.
  chr::local_time<chr::microseconds> wall{chr::duration_cast<chr::microseconds>(at->time_since_epoch())};
  try {
    wall = util::to_local(*at, zone.empty() ? "UTC" : zone).wall;
  } catch (const std::exception&) {
  }
  // Minutes since local midnight: 14:05 gives 845, which splits into 14 and 5.
  const auto mins = chr::duration_cast<chr::minutes>(wall - chr::floor<chr::days>(wall)).count();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60));
  return out + " at " + buf;
}

// Words one action by its type and status. nullopt means that this pair has no line, which lets
// _standing try an older action or another kind of lead.
std::optional<std::string> _act_line(store::Db& con, const util::Clock& clock, const std::string& type,
                                     const ordered_json& params_in, const std::string& status, const std::string& zone,
                                     const std::vector<std::string>& reasons) {
  // Params that are not an object are treated as empty, so the lookups below need no further
  // check.
  const ordered_json params = params_in.is_object() ? params_in : ordered_json::object();
  auto has_reason = [&reasons](const char* r) { return std::find(reasons.begin(), reasons.end(), r) != reasons.end(); };
  if (type.rfind("calendar.", 0) == 0) {
    std::string name = util::text_of(params, "summary");
    if (name.empty() && (type == "calendar.update" || type == "calendar.cancel")) {
      // An update or a cancel may carry no summary, so the name is cut from the quoted part of the
      // proposal's title. The opening quote takes three bytes in UTF-8, hence the 3 in both
      // offsets. In Cancel “Dentist” the quotes start at bytes 7 and 17, so 7 bytes are taken from
      // byte 10.
      const std::string title = wording::_proposal_title(con, type, params);
      const auto open = title.find("“"), close = title.rfind("”");
      if (open != std::string::npos && close != std::string::npos && close > open) name = title.substr(open + 3, close - open - 3);
    }
    name = voiced_text(con, ordered_json(name), &clock, zone, std::nullopt);
    if (name.empty()) name = "an entry";
    // The name follows a colon inside a sentence, so a leading "Your" loses its capital.
    if (name.rfind("Your ", 0) == 0) name[0] = 'y';
    const std::string entry = privacy::strip(name + " " + _when(con, params.contains("start") ? params["start"] : ordered_json(), clock, zone));
    if (type == "calendar.create") {
      // A rejection gets a line only for these reasons: the entry was already there, or its time
      // had passed. Other rejections give nullopt.
      if (status == "rejected" && (has_reason("calendar_create_already_in_calendar") || has_reason("calendar_create_duplicate")))
        return "Already in your calendar: " + entry;
      if (status == "rejected" && has_reason("calendar_create_past")) return "Not added, the time had passed: " + entry;
      if (status == "executed") return "Added to your calendar: " + entry;
      if (status == "proposed") return "Ready to add to your calendar: " + entry;
      if (status == "approved" || status == "executing") return "Adding to your calendar: " + entry;
      if (status == "failed") return "Could not add to your calendar: " + entry;
      return std::nullopt;
    }
    // Unlike a create, an update or a cancel that is approved or executing has no line.
    if (type == "calendar.update") {
      if (status == "executed") return "Changed in your calendar: " + entry;
      if (status == "proposed") return "Ready to change in your calendar: " + entry;
      if (status == "failed") return "Could not change your calendar: " + entry;
      return std::nullopt;
    }
    if (type == "calendar.cancel") {
      if (status == "executed") return "Cancelled in your calendar: " + entry;
      if (status == "proposed") return "Ready to cancel in your calendar: " + entry;
      if (status == "failed") return "Could not cancel in your calendar: " + entry;
      return std::nullopt;
    }
  }
  if (type == "memory.note") {
    const std::string fact = wording::_fact_text(con, util::text_of(params, "body"));
    // Without a fact there is no line, even for a proposed note; _standing has its own wording for
    // that case.
    if (fact.empty()) return std::nullopt;
    if (status == "executed") return "Noted: " + fact;
    if (status == "proposed") return "Ready to remember: " + fact;
    if (status == "approved" || status == "executing") return "Saving a memory: " + fact;
    if (status == "failed") return "Could not save the memory: " + fact;
    return std::nullopt;
  }
  if (type == "promise.archive") {
    if (status == "executed") return std::string("Set the commitment aside");
    return std::nullopt;
  }
  if (type == "email.send") {
    const std::string to = display_text(con, params.contains("to") ? params["to"] : ordered_json(), 80);
    if (status == "executed") return to.empty() ? "Sent your reply" : "Sent your reply to " + to;
    if (status == "proposed") return to.empty() ? "Prepared a reply" : "Prepared a reply to " + to;
    return std::nullopt;
  }
  // The remaining types share the general wording, including calendar types not handled above. An
  // empty title suppresses the line even when the presentation has text.
  const std::string title = wording::_proposal_title(con, type, params);
  const std::string line = display_text(con, ordered_json(wording::_action_presentation(con, type, params, status, title)), 140);
  if (title.empty() || line.empty()) return std::nullopt;
  return line;
}

// True only for a reply case that waits for the owner and whose stored result carries the receipt
// for saved options. A case with no result is read as an empty object and fails the last test.
bool _reply_ready(const Row& c) {
  if (text_or(c, "operation") != "reply" || text_or(c, "state") != "waiting_owner") return false;
  const auto result = parsed_or(text_of(c, "result"), ordered_json::object());
  return result.contains("reply") && result["reply"].is_object() && util::text_of(result["reply"], "receipt") == "reply_options_saved";
}

// Groups the open questions by gate kind and id, each list in ascending question id. If the
// gate_live seam is installed, questions whose gate it reports as no longer live are left out;
// without it all open ones are kept.
QuestionsByGate open_questions(store::Db& con, const util::Clock& clock) {
  QuestionsByGate out;
  const auto& s = engagement_view::view_seams();
  for (auto& q : con.query("SELECT * FROM inbox_questions WHERE stage = 'open' ORDER BY id")) {
    const std::string kind = text_or(q, "gate_kind");
    const auto gate = int_of(q, "gate_id").value_or(0);
    if (s.gate_live && !s.gate_live(con, clock, kind, gate)) continue;
    out[{kind, gate}].push_back(std::move(q));
  }
  return out;
}

// Collects the questions of these cases, looking up each case id under two gate kinds and its
// action id under a third. The map by question id keeps a question once when two cases share an
// action, and sorts the result, so the last element has the highest id.
std::vector<Row> _questions_for(const QuestionsByGate& questions, const std::vector<Row>& cases) {
  std::map<std::int64_t, Row> found;
  auto take = [&](const std::string& kind, std::optional<std::int64_t> id) {
    if (!id) return;
    auto it = questions.find({kind, *id});
    if (it == questions.end()) return;
    for (const auto& q : it->second) found.emplace(int_of(q, "id").value_or(0), q);
  };
  for (const auto& c : cases) {
    take("responsibility", int_of(c, "id"));
    take("planning_case", int_of(c, "id"));
    take("action", int_of(c, "action_id"));
  }
  std::vector<Row> out;
  for (auto& [id, q] : found) out.push_back(q);
  return out;
}

// True when an active part_of edge leads from this node to an active node. _standing uses it to
// keep the calendar line of a superseded event.
bool _folded_into_series(store::Db& con, const NodeRecord& source) {
  return con.scalar_int("SELECT 1 FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id WHERE e.src_id = ? "
                        "AND e.type = 'part_of' AND e.status = 'active' AND n.status = 'active' LIMIT 1",
                        {rows::node_id(source)})
      .has_value();
}

std::optional<std::string> _in_calendar(store::Db& con, const NodeRecord& source, const std::string& zone) {
  const std::string when = wording::_local_weekday(text_or(source.row, "valid_from"), zone, true);
  const std::string label = wording::_named_label(con, source);
  // Either part can stand alone; the comma appears only when both the time and the label are
  // there.
  std::string both = when.empty() ? label : label.empty() ? when : when + ", " + label;
  if (both.empty()) return std::nullopt;
  return "In your calendar: " + both;
}

// Tries four things in order: an answer to the owner's own opening message, the last listed
// outcome, an overdue resolution, and one that falls due within seven days.
std::optional<std::string> _insight(store::Db& con, const util::Clock& clock, const NodeRecord* source,
                                    const RowFacts& facts, const std::string& zone, IndexReads* reads) {
  (void)source;
  const ordered_json& b = facts.beginning;
  if (b.is_object() && b.value("sender", ordered_json()) == "You") {
    if (auto p = rows::pair_of(util::text_of(b, "ref")); p && p->kind == "messages") {
      if (auto m = rows::row(con, "messages", p->id, reads); m && text_of(*m, "chat_id")) {
        // Looks for the first message from someone else in the same chat of the same source.
        // Messages with an equal ts are ordered by id, so one stored after the opening message at
        // the same time still counts as later.
        auto later = con.query_one(
            "SELECT * FROM messages WHERE source = ? AND chat_id = ? AND is_from_me = 0 AND (ts > ? OR (ts = ? AND id > ?)) "
            "ORDER BY ts, id LIMIT 1",
            {text_or(*m, "source"), text_or(*m, "chat_id"), text_or(*m, "ts"), text_or(*m, "ts"), p->id});
        if (later) {
          const std::string name = anchors::_message_name(con, *later);
          const ordered_json ts = column(*later, "ts");
          // The time is parsed beforehand because _when gives an empty string for an unreadable
          // one, which would leave the sentence without its day.
          if (!name.empty() && parse_time(ts)) return name + " answered " + _when(con, ts, clock, zone, false);
        }
      }
    }
  }
  // Walks backwards to reach the last outcome. Its text is returned even when empty, and _standing
  // then shows NOTHING_DONE.
  if (facts.developments.is_array())
    for (auto it = facts.developments.rbegin(); it != facts.developments.rend(); ++it)
      if (util::text_of(*it, "kind") == "outcome") return util::text_of(*it, "text");
  const ordered_json& r = facts.resolution;
  if (util::text_of(r, "state") == "overdue") return util::text_of(r, "text");
  if (util::text_of(r, "state") == "tracking") {
    if (auto at = parse_time(r.contains("at") ? r["at"] : ordered_json())) {
      // Floors to whole days: 6 days and 23 hours gives 6 and is shown, exactly 7 days gives 7 and
      // is not.
      const auto days = chr::floor<chr::days>(*at - clock.now()).count();
      if (days < 7) return "Due " + _when(con, r["at"], clock, zone);
    }
  }
  return std::nullopt;
}

// The group and the lead are decided separately. The group comes from what is waiting, while the
// lead takes the first candidate that yields words, so a ready thread can carry a lead from
// further down when its proposed action has no line.
Standing _standing(store::Db& con, const util::Clock& clock, const NodeRecord* source, const std::vector<Row>& cases,
                   const RowFacts& facts, const ordered_json& engagement, const QuestionsByGate& questions, bool ended,
                   const std::string& zone, IndexReads* reads) {
  (void)engagement;
  std::vector<Row> actions;
  // Several cases can point at one action; the set lets it in once.
  std::set<std::int64_t> seen;
  for (const auto& c : cases) {
    auto aid = int_of(c, "action_id");
    if (!aid || !seen.insert(*aid).second) continue;
    if (auto a = rows::row(con, "action_outbox", *aid, reads)) actions.push_back(*a);
  }
  // These hold pointers into actions and cases, so neither vector may change from here on.
  std::vector<const Row*> proposed, ready;
  for (const auto& a : actions)
    if (text_or(a, "status") == "proposed") proposed.push_back(&a);
  for (const auto& c : cases)
    if (_reply_ready(c)) ready.push_back(&c);
  std::vector<const Row*> drafts;
  if (facts.drafts > 0)
    for (const auto& d : facts.draft_rows)
      if (text_or(d, "disposition") == "draft") drafts.push_back(&d);
  const auto qs = _questions_for(questions, cases);
  Standing out;
  // An ended thread is closed whatever is still waiting. Otherwise proposed actions, ready replies
  // and drafts rank above open questions.
  out.group = ended ? "closed" : (!proposed.empty() || !ready.empty() || !drafts.empty()) ? "ready" : !qs.empty() ? "question" : "quiet";
  std::optional<std::string> lead;
  ordered_json ask;
  const std::string type = source ? rows::node_type(*source) : "";
  if (!proposed.empty()) {
    // Takes the newest proposal by created_at, with the id deciding between equal times.
    const Row* a = *std::max_element(proposed.begin(), proposed.end(), [](const Row* x, const Row* y) {
      return std::make_pair(text_or(*x, "created_at"), int_of(*x, "id").value_or(0)) <
             std::make_pair(text_or(*y, "created_at"), int_of(*y, "id").value_or(0));
    });
    const std::string atype = text_or(*a, "action_type");
    lead = _act_line(con, clock, atype, parsed_or(text_of(*a, "params"), ordered_json::object()), "proposed", zone,
                     rows::text_list(ordered_json(text_or(*a, "reason_codes", "[]"))));
    // A note whose fact cannot be worded still needs the owner's answer. It takes the fact from a
    // claim node, or else a general sentence, so that the ask below is set.
    if (!lead && atype == "memory.note") {
      const std::string fact = type == "claim" ? wording::_claim_fact(con, *source) : "";
      lead = fact.empty() ? "Review a memory from this conversation" : "Ready to remember: " + fact;
    }
    // The ask is tied to the action named in the lead; a proposal without a line offers no
    // buttons.
    if (lead) ask = action_ask(*a);
  }
  if (!lead && !ready.empty()) {
    const auto person = anchors::_conversation_person(facts.beginning);
    lead = person ? "Prepared a reply to " + *person : "Prepared replies for you to choose from";
  }
  if (!lead && !drafts.empty()) {
    const Row* d = *std::max_element(drafts.begin(), drafts.end(), [](const Row* x, const Row* y) {
      return int_of(*x, "id").value_or(0) < int_of(*y, "id").value_or(0);
    });
    const std::string title = voiced_text(con, column(*d, "title"), &clock, zone, text_of(*d, "created_at"));
    // The title is shown only if the heading check finds no problem with it; otherwise the draft
    // is mentioned without one.
    lead = !title.empty() && !style::heading_problem(title, true) ? "Prepared a draft: " + title : "Prepared a draft";
  }
  if (!lead && !qs.empty()) {
    // The list is sorted by id, so this is the question asked last.
    const Row& q = qs.back();
    const std::string voiced = voiced_text(con, column(q, "question"), &clock, zone, text_of(q, "created_at"));
    const std::string text = display_text(con, ordered_json(voiced), 140);
    lead = text.empty() ? "Asked you a question" : text;
    const auto choices = parsed_or(text_of(q, "choices"), ordered_json::array());
    ordered_json cleaned = ordered_json::array();
    // Choices are offered as a whole or not at all: there must be at least two, and each must
    // still have text after cleaning. If one of three comes out empty, the question stays as the
    // lead but has no ask.
    bool all = choices.is_array() && choices.size() >= 2;
    if (all)
      for (const auto& ch : choices) {
        const std::string c = ch.is_string() ? ask_choice(con, ch) : "";
        if (c.empty()) all = false;
        cleaned.push_back(c);
      }
    if (all) ask = {{"kind", "question"}, {"id", int_of(q, "id").value_or(0)}, {"choices", cleaned}};
  }
  if (!lead) {
    std::vector<const Row*> done;
    static const std::set<std::string> DONE{"executed", "approved", "executing", "failed", "rejected"};
    for (const auto& a : actions)
      if (DONE.count(text_or(a, "status"))) done.push_back(&a);
    auto when = [](const Row* a) {
      // An action that never ran has no executed_at and is placed by its creation time. The times
      // are compared as text, with the id as tie-break.
      std::string t = text_or(*a, "executed_at");
      return std::make_pair(t.empty() ? text_or(*a, "created_at") : t, int_of(*a, "id").value_or(0));
    };
    std::sort(done.begin(), done.end(), [&when](const Row* x, const Row* y) { return when(x) > when(y); });
    // Goes from newest to oldest past actions that have no line, such as a rejected email.send,
    // until one can be worded.
    for (const Row* a : done) {
      lead = _act_line(con, clock, text_or(*a, "action_type"), parsed_or(text_of(*a, "params"), ordered_json::object()),
                       text_or(*a, "status"), zone, rows::text_list(ordered_json(text_or(*a, "reason_codes", "[]"))));
      if (lead) break;
    }
  }
  // type is empty when there is no source node, so this test also guards the dereference of
  // source, as the event test below does.
  if (!lead && type == "claim") {
    const std::string fact = wording::_claim_fact(con, *source);
    if (!fact.empty()) lead = "Noted: " + fact;
  }
  if (!lead && type == "event") {
    const std::string status = text_or(source->row, "status", "active");
    // A superseded event still counts as being in the calendar if it was folded into a series; a
    // missing status is read as active.
    if (status == "active" || (status == "superseded" && _folded_into_series(con, *source)))
      lead = _in_calendar(con, *source, zone);
  }
  if (!lead) lead = _insight(con, clock, source, facts, zone, reads);
  // An empty lead is treated like none at all, so the row always has some text.
  out.lead = lead && !lead->empty() ? *lead : NOTHING_DONE;
  // A closed thread can keep a lead about a proposal or a question, but its ask is dropped.
  out.ask = (out.group == "ready" || out.group == "question") ? ask : ordered_json();
  return out;
}

// Stale means that the newest real development, or the beginning if that is later, lies at least
// the given number of days back. With days at 14, an age of exactly 336 hours already counts.
// Developments of kinds outside the set do not make a thread fresh.
bool _stale(const RowFacts& facts, const util::Clock& clock, int days) {
  static const std::set<std::string> REAL{"draft", "input", "action", "outcome", "question", "instruction"};
  std::string latest;
  if (facts.developments.is_array())
    for (const auto& d : facts.developments)
      if (REAL.count(util::text_of(d, "kind"))) latest = std::max(latest, util::text_of(d, "at"));
  latest = std::max(latest, util::text_of(facts.beginning, "at"));
  auto at = parse_time(ordered_json(latest));
  // With no readable time a thread is not called stale.
  if (!at) return false;
  return clock.now() - *at >= std::chrono::hours(24) * days;
}

}  // namespace kavio::threads::standing
