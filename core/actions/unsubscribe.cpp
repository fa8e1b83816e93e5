/*
 * Finds bulk mail senders that can be unsubscribed from, turns them into outbox proposals, and
 * later approves those whose grace window has run out. candidates groups stored messages by
 * sender; propose_unsubscribes vets each result and chooses between a question and an announced
 * countdown. A countdown needs a one-click sender the user listed in advance. The reason codes
 * written to the outbox are shared state, since a sender's code there stops a second proposal.
 * run_grace repeats the permission checks before approving, because settings can change while a
 * window is open.
 */
#include "actions/unsubscribe.hpp"

#include <chrono>
#include <cstdio>

#include "actions/executors/unsubscribe.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "config/processing_floor.hpp"
#include "intervene/coalesce.hpp"
#include "intervene/feedback_actions.hpp"
#include "intervene/gate.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "work/work_scheme.hpp"
#include "util/text.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::unsubscribe {

namespace {

// The parameter is unsigned so that bytes above 0x7f, as in UTF-8 text, pass; as negative signed
// values they would fall under the 0x20 test.
bool address_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '"': case '\'': case '<': case '>': case ',': case ';': case '\\': return false;
    default: return true;
  }
}

// An endpoint is header text: control characters, blanks, quotes and angle
// brackets make it unusable whatever its scheme.
bool clean_endpoint(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>') return false;
  return true;
}

// Only s is folded, so prefix must be given in lower case: "MAILTO:x" matches "mailto:". A string
// shorter than the prefix does not match.
bool starts_with_ci(const std::string& s, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Whether any outbox row, in any state, carries the code as an exact element
// of its reason list (a malformed list holds nothing).
bool already_proposed(store::Db& con, const std::string& sender) {
  const std::string code = std::string(CODE_SENDER_PREFIX) + sender;
  return con
      .scalar_int("SELECT 1 FROM action_outbox WHERE instr(reason_codes, ?1) > 0 AND EXISTS ("
                  " SELECT 1 FROM json_each(CASE WHEN json_valid(reason_codes) THEN reason_codes ELSE '[]' END)"
                  " WHERE json_each.type = 'text' AND json_each.value = ?1) LIMIT 1",
                  {code})
      .has_value();
}

// Whether the attempt this run belongs to may still publish; outside a work
// attempt the guard is always open.
bool publication_admitted(store::Db& con, const util::Clock& clock) {
  work::PublicationGuard guard(con, clock);
  return guard.valid();
}

// Sunday comes first because weekday::c_encoding() counts from Sunday as 0.
const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool accepted_address(const std::string& text) {
  const auto at = text.find('@');
  if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != at && !address_char(static_cast<unsigned char>(text[i]))) return false;
  // A dot after the "@" with at least one character on each side of it.
  const auto dot = text.find('.', at + 2);
  return dot != std::string::npos && dot + 1 < text.size();
}

// Yields senders with enough recent bulk mail and a stored way to unsubscribe, leaving out those
// already in the outbox. A negative lookback gives an empty list.
std::vector<Candidate> candidates(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const UnsubscribeSettings s = read_unsubscribe_settings(cfg);
  std::vector<Candidate> out;
  if (s.lookback_days < 0) return out;
  const std::string since = util::iso_utc(clock.now() - std::chrono::hours(24 * s.lookback_days));
  const std::string floor = config::processing_floor::lower_bound(cfg, clock);
  // One pass: the count per sender and, through the one max() aggregate,
  // the columns of its newest row (newest ts, then highest id).
  const auto rows = con.query(
      "SELECT lower(sender_raw) AS sender, COUNT(*) AS n,"
      " max(ts || '|' || printf('%020d', id)) AS newest, ts, id, unsubscribe_http, unsubscribe_mailto,"
      " unsubscribe_one_click"
      " FROM messages WHERE source = 'mail' AND is_bulk = 1 AND ts >= ?1"
      " AND ((unsubscribe_one_click = 1 AND unsubscribe_http IS NOT NULL AND unsubscribe_http <> '')"
      "      OR (unsubscribe_mailto IS NOT NULL AND unsubscribe_mailto <> ''))"
      " GROUP BY lower(sender_raw) HAVING COUNT(*) >= ?2 ORDER BY n DESC, sender ASC",
      {since, s.min_messages});
  // Rows come largest count first, ties by sender, so a caller that cuts the list keeps the
  // biggest senders. The zero-padded id makes text order agree with number order on equal
  // timestamps: 9 sorts below 10, which it would not do unpadded.
  for (const auto& row : rows) {
    Candidate c;
    c.sender = row.get_text("sender");
    c.count = row.get_int("n");
    c.last_ts = row.get_text("ts");
    c.message_id = row.get_int("id");
    if (!floor.empty() && !config::processing_floor::admits(c.last_ts, floor)) continue;
    if (!accepted_address(c.sender)) continue;
    const std::string http = row.opt_text("unsubscribe_http").value_or("");
    // One-click wins when the newest message offers both. Otherwise the query's WHERE clause
    // guarantees that this row has a non-empty mailto.
    if (row.opt_int("unsubscribe_one_click").value_or(0) == 1 && !http.empty()) {
      c.method = "one_click";
      c.endpoint = http;
    } else {
      c.method = "mailto";
      c.endpoint = row.opt_text("unsubscribe_mailto").value_or("");
    }
    if (already_proposed(con, c.sender)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::string evidence_text(const Candidate& c, long long days) {
  return std::to_string(c.count) + " bulk emails from " + c.sender + " in the last " + std::to_string(days) +
         " days. Bulk mail never gets judged here, so none of it has ever become a task or reached you as anything"
         " but volume.";
}

// Standing consent changes the wording for mailto only, since a listed one-click sender gets
// countdown_text instead.
std::string ask_text(const Candidate& c, long long days, bool standing_consent) {
  std::string text = evidence_text(c, days) + " " +
                     (c.method == "one_click" ? "Want me to unsubscribe?"
                                              : "This one only unsubscribes by email \u2014 want me to send it?") +
                     " " + CLOSING;
  if (standing_consent && c.method == "mailto")
    text += " You asked me to handle this sender myself, but sending mail in your name always needs your tap.";
  return text;
}

// Prints local wall time in the given zone. At 14:07 there are 847 minutes since midnight, and 847
// / 60 and 847 % 60 give back 14 and 07. Months count from 1, hence the minus one for the table.
std::string window_words(util::Instant at, const std::string& zone) {
  const auto local = util::to_local(at, zone);
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::weekday wd{day};
  const long long minutes = std::chrono::duration_cast<std::chrono::minutes>(local.wall - day).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld on %s %u %s", minutes / 60, minutes % 60, WEEKDAYS[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1]);
  return buf;
}

std::string countdown_text(const Candidate& c, long long days, util::Instant window_end, const std::string& zone) {
  return evidence_text(c, days) + " You told me to handle this sender myself, so I'll do it after " +
         window_words(window_end, zone) +
         " unless you stop me. That window is your chance to say no \u2014 it is not an undo. " + CLOSING;
}

std::string pile_text(std::size_t members) {
  const std::string tail = " I've lined " + std::string(members == 1 ? "it" : "them") +
                           " up in the Window \u2014 one tap each, and nothing happens until you tap. " + CLOSING;
  if (members == 1) return "There's one newsletter you could drop." + tail;
  return "There are " + std::to_string(members) + " newsletters you could drop." + tail;
}

std::string ask_title(const std::string& sender) { return "Kavio: unsubscribe from " + sender + "?"; }
std::string countdown_title(const std::string& sender) { return "Kavio: unsubscribing from " + sender; }

long long propose_unsubscribes(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                               const agency::Push& push, bool speak) {
  const UnsubscribeSettings s = read_unsubscribe_settings(cfg);
  if (!s.enabled || !policy::agency_enabled(con)) return 0;
  // Stops before any row is written when the gate would give this notice level 0. A row written
  // now would make already_proposed skip the sender in later runs.
  if (intervene::decide(con, cfg, clock, DOMAIN, TYPE, 1).level == 0) return 0;
  const auto& consent = s.auto_senders;
  const std::string zone = util::configured_zone(cfg);
  long long proposed = 0;

  std::vector<Candidate> chosen;
  if (s.max_per_run > 0) {
    chosen = candidates(con, cfg, clock);
    if (static_cast<long long>(chosen.size()) > s.max_per_run) chosen.resize(static_cast<std::size_t>(s.max_per_run));
  }
  for (const auto& c : chosen) {
    // Header text is outside input: an endpoint it cannot use skips only
    // this sender, which still used up its place.
    if (!clean_endpoint(c.endpoint)) continue;
    std::string type;
    ordered_json params;
    if (c.method == "one_click") {
      // The scheme is checked again here because the endpoint is whatever the message header held;
      // a one-click endpoint must be https.
      if (!starts_with_ci(c.endpoint, "https://")) continue;
      type = "email.unsubscribe";
      params = ordered_json{{"sender", c.sender}, {"method", "one_click"}, {"endpoint", c.endpoint}};
    } else {
      if (!starts_with_ci(c.endpoint, "mailto:")) continue;
      type = "email.send";
      try {
        params = executors::unsubscribe::mailto_send_params(ordered_json{{"endpoint", c.endpoint}});
      } catch (const util::ValueError&) {
        continue;
      }
    }
    // The two methods map to different action types, so forbidding email.send still leaves
    // one-click proposals possible, and the reverse.
    if (policy::configured_mode(con, type) == "forbidden") continue;
    const bool listed = consent.count(c.sender) > 0;
    const bool countdown = listed && c.method == "one_click";
    // Computed once per sender, so the time named in the message and the time stored by
    // set_grace_window come from the same instant.
    const auto window_end = clock.now() + std::chrono::minutes(s.grace_minutes);

    // The sender code must keep the exact form already_proposed builds, or the same sender would
    // be proposed again on the next run.
    std::vector<std::string> codes{CODE_VOLUME, CODE_SENDER_PREFIX + c.sender, CODE_METHOD_PREFIX + c.method};
    if (countdown) codes.push_back(CODE_CONSENT);
    if (listed && c.method == "mailto") codes.push_back(CODE_SEND_NEEDS_TAP);

    // Checked anew for each sender, since the attempt can lose its right to publish midway. Rows
    // already made stay and are counted, and the summary is skipped.
    if (!publication_admitted(con, clock)) return proposed;
    agency::NoticeOptions o;
    o.domain = DOMAIN;
    o.type_ = TYPE;
    // Countdowns go out at level 4 with stop buttons, outside the coalesced group, because the
    // user has to see them in time to object. Questions go in at level 1 and are grouped for the
    // summary below.
    o.proposed_level = countdown ? 4 : 1;
    o.features_used = {"message:" + std::to_string(c.message_id)};
    o.source_refs = o.features_used;
    o.tainted = true;
    o.proposed_by = "kavio";
    o.speak = speak;
    o.coalesce_group = !countdown;
    o.stop_buttons = countdown;
    std::pair<std::int64_t, std::optional<std::int64_t>> made;
    try {
      made = agency::propose_and_notify(
          con, cfg, clock, push, type, params, codes, countdown ? countdown_title(c.sender) : ask_title(c.sender),
          countdown ? countdown_text(c, s.lookback_days, window_end, zone) : ask_text(c, s.lookback_days, listed), o);
    } catch (const util::ValueError&) {
      // Refused as invalid (say a one-click endpoint of no public host):
      // no row, no notice, and the run goes on.
      if (con.in_transaction()) con.rollback();
      continue;
    }
    ++proposed;
    // The window is opened only after the notice call has returned, and only if that call gave a
    // second id as well.
    if (countdown && made.second) ledger::set_grace_window(con, clock, made.first, util::iso_utc(window_end));
  }

  if (!publication_admitted(con, clock)) return proposed;
  // Reached even when this run proposed nothing. Its domain and type match those of the grouped
  // questions above.
  intervene::coalesce::SummaryRequest summary;
  summary.domain = DOMAIN;
  summary.type = TYPE;
  summary.proposed_level = 1;
  summary.title = PILE_TITLE;
  summary.body = [](std::size_t members) { return pile_text(members); };
  summary.reason_codes = {CODE_VOLUME};
  // Captures cfg by value, so the callback does not depend on the caller's object staying alive.
  summary.buttons = [cfg](std::int64_t rec_id) { return intervene::feedback_actions(cfg, rec_id); };
  summary.speak = speak;
  intervene::coalesce::deliver_summary(con, cfg, clock, push, summary);
  return proposed;
}

// Approves elapsed one-click countdowns if permission still holds. Settings are read afresh, so a
// sender removed from the list during the window is not approved.
long long run_grace(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const UnsubscribeSettings s = read_unsubscribe_settings(cfg);
  long long approved = 0;
  for (const auto& row : ledger::grace_elapsed(con, clock)) {
    if (row["action_type"].get<std::string>() != "email.unsubscribe") continue;
    const std::int64_t id = row["id"].get<std::int64_t>();
    // The first failing check supplies the only reason recorded. The delivery check comes last:
    // silence counts as agreement only if the notice reached the user.
    std::optional<std::string> blocked;
    if (!policy::agency_enabled(con)) {
      blocked = CODE_AGENCY_OFF;
    } else if (policy::configured_mode(con, "email.unsubscribe") == "forbidden") {
      blocked = CODE_SCOPE_FORBIDDEN;
    } else if (!s.auto_senders.count(util::lower_trim(row["target"].is_string() ? row["target"].get<std::string>() : ""))) {
      blocked = CODE_CONSENT_WITHDRAWN;
    } else {
      auto rec = agency::recommendation_for_action(con, id);
      if (!rec || !rec->delivered) blocked = CODE_NEVER_DELIVERED;
    }
    if (blocked) {
      // Clearing the window takes the row out of the countdown without approving it. The reason is
      // added only when the clear succeeded.
      if (ledger::clear_grace_window(con, clock, id)) ledger::add_reason_codes(con, id, {*blocked});
      continue;
    }
    // The elapsed code and the count depend on the approval succeeding, so a row that could not be
    // approved is neither marked nor counted.
    if (ledger::approve_action(con, clock, id, true, "grace")) {
      ledger::add_reason_codes(con, id, {CODE_ELAPSED});
      ++approved;
    }
  }
  return approved;
}

}  // namespace kavio::actions::unsubscribe
