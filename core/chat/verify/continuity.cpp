/*
 * Lists the conversations kept about recommendations, settles them on the owner's word, and
 * supplies the short phrases that bridge a wait for a reply. Rows are shown only if their stored
 * permission signature equals the current one; resolve goes through snapshot for that check before
 * it updates a row. The phrase tables are fixed lists whose positions form the ids, and catalog
 * builds its lines by way of line, so what it lists is exactly what line accepts.
 */
#include "chat/verify/continuity.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::chat::continuity {

namespace {

// Tests the stored JSON type, so 3.0 and "3" are refused. It has to run before get<std::int64_t>,
// which throws on a string and would cut 2.5 down to 2.
bool ic_whole(const Json& v) { return v.is_number_integer() && !v.is_boolean(); }

// Both bounds are inclusive and count characters, not bytes, as privacy::char_count sees them.
bool ic_text(const Json& v, std::size_t lo, std::size_t hi) {
  if (!v.is_string()) return false;
  const std::size_t n = privacy::char_count(v.get<std::string>());
  return n >= lo && n <= hi;
}

// A null, unreadable or non-array column gives an empty list, so one bad value costs its
// references and not the whole snapshot.
Json ic_list(const std::optional<std::string>& raw) {
  if (!raw) return Json::array();
  const auto parsed = util::try_parse_strict_json(*raw);
  return parsed && parsed->is_array() ? *parsed : Json::array();
}

// A listening or attention state older than 90 seconds (or unreadable) has passed.
std::string ic_shown_state(const std::string& stored, const std::string& updated_at, const util::Clock& clock) {
  if (stored != "listening" && stored != "attention_requested") return stored;
  const auto at = util::parse_iso_utc(updated_at);
  // A time in the future counts as passed too. At exactly 90 seconds the state is still shown, at
  // 91 it is deferred. The parse check must stay first, since the later tests read the value.
  if (!at || *at > clock.now() || clock.now() - *at > std::chrono::seconds(90)) return "deferred";
  return stored;
}

}  // namespace

// Finds the queue entry through its dedupe key, for example "recommendation:7", and folds the
// receipts of the paired devices into one state. Gives nullopt when the recommendation was never
// queued under that key.
std::optional<Json> phone_delivery(store::Db& con, std::int64_t recommendation_id) {
  const auto q = con.query_one("SELECT id, state, revision FROM delivery_queue WHERE dedupe_key = ?",
                               {"recommendation:" + std::to_string(recommendation_id)});
  if (!q) return std::nullopt;
  const std::string id = q->get_text("id"), queue_state = q->get_text("state");
  const std::int64_t revision = q->get_int("revision");
  std::vector<std::pair<std::string, std::string>> receipts;
  // Only receipts for the current revision count, and only from pairs still in the paired state; a
  // receipt for an earlier revision says nothing about what is queued now.
  for (const auto& r : con.query("SELECT r.pair_id, r.state FROM companion_delivery_receipts r JOIN companion_pairs p "
                                 "ON p.id = r.pair_id WHERE p.state = 'paired' AND r.delivery_id = ? AND r.revision = ?",
                                 {id, revision}))
    receipts.emplace_back(r.get_text("pair_id"), r.get_text("state"));
  auto any = [&](const std::string& s) {
    return std::any_of(receipts.begin(), receipts.end(), [&](const auto& r) { return r.second == s; });
  };
  std::string state;
  // An expired or cancelled entry is final, so the receipts no longer matter for the state, though
  // they are still counted below.
  if (queue_state == "expired" || queue_state == "cancelled") state = queue_state;
  else {
    // A responded receipt is believed only if the same pair also has an accepted action in the
    // inbox for this delivery and revision. Without it the receipt matches none of the states
    // below, so a lone one leaves the delivery at queued.
    for (const auto& [pair, s] : receipts)
      if (s == "responded" &&
          con.scalar_int("SELECT 1 FROM companion_inbox WHERE pair_id = ? AND kind = 'action' AND state = 'accepted' "
                         "AND json_extract(payload_json, '$.delivery_id') = ? "
                         "AND json_extract(payload_json, '$.revision') = ? LIMIT 1",
                         {pair, id, revision}))
        state = "responded";
    // The order is a ranking over all devices: installed on one phone outweighs failed on another,
    // and failed outweighs uploaded. With no usable receipt the state is queued.
    if (state.empty()) state = any("installed") ? "installed" : any("failed") ? "failed" : any("uploaded") ? "uploaded" : "queued";
  }
  return Json{{"state", state}, {"delivery_id", id}, {"revision", revision},
              {"receipt_count", static_cast<std::int64_t>(receipts.size())}};
}

// Works in two modes: with an interaction id it returns that one row in whatever state, without it
// a page of open rows. Arguments outside their ranges throw ValueError before the database is
// read. The config is not used.
Json snapshot(store::Db& con, const Json&, const util::Clock& clock, const Json& limit, const Json& interaction_id,
              const Json& offset) {
  if (!ic_whole(limit) || limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > 12)
    throw util::ValueError("Invalid interaction limit");
  if (!interaction_id.is_null() && (!ic_whole(interaction_id) || interaction_id.get<std::int64_t>() < 1))
    throw util::ValueError("Invalid interaction reference");
  // An offset has a meaning only for the list, so it must be 0 when one interaction is asked for.
  if (!ic_whole(offset) || offset.get<std::int64_t>() < 0 || (!interaction_id.is_null() && offset.get<std::int64_t>() != 0))
    throw util::ValueError("Invalid interaction offset");
  const bool one = !interaction_id.is_null();
  const std::int64_t id = one ? interaction_id.get<std::int64_t>() : 0;
  const std::string sig = signature(con);
  // Rows under another signature are counted but never returned, which lets a caller tell a hidden
  // row from a missing one. The list query has no ?2, so only the signature is bound for it.
  const std::int64_t withheld =
      con.scalar_int(one ? "SELECT COUNT(*) FROM interaction_continuity WHERE id = ?2 AND permission_signature <> ?1"
                         : "SELECT COUNT(*) FROM interaction_continuity WHERE state = 'open' AND permission_signature <> ?1",
                     one ? std::vector<store::Param>{sig, id} : std::vector<store::Param>{sig})
          .value_or(0);
  const std::string where = one ? "c.id = ?2" : "c.state = 'open'";
  // The numbers in the placeholders let both modes share one parameter list; in list mode the id
  // is bound to ?2 and simply not used. Registered and notified rows sort last, then newest first,
  // with the id breaking ties so that pages keep a fixed order.
  auto rows = con.query(
      "SELECT c.id, c.recommendation_id, c.state, c.delivery_state, c.created_at, c.updated_at, r.message, "
      "r.features_used, r.goal_refs, r.outcome FROM interaction_continuity c JOIN recommendations r ON "
      "r.id = c.recommendation_id WHERE c.permission_signature = ?1 AND " + where +
          " ORDER BY CASE WHEN c.delivery_state IN ('registered', 'notified') THEN 1 ELSE 0 END, c.created_at DESC, "
          "c.id DESC LIMIT ?3 OFFSET ?4",
      {sig, id, limit.get<std::int64_t>(), offset.get<std::int64_t>()});
  Json items = Json::array();
  for (const auto& r : rows) {
    Json refs = Json::array();
    // Features come before goals and the limit of 24 covers both together, so 24 feature
    // references leave no room for goals. Entries that are not strings are skipped and do not
    // count.
    for (const char* k : {"features_used", "goal_refs"})
      for (const auto& v : ic_list(r.opt_text(k)))
        if (v.is_string() && refs.size() < 24) refs.push_back(v);
    std::string shown = ic_shown_state(r.get_text("delivery_state"), r.get_text("updated_at"), clock);
    const auto phone = phone_delivery(con, r.get_int("recommendation_id"));
    // The phone's state replaces only queued or notified. A state such as listening, or one just
    // turned into deferred, is kept, and the phone's view is still attached as phone_delivery.
    if (phone && (shown == "queued" || shown == "notified")) shown = (*phone)["state"].get<std::string>();
    Json item = {{"id", r.get_int("id")},
                 {"recommendation_id", r.get_int("recommendation_id")},
                 {"state", r.get_text("state")},
                 {"delivery_state", shown},
                 {"created_at", r.get_text("created_at")},
                 {"updated_at", r.get_text("updated_at")},
                 {"message", r.opt_text("message").value_or("")},
                 {"evidence_refs", refs},
                 {"recommendation_outcome", r.opt_text("outcome") ? Json(*r.opt_text("outcome")) : Json()},
                 {"note", NOTE}};
    if (phone) item["phone_delivery"] = *phone;
    items.push_back(item);
  }
  const std::int64_t open_count =
      con.scalar_int("SELECT COUNT(*) FROM interaction_continuity WHERE state = 'open' AND permission_signature = ?",
                     {sig})
          .value_or(0);
  // For example, with 12 open rows, offset 5 and limit 5, five items bring this to 10, so more is
  // true and next_offset is 10. The next page holds two items, reaches 12 and ends with a null
  // next_offset.
  const std::int64_t shown_to = offset.get<std::int64_t>() + static_cast<std::int64_t>(items.size());
  const bool more = !one && open_count > shown_to;
  return {{"items", items},
          {"withheld", withheld},
          {"open_count", open_count},
          {"has_more", more},
          {"next_offset", more ? Json(shown_to) : Json()}};
}

// Settles one open conversation as addressed or dismissed and reports the result as a status,
// never as an exception for a bad argument. Repeating the same request gives ok again; a different
// request on a settled row gives stale.
Json resolve(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& interaction_id, const Json& state,
             const Json& owner_quote, const Json& request_key) {
  // The type checks come before the get calls that rely on them, and the strip refuses a quote
  // made only of blanks. Checking the id here also keeps snapshot below from throwing.
  if ((state != "addressed" && state != "dismissed") || !ic_text(owner_quote, 1, 4000) ||
      privacy::strip(owner_quote.get<std::string>()).empty() || !ic_text(request_key, 8, 100) ||
      !ic_whole(interaction_id) || interaction_id.get<std::int64_t>() < 1)
    return {{"status", "rejected"}, {"reason", "Invalid conversational acknowledgement"}};
  // Serves as both lookup and permission check: no item but a withheld count means
  // permission_denied, neither means missing.
  const Json snap = snapshot(con, cfg, clock, 1, interaction_id, 0);
  if (snap["items"].empty()) return {{"status", snap["withheld"].get<std::int64_t>() > 0 ? "permission_denied" : "missing"}};
  const std::int64_t id = interaction_id.get<std::int64_t>();
  // Only the scrubbed quote is stored, so same_request has to compare with this text and not with
  // the owner's original words.
  const std::string quote = privacy::scrub(con, owner_quote.get<std::string>(), false);
  const Json& item = snap["items"][0];
  // Only the conversation row changes. The false flag tells the caller that the recommended action
  // itself has not been carried out.
  Json ok = {{"status", "ok"},
             {"data", {{"id", id}, {"state", state}, {"underlying_action_executed", false}}},
             {"evidence_refs", Json::array({"interaction:" + std::to_string(id)})}};
  // Reads the row afresh, so it also sees what another caller has just written. State, quote and
  // key must all match: the same key with dismissed in place of addressed is another request.
  auto same_request = [&] {
    const auto row = con.query_one("SELECT state, owner_quote, request_key FROM interaction_continuity WHERE id = ?", {id});
    return row && row->get_text("state") == state.get<std::string>() && row->opt_text("owner_quote") == quote &&
           row->opt_text("request_key") == request_key.get<std::string>();
  };
  if (item["state"] != "open") {
    if (same_request()) return ok;
    return {{"status", "stale"}, {"reason", "This conversation was already settled"}};
  }
  // Only while still open; a racing settle leaves this one stale.
  const auto changed = con.exec("UPDATE interaction_continuity SET state = ?, updated_at = ?, owner_quote = ?, "
                                "request_key = ? WHERE id = ? AND state = 'open'",
                                {state.get<std::string>(), util::iso_utc(clock.now()), quote,
                                 request_key.get<std::string>(), id});
  con.commit();
  // No changed row means another caller settled it after the snapshot was read. If that was this
  // very request sent twice, the answer is still ok.
  if (changed == 0 && !same_request()) return {{"status", "stale"}, {"reason", "This conversation was already settled"}};
  return ok;
}

}  // namespace kavio::chat::continuity

namespace kavio::chat::conversation_bridges {

// The position in this list is part of each line id, and cb_opening_allowed names positions 0, 5
// and 6. Inserting or reordering entries changes what existing ids say and which openings the
// gentle family may use.
const std::vector<std::string>& OPENINGS() {
  static const std::vector<std::string> o = {"Okay.", "Right.", "Mm.", "All right.", "Let's see.", "One moment.",
                                             "Give me a moment.", "Bear with me."};
  return o;
}

// Both line and catalog count on four endings, 0 to 3, in each family. A name must not contain a
// colon, because line splits the id there.
const std::vector<Family>& FAMILIES() {
  static const std::vector<Family> f = {
      {"neutral", "a neutral acknowledgement; also the fallback under uncertainty",
       {"I'm putting a response together.", "The reply is still coming together.", "I'm working on a response to that.",
        "I'll be with you in a moment."}},
      {"practical", "the owner wants help doing or organising something",
       {"Let me put the next part into words.", "I'm putting together a practical response.",
        "Let me work through how to approach that.", "I'm working on how to lay that out."}},
      {"explanation", "the owner asks how or why something works",
       {"Let me work out how to explain that.", "I'm putting the explanation together.", "Let me put that into words.",
        "I'm working on a way to explain it."}},
      {"creative", "the owner explicitly asks for writing, ideas or creative content",
       {"I'm working on the wording.", "Let me shape that into a response.", "I'm putting some words together.",
        "Let me work on how that could read."}},
      {"comparison", "the owner explicitly asks to compare alternatives",
       {"Let me work through that comparison.", "I'm putting the comparison into words.",
        "Let me work on how to lay those options out.", "I'm working on a response to those options."}},
      {"gentle", "the input is personal, emotional or sensitive; no breezy tone",
       {"I'm taking a moment with that.", "Let me give that some thought.", "I'm taking a little time with the response.",
        "Let me find the words for that."}},
  };
  return f;
}

// These stand alone, without a family or ending. Their ids, such as "dialogue:3", have a single
// colon, so line does not resolve them.
const std::vector<std::string>& DIALOGUE() {
  static const std::vector<std::string> d = {
      "Mm\u2026",        "Right\u2026",      "Okay\u2026",         "All right\u2026",      "Ah, okay\u2026",
      "Mm, right\u2026", "Right, then\u2026", "Okay, so\u2026",     "Well\u2026",           "Hmm\u2026",
      "Let's see\u2026", "Mm, okay\u2026",   "Ah, right\u2026",    "Right. Okay\u2026",    "So\u2026",
      "Okay. Right\u2026", "Well, now\u2026", "Mm. All right\u2026", "Ah\u2026",           "All right, then\u2026"};
  return d;
}

namespace {

// Accepts only the plain decimal form, so that each line has one id: "7" is read, while "07", "+7"
// and an empty part are refused. At most two digits reach stoi, which therefore cannot overflow.
// With size 8, "8" is out of range.
std::optional<int> cb_index(const std::string& s, int size) {
  if (s.empty() || s.size() > 2) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  const int n = std::stoi(s);
  return n < size ? std::optional<int>(n) : std::nullopt;
}

// The gentle family may open only with "Okay.", "One moment." or "Give me a moment."; the other
// families may use each opening.
bool cb_opening_allowed(const std::string& family, int opening) {
  return family != "gentle" || opening == 0 || opening == 5 || opening == 6;
}

}  // namespace

std::optional<Json> line(const Json& identifier) {
  if (!identifier.is_string()) return std::nullopt;
  const std::string id = identifier.get<std::string>();
  const auto a = id.find(':');
  if (a == std::string::npos) return std::nullopt;
  const auto b = id.find(':', a + 1);
  // Exactly two colons are required, so a third one rejects the id and does not end up in the
  // ending part.
  if (b == std::string::npos || id.find(':', b + 1) != std::string::npos) return std::nullopt;
  const std::string family = id.substr(0, a);
  const auto fam = std::find_if(FAMILIES().begin(), FAMILIES().end(), [&](const Family& f) { return f.name == family; });
  if (fam == FAMILIES().end()) return std::nullopt;
  const auto opening = cb_index(id.substr(a + 1, b - a - 1), static_cast<int>(OPENINGS().size()));
  const auto ending = cb_index(id.substr(b + 1), 4);
  if (!opening || !ending || !cb_opening_allowed(family, *opening)) return std::nullopt;
  return Json{{"id", id}, {"family", family}, {"text", OPENINGS()[*opening] + " " + fam->endings[*ending]}};
}

Json catalog() {
  Json dialogue = Json::array(), lines = Json::array();
  for (std::size_t i = 0; i < DIALOGUE().size(); ++i)
    dialogue.push_back({{"id", "dialogue:" + std::to_string(i)}, {"text", DIALOGUE()[i]}});
  // Tries each combination and keeps those line accepts: five families give 8 times 4, or 32 lines
  // each, and gentle gives 3 times 4, which makes 172 in all.
  for (const auto& f : FAMILIES())
    for (std::size_t o = 0; o < OPENINGS().size(); ++o)
      for (std::size_t e = 0; e < 4; ++e)
        if (auto l = line(f.name + ":" + std::to_string(o) + ":" + std::to_string(e))) lines.push_back(*l);
  return {{"dialogue", dialogue}, {"lines", lines}};
}

std::optional<Json> select(store::Db&, const Json&, const Json&, const Json&) { return std::nullopt; }

}  // namespace kavio::chat::conversation_bridges
