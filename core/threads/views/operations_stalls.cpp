// The stall sweep: a thread on which a preparation went nowhere is ended
// once, or a confirmed commitment asked about once.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "store/db.hpp"
#include "threads/views/anchors.hpp"
#include "threads/views/operations.hpp"
#include "threads/views/resolution.hpp"
#include "threads/views/thread_index.hpp"
#include "threads/thread_rows.hpp"
#include "threads/thread_seams.hpp"
#include "threads/threads.hpp"
#include "threads/views/wording.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::threads {

using nlohmann::ordered_json;
using rows::int_of;
using rows::text_of;
using rows::text_or;
using store::Row;

namespace {

// waiting_owner is left out on purpose: the sweep treats it as a reason to skip the whole thread,
// not as a preparation to end.
bool st_live_prepare_state(const std::string& s) {
  return s == "blocked" || s == "pending" || s == "working" || s == "waiting_evidence";
}

// Plain json sorts the keys at every level and the ordered copy keeps that order, so the receipt
// text does not depend on the order in which fields were added.
std::string st_sorted_text(const ordered_json& v) {
  nlohmann::json plain = v;
  return util::json_text(ordered_json::parse(plain.dump()), util::JsonForm::Readable);
}

// Only the first letter lowered, to set a sentence inside another.
std::string st_lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// Each node is settled in its own commit. If one fails, its writes are rolled back and the
// exception ends the sweep, but nodes settled earlier stay settled. The day mark is written last,
// so a failed sweep can run again on the same day.
std::vector<std::int64_t> settle_stalls(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const util::Instant now_t = clock.now();
  const std::string now = util::iso_utc(now_t);
  const std::string today = now.substr(0, 10);
  if (store::kv_get(con, STALL_SWEEP_KEY).value_or("") == today) return {};
  const int wait = stall_days(cfg);
  // Counted in 24-hour steps, not calendar days: with a wait of 3, a sweep on the 20th at 09:00
  // UTC gives the 17th at 09:00. The value is later compared as text, which works because ISO
  // times in one format sort by time.
  const std::string cutoff = util::iso_utc(now_t - std::chrono::hours(24) * wait);
  const std::string zone = util::configured_zone(cfg);
  // Read once before the loop, so the checks below see the state at the start of the sweep, not
  // the writes made for earlier nodes.
  const IndexContext ctx = _index_context(con, clock, nullptr);

  std::vector<std::int64_t> acted;
  for (const auto& [node, listed] : ctx.cases) {
    std::vector<Row> cases = listed;
    // Oldest first, with the id breaking ties, so that prepare.back() further down is the newest
    // live preparation.
    std::stable_sort(cases.begin(), cases.end(), [](const Row& a, const Row& b) {
      const auto ca = text_or(a, "created_at"), cb = text_or(b, "created_at");
      if (ca != cb) return ca < cb;
      return a.get_int("id") < b.get_int("id");
    });
    const auto n = rows::node(con, node, nullptr);
    if (!n || is_container_type(rows::node_type(*n)) || text_or(n->row, "status") != "active") continue;
    if (const auto pref = ctx.preference(node))
      if (text_of(*pref, "closed_at").value_or("") != "" || text_of(*pref, "trashed_at").value_or("") != "") continue;
    std::vector<std::int64_t> prepare;
    bool waiting = false;
    for (const auto& c : cases) {
      const std::string state = text_or(c, "state");
      // A case with an action_id is tied to an action, so it is not counted as a stalled
      // preparation.
      if (text_or(c, "operation") == "prepare" && !int_of(c, "action_id") && st_live_prepare_state(state))
        prepare.push_back(c.get_int("id"));
      waiting = waiting || state == "waiting_owner";
    }
    // One case of any operation that waits for the owner is enough to leave the thread alone, as
    // is a live action.
    if (prepare.empty() || waiting || ctx.live_actions.count(node)) continue;
    const auto& instructions = ctx.instructions_of(node);
    // An instruction without consumed_at has not been taken up yet, so the thread still has work
    // ahead of it.
    if (std::any_of(instructions.begin(), instructions.end(), [](const Row& r) { return !text_of(r, "consumed_at"); }))
      continue;
    if (!ctx.drafts_of(node).empty()) continue;

    anchors::DevelopmentInputs din;
    din.instructions = &instructions;
    din.drafts = &ctx.drafts_of(node);
    din.inputs = &ctx.inputs_of(node);
    din.zone = zone;
    const auto beginning = anchors::_beginning(con, &*n, cases, &clock, zone);
    const auto developments = anchors::_developments(con, clock, node, &*n, cases, din);
    const auto last = anchors::_last_development_at(beginning, developments, cases);
    // With no known time there is nothing to measure, so the thread is left alone. A development
    // exactly at the cutoff already counts as stalled.
    if (!last.is_string() || last.get<std::string>() > cutoff) continue;
    const std::string last_at = last.get<std::string>();
    // Acts once per quiet spell. With a receipt from the 10th, a last development on the 2nd is
    // skipped; one on the 12th is dealt with again once the wait has passed. A receipt without
    // "at" compares as empty text and so holds nothing back.
    if (auto it = ctx.stalls.find(node); it != ctx.stalls.end() && it->second.is_object() &&
                                         !(last_at > it->second.value("at", std::string())))
      continue;

    ordered_json codes = ordered_json::array({"stall_wait_exceeded", "pending_prepare", "no_draft"});
    ordered_json receipt = {{"at", now},
                            {"wait_days", wait},
                            {"last_development_at", last_at},
                            {"case_ids", prepare}};
    try {
      if (resolution::_confirmed_live_commitment(*n)) {
        const auto& seams = thread_seams();
        // Without the inbox the question cannot be put: no receipt, so a later sweep asks.
        if (!seams.admit_question) continue;
        codes.push_back("confirmed_commitment");
        receipt["reason_codes"] = codes;
        std::string heading = wording::_commitment_heading(con, *n, zone).value_or("");
        if (heading.empty()) heading = "this commitment";
        const auto since = parse_time(ordered_json(last_at));
        // The day is shown in the configured zone and can differ from the UTC date. If the time
        // cannot be parsed, its first ten characters are used.
        const std::string day = since ? local_day(*since, zone) : last_at.substr(0, 10);
        const std::string question = "Nothing has happened since " + day + " on " + st_lower_first(heading) + ". Keep it?";
        const std::int64_t gate = prepare.back();
        const ordered_json admitted =
            seams.admit_question(con, clock, question, "responsibility:" + std::to_string(gate),
                                 ordered_json::array({"Keep it", "Let it go"}), "Keep it",
                                 ordered_json::array({source_ref(node)}), "thread.stall", cfg);
        if (admitted.contains("id") && admitted["id"].is_number_integer()) {
          const auto qid = admitted["id"].get<std::int64_t>();
          const ordered_json result = {{"reason", "stall_question"}, {"reason_codes", codes}, {"inbox_question_id", qid}};
          // The waiting_owner state makes later sweeps skip the thread for as long as the question
          // is open on this case.
          con.exec("UPDATE responsibilities SET state = 'waiting_owner', result = ?, updated_at = ? WHERE id = ?",
                   {result.dump(), now, gate});
          receipt["outcome"] = "asked";
          receipt["question_id"] = qid;
        } else {
          // A refusal also gets a receipt, so the question is not put again until something new
          // happens on the thread.
          receipt["outcome"] = "ask_refused";
          receipt["refusal"] = admitted.value("reason", ordered_json(""));
        }
      } else {
        receipt["reason_codes"] = codes;
        const ordered_json result = {{"reason", "stalled"}, {"reason_codes", codes}, {"wait_days", wait},
                                     {"last_development_at", last_at}};
        _close_cases(con, clock, node, &result);
        // Runs in the same commit as the closing of the cases and the receipt, so none of the
        // three is stored without the others.
        con.exec("INSERT INTO graph_changes (node_id, at, reason, considered_at, outcome) VALUES (?, ?, 'thread_closed', "
                 "?, NULL) ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, reason = excluded.reason, "
                 "considered_at = excluded.considered_at, outcome = NULL",
                 {node, now, now});
        receipt["outcome"] = "closed";
      }
      store::kv_set(con, std::string(STALL_RECEIPT) + std::to_string(node), st_sorted_text(receipt));
      con.commit();
    } catch (...) {
      if (con.in_transaction()) con.rollback();
      throw;
    }
    // A refused question leaves a receipt but is not reported as acted on.
    const std::string outcome = receipt["outcome"].get<std::string>();
    if (outcome == "asked" || outcome == "closed") acted.push_back(node);
  }
  store::kv_set(con, STALL_SWEEP_KEY, today);
  con.commit();
  // Cleared after the commit, so an index built from here on reads the settled state.
  clear_index_cache();
  return acted;
}

}  // namespace kavio::threads
