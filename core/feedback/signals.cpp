/*
 * Records one signal on a recommendation and carries out what it decides. apply_signal checks the
 * input, settles the actions named in goal_refs and writes the feedback row in one transaction,
 * then commits, runs what was approved and pushes a receipt. receipt_line words that receipt from
 * rows read after the run, so it tells the result and not the wish. The hypothesis callback is
 * shared by the whole process and stays empty until it is set. Outcomes are refreshed last, after
 * the commit.
 */
#include "feedback/signals.hpp"

#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"
#include "deliver/channels.hpp"
#include "deliver/voice.hpp"
#include "gaps/gaps.hpp"
#include "response/outcome_trust.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::feedback {

using json = nlohmann::ordered_json;

const std::vector<std::string>& VALID_SIGNALS() {
  static const std::vector<std::string> v{"up", "down", "snooze", "dismiss", "done", "mute", "confirm", "reject"};
  return v;
}

bool valid_signal(const std::string& signal) {
  const auto& v = VALID_SIGNALS();
  return std::find(v.begin(), v.end(), signal) != v.end();
}

// An empty reason passes and means none was given. The limit is in bytes, which equals characters
// here because only ASCII passes: 64 are accepted, 65 are not.
bool valid_reason(const std::string& reason) {
  if (reason.size() > 64) return false;
  return std::all_of(reason.begin(), reason.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
  });
}

namespace {

// At most n code points of UTF-8 text.
std::string cut(const std::string& s, std::size_t n) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so any other byte starts a code point. The
    // limit is tested at such a start, so no character is split: for "añb" and n = 2 the cut falls
    // at byte 3 and leaves "añ".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (points == n) return s.substr(0, i);
      ++points;
    }
  }
  return s;
}

std::string what_of(const json& action) {
  json params = json::object();
  if (action.contains("params") && action["params"].is_string()) {
    // Exceptions are off, so broken JSON gives a discarded value that is not an object, and the
    // text falls back to "that".
    params = json::parse(action["params"].get<std::string>(), nullptr, false);
  } else if (action.contains("params")) {
    params = action["params"];
  }
  if (params.is_object()) {
    // The order is the preference: the first key holding a non-empty string wins.
    for (const char* key : {"summary", "title", "sender", "text", "note"}) {
      auto it = params.find(key);
      if (it == params.end() || !it->is_string()) continue;
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty()) return cut(text, 80);
    }
  }
  return "that";
}

HypothesisVerdict& hypothesis_verdict() {
  static HypothesisVerdict decide;
  return decide;
}

}  // namespace

// An executed action of a type not listed gets "Done: ", and a status without wording of its own
// is shown as it is, such as "likes tea: proposed".
std::string receipt_line(const json& action) {
  const std::string what = what_of(action);
  const std::string status = util::text_of(action, "status");
  if (status == "executed") {
    const std::string type = util::text_of(action, "action_type");
    if (type == "calendar.create") return "In your calendar: " + what;
    if (type == "calendar.update") return "Moved: " + what;
    if (type == "calendar.cancel") return "Cancelled: " + what;
    if (type == "email.unsubscribe") return "Unsubscribed: " + what;
    if (type == "memory.note") return "Noted: " + what;
    if (type == "promise.archive") return "Put away: " + what;
    return "Done: " + what;
  }
  if (status == "rejected") return "Left alone: " + what;
  if (status == "failed") {
    const std::string failure = util::text_of(action, "failure");
    return "Couldn't do it: " + what + " — " + (failure.empty() ? std::string("no reason recorded") : cut(failure, 80));
  }
  return what + ": " + status;
}

void set_hypothesis_verdict(HypothesisVerdict decide) { hypothesis_verdict() = std::move(decide); }
KAVIO_SEAM("feedback.hypothesis_verdict", hypothesis_verdict());

// With `execute` on and an action settled, this commits whatever transaction is open, including
// the caller's earlier writes and even when `commit` is false. With `commit` off and nothing
// committed here, the transaction is left open for the caller to finish.
bool apply_signal(store::Db& con, const json& cfg, const util::Clock& clock, std::int64_t rec_id,
                  const std::string& signal, const std::string& reason, bool execute, bool commit,
                  const std::optional<deliver::Push>& push, const std::optional<std::string>& event_id) {
  if (!valid_signal(signal) || !valid_reason(reason)) return false;
  auto rec = con.query_one("SELECT goal_refs FROM recommendations WHERE id = ?", {rec_id});
  if (!rec) return false;
  const auto goal_refs = actions::ledger::json_list(rec->get_text("goal_refs"));

  // A confirm or reject of a notice that proposed actions is the owner's
  // decision on them and comes first: guarded on their still waiting, in one
  // BEGIN IMMEDIATE with the feedback row (opened here when the caller holds
  // no transaction). A tap that finds every one of them already settled
  // (another tap, the window, a sweep) is refused and writes nothing.
  const bool own_tx = !con.in_transaction();
  // Takes the write lock at once, so no other process can settle an action between the check and
  // the feedback row.
  if (own_tx) con.begin_immediate();
  std::vector<std::int64_t> settled;
  bool approved = false;
  try {
    if (signal == "confirm" || signal == "reject") {
      bool verdict_taken = false, names_actions = false;
      for (const auto& ref : goal_refs) {
        if (ref.rfind("action:", 0) == 0) {
          const std::string digits = ref.substr(7);
          // std::stoll would read "12x" as 12 and act on the wrong action, so anything but digits
          // is skipped first.
          if (digits.empty() ||
              !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
          std::int64_t id = 0;
          try {
            id = std::stoll(digits);
          } catch (const std::out_of_range&) {
            continue;
          }
          // Set before the decision, to tell a notice whose actions are all settled (refused) from
          // one that names none (recorded).
          names_actions = true;
          if (actions::ledger::decide_waiting(con, clock, id, signal == "confirm")) {
            settled.push_back(id);
            approved = approved || signal == "confirm";
          }
        } else if (!verdict_taken && (ref.rfind("hypothesis:", 0) == 0 || ref.rfind("promise:", 0) == 0)) {
          // Only the first verdict-bearing reference acts; the promise
          // ledger has nothing to record it in yet.
          verdict_taken = true;
          // At most 18 digits always fit in 64 bits, so the conversion below can't throw. A
          // promise leaves this empty and reaches no callback.
          const std::string digits = ref.rfind("hypothesis:", 0) == 0 ? ref.substr(11) : "";
          if (!digits.empty() && digits.size() < 19 && hypothesis_verdict() &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            hypothesis_verdict()(con, std::stoll(digits), signal == "confirm" ? "confirmed" : "rejected", clock);
        }
      }
      // too_vague / not_a_promise: the learning ledger has no store yet.
      if (names_actions && settled.empty()) {
        if (own_tx) con.rollback();
        return false;
      }
    }

    const std::string now = util::iso_utc(clock.now());
    // A repeated event id breaks the unique rule, and the rollback then takes back the decision
    // too. Signals without an event store NULL, which SQLite lets repeat.
    con.exec("INSERT INTO feedback (rec_id, ts, signal, reason, event_id) VALUES (?, ?, ?, ?, ?)",
             {rec_id, now, signal, reason, event_id ? store::Param(*event_id) : store::Param(nullptr)});
    // The outcome keeps only the latest signal, while feedback gains a row for each.
    con.exec("UPDATE recommendations SET outcome = ? WHERE id = ?",
             {reason.empty() ? signal : signal + ":" + reason, rec_id});
    gaps::transition_by_rec(con, clock, rec_id, signal, reason);
    if (signal != "snooze") {
      con.exec("UPDATE intake_decisions SET resolved = 1 WHERE recommendation_id = ?", {rec_id});
    }
    // Mute silences voice out for two hours, in the signal's own transaction.
    if (signal == "mute") deliver::voice::mute(con, clock, "2h", false);
  } catch (...) {
    // An error may already have ended the transaction, hence the second test. A caller's own
    // transaction is left for the caller to roll back.
    if (own_tx && con.in_transaction()) con.rollback();
    throw;
  }

  if (!settled.empty() && execute) {
    con.commit();   // the decision lands before the pass and the receipt reach outside
    if (approved) actions::ledger::execute_ready(con, cfg, clock);
  }
  if (!settled.empty() && execute) {
    std::string body;
    // Rows are read again here because the run above has changed their status; only actions this
    // tap settled are listed.
    for (auto id : settled) {
      auto row = actions::ledger::get_action(con, id);
      if (!row) continue;
      if (!body.empty()) body += "\n";
      body += receipt_line(*row);
    }
    if (!body.empty()) {
      deliver::PushNotice notice;
      notice.title = RECEIPT_TITLE;
      notice.body = body;
      notice.priority = 2;
      deliver::try_push(push ? *push : deliver::channel_router(), cfg, notice);
    }
  }
  if (commit) {
    con.commit();
    // Must follow the commit: a failed refresh rolls back what is open, which would otherwise
    // include this signal.
    refresh_outcomes(con, clock);
  }
  return true;
}

void refresh_outcomes(store::Db& con, const util::Clock& clock) {
  try {
    response::outcome_runtime::refresh(con, clock);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: outcome refresh failed: " << e.what() << std::endl;
  }
}

}  // namespace kavio::feedback
