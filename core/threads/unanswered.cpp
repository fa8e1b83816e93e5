/*
 * Finds conversations whose last message is from someone else, asks a model whether it still waits
 * on the owner, and opens an obligation if so. sweep runs one pass: it repairs and closes existing
 * rows, takes candidates from waiting_threads, drops mail that expects no reply, skips threads
 * with an open row and puts the rest to the model. The evidence ref, made of a prefix, the source
 * and the chat id, ties a conversation to its obligation and its stored verdict. A verdict holds
 * for one last message, so a newer one has the thread judged again.
 */
#include "threads/unanswered.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "agenda/planner/day_planner_material.hpp"
#include "config/processing_floor.hpp"
#include "intake/bulk.hpp"
#include "intake/extract.hpp"
#include "llm/allowance_order.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/refs.hpp"
#include "util/text.hpp"

namespace kavio::threads::unanswered {

// The day planner reads the prefix from its own room, below this one.
static_assert(std::string_view(EVIDENCE_PREFIX) == agenda::day_planner::UNANSWERED_EVIDENCE_PREFIX);

using nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

// A missing column and a NULL both come back as empty text, so callers need to test only for
// empty.
std::string text_of(const Row& r, const char* k) {
  if (!r.has(k)) return "";
  return r.opt_text(k).value_or("");
}
// The first n characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 shifted right by 5 is 6, so two bytes
    // are skipped together. A stray continuation byte counts as one character, and a sequence cut
    // off at the end can push i past the text, hence the min below.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

long long whole(const ordered_json& sec, const char* key, long long fallback) {
  if (!sec.contains(key)) return fallback;
  const auto& v = sec[key];
  // Fractions are cut towards zero, so 2.9 becomes 2. Text, booleans and null end in the
  // exception, not in the fallback.
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  throw std::invalid_argument(std::string("unanswered.") + key + " must be a number");
}

std::string zone_of(const ordered_json& cfg) {
  if (!cfg.is_object() || !cfg.contains("timezone") || !cfg["timezone"].is_string() ||
      cfg["timezone"].get<std::string>().empty())
    throw std::invalid_argument("the configuration has no timezone");
  return cfg["timezone"].get<std::string>();
}

std::string stamp_line(const std::string& ts, const std::string& zone) {
  const auto at = util::parse_iso_instant(ts, true);
  if (!at) return ts;
  const auto wall = util::to_local(*at, zone).wall;
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::weekday wd{day};
  // Minutes since local midnight: 847 gives 847 / 60 = 14 and 847 % 60 = 7, printed as 14:07.
  const auto tod = std::chrono::duration_cast<std::chrono::minutes>(wall - day).count();
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u %s %02lld:%02lld", days[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                months[static_cast<unsigned>(ymd.month()) - 1], static_cast<long long>(tod / 60),
                static_cast<long long>(tod % 60));
  return buf;
}

ordered_json evidence_list(const std::optional<std::string>& text) {
  if (!text) return ordered_json::array();
  // With exceptions turned off, bad JSON parses to a discarded value, which is no array and so
  // becomes an empty list.
  auto v = ordered_json::parse(*text, nullptr, false);
  return v.is_array() ? v : ordered_json::array();
}

// Obligations with an element of the prefix in their evidence list.
constexpr const char* HAS_PREFIX =
    "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(o.evidence) THEN o.evidence ELSE '[]' END) e "
    "WHERE e.type = 'text' AND e.value LIKE 'unanswered:%')";

// Judging the same last message again overwrites its row, while a later message gets a row of its
// own. The commit keeps each verdict even if the pass stops halfway. Without the table nothing is
// kept, and a thread comes up again for as long as it qualifies.
void remember(Db& con, const std::string& ref, std::int64_t message_id, bool waiting, const std::string& now) {
  if (!con.has_table("unanswered_verdicts")) return;
  con.exec("INSERT INTO unanswered_verdicts(conversation_ref, last_message_id, waiting, judged_at) VALUES (?, ?, ?, ?) "
           "ON CONFLICT(conversation_ref, last_message_id) DO UPDATE SET waiting = excluded.waiting, "
           "judged_at = excluded.judged_at",
           {ref, message_id, waiting, now});
  con.commit();
}

}  // namespace

const std::string& SYSTEM() {
  static const std::string text =
      "You read the end of one conversation. Its last message is from someone else and the owner has not answered "
      "it. Decide whether that last message puts a question or a request to the owner that is still waiting on them: "
      "something they are expected to answer or do.\n"
      "Reply with JSON only, in this shape: {\"waiting\": true or false, \"what\": \"<what they are being asked, one "
      "short phrase, under 120 characters>\", \"why\": \"<one short sentence naming the evidence>\"}\n"
      "Rules:\n"
      "1. waiting is false for small talk, jokes, links shared with no ask, and pleasantries.\n"
      "2. waiting is false when the message is informational and needs no reply.\n"
      "3. waiting is false for newsletters, promotional invitations, automated notices and broadcasts.\n"
      "4. A request is not an agreement: report only the response actually being awaited.\n"
      "5. Never turn a subject heading into work the owner promised to perform.\n"
      "6. waiting is false when the owner already answered it earlier in the conversation.\n"
      "7. Write what from the owner's side, as in \"say whether they are coming on Saturday\".\n"
      "8. Never invent a deadline. Only report what the conversation says.";
  return text;
}

const ordered_json& REPLY_SCHEMA() {
  // The doubled braces matter: {{"type", "boolean"}} builds an object, while {"type", "boolean"}
  // would build an array of two strings. The keys must match the reply shape in SYSTEM and the
  // ones sweep reads.
  static const ordered_json schema = {
      {"type", "object"},
      {"properties",
       {{"waiting", {{"type", "boolean"}}}, {"what", {{"type", "string"}}}, {"why", {{"type", "string"}}}}},
      {"required", {"waiting", "what", "why"}}};
  return schema;
}

// No section means the defaults of Settings, but a section that is not a mapping throws. An
// enabled value that is not a boolean counts as true.
Settings settings(const ordered_json& cfg) {
  Settings s;
  if (!cfg.is_object() || !cfg.contains("unanswered")) return s;
  const auto& sec = cfg["unanswered"];
  if (!sec.is_object()) throw std::invalid_argument("unanswered must be a mapping");
  if (sec.contains("enabled")) s.enabled = sec["enabled"].is_boolean() ? sec["enabled"].get<bool>() : true;
  s.grace_hours = whole(sec, "grace_hours", s.grace_hours);
  s.horizon_days = whole(sec, "horizon_days", s.horizon_days);
  s.max_threads_per_pass = whole(sec, "max_threads_per_pass", s.max_threads_per_pass);
  return s;
}

// Source mail and chat 42 give the prefix followed by mail:42. close_answered splits this form and
// waiting_threads rebuilds it in SQL, so all three must change together.
std::string _evidence_ref(const Row& msg) {
  return std::string(EVIDENCE_PREFIX) + text_of(msg, "source") + ":" + text_of(msg, "chat_id");
}

// Only a whole, exact element of the evidence list matches, and the lowest id wins. The json_valid
// test gives json_each an empty list in place of malformed JSON, which would make the query fail.
std::optional<std::int64_t> _open_row(Db& con, const std::string& ref) {
  return con.scalar_int(
      "SELECT o.id FROM obligations o WHERE o.state IN ('requested', 'promised') AND EXISTS (SELECT 1 FROM "
      "json_each(CASE WHEN json_valid(o.evidence) THEN o.evidence ELSE '[]' END) e WHERE e.type = 'text' AND "
      "e.value = ?) ORDER BY o.id LIMIT 1",
      {ref});
}

std::string conversation_text(Db& con, const Row& msg, const std::string& zone) {
  std::string out;
  for (const auto& r : intake::extract::message_window(con, msg)) {
    std::string speaker;
    if (r.int_or("is_from_me")) speaker = "the owner";
    else if (auto a = text_of(r, "sender_alias"); !a.empty()) speaker = a;
    else if (auto n = text_of(r, "sender_name"); !n.empty()) speaker = n;
    else speaker = "them";
    if (!out.empty()) out += "\n";
    out.append("[").append(stamp_line(text_of(r, "ts"), zone)).append("] ").append(speaker).append(": ").append(text_of(r, "body"));
  }
  return out;
}

bool expects_reply(Db& con, const Row& msg) {
  if (text_of(msg, "source") != "mail") return true;
  const std::string sender = text_of(msg, "sender_raw");
  if (con.has_table("mail_sender_class")) {
    const auto owner = con.scalar_text("SELECT owner_class FROM mail_sender_class WHERE sender = ?",
                                       {intake::bulk::sender_key(sender)});
    // A stored class settles the matter both ways, ahead of the bulk flag: bulk mail from a sender
    // classed as correspondence still expects a reply.
    if (owner && !owner->empty()) return *owner == "correspondence";
  }
  if (msg.int_or("is_bulk")) return false;
  if (intake::bulk::is_no_human_mailbox(sender)) return false;
  return !con.has_table("mail_sender_class") || intake::bulk::class_of(con, sender) == "correspondence";
}

std::vector<Row> waiting_threads(Db& con, const util::Clock& clock, long long grace_hours, long long horizon_days,
                                 long long limit, const std::string& floor) {
  const auto now = clock.now();
  const std::string newest = util::iso_utc(now - std::chrono::hours(grace_hours));
  std::string oldest = util::iso_utc(now - std::chrono::hours(24 * horizon_days));
  // The later of horizon and floor wins. The bounds are compared as text, which works only while
  // floor, iso_utc and the stored ts share one sortable format.
  if (!floor.empty() && floor > oldest) oldest = floor;
  const bool verdicts = con.has_table("unanswered_verdicts");
  // The grace test has to sit outside the ranking. With 4 hours of grace, their message 6 hours
  // old and the owner's reply 1 hour old, the reply ranks first and the thread drops out. Tested
  // inside, the reply would be hidden and the older message would look unanswered.
  std::string sql =
      "SELECT * FROM (SELECT m.*, ROW_NUMBER() OVER (PARTITION BY m.source, m.chat_id ORDER BY m.ts DESC, m.id DESC) "
      "AS last_rank FROM messages m WHERE m.chat_id IS NOT NULL AND m.chat_id <> '' AND m.ts >= ?1) c "
      "WHERE c.last_rank = 1 AND c.is_from_me = 0 AND c.ts <= ?2";
  // Threads already judged on this same message are left out before the limit applies, so they use
  // up no places in the pass.
  if (verdicts)
    sql += " AND NOT EXISTS (SELECT 1 FROM unanswered_verdicts v WHERE v.conversation_ref = 'unanswered:' || c.source "
           "|| ':' || c.chat_id AND v.last_message_id = c.id)";
  sql += " ORDER BY c.ts DESC, c.id DESC LIMIT ?3";
  return con.query(sql, {oldest, newest, limit});
}

long long close_answered(Db& con, const util::Clock& clock) {
  if (!con.has_table("obligations")) return 0;
  const std::string now = util::iso_utc(clock.now());
  long long closed = 0;
  for (const auto& o : con.query(std::string("SELECT o.id, o.evidence, o.created_at, CAST(o.opened_by AS INTEGER) AS opened_by FROM obligations o "
                                             "WHERE o.state IN ('requested', 'promised') AND ") +
                                 HAS_PREFIX + " ORDER BY o.id")) {
    std::string ref;
    // LIKE in the query ignores ASCII case and this comparison does not, so a row can match there
    // and still yield no ref. It is then skipped below.
    for (const auto& e : evidence_list(o.opt_text("evidence")))
      if (e.is_string() && e.get<std::string>().rfind(EVIDENCE_PREFIX, 0) == 0) {
        ref = e.get<std::string>().substr(std::string(EVIDENCE_PREFIX).size());
        break;
      }
    // The first colon splits, so mail:a:b gives source mail and chat a:b. A chat id may hold
    // colons, a source may not.
    const auto colon = ref.find(':');
    if (colon == std::string::npos || colon + 1 >= ref.size()) continue;
    const std::string source = ref.substr(0, colon), chat = ref.substr(colon + 1);
    // The owner's reply counts from the asking message, not from when the row was made.
    std::optional<std::string> since;
    // Asked at 09:00, answered at 10:00, row made at 12:00: counting from 09:00 finds the answer,
    // counting from 12:00 would miss it. created_at is used only when no time is found for the
    // asking message.
    if (auto asked = o.opt_int("opened_by"))
      since = con.scalar_text("SELECT ts FROM messages WHERE id = ?", {*asked});
    if (!since) since = o.opt_text("created_at").value_or("");
    if (!con.scalar_int("SELECT 1 FROM messages WHERE source = ? AND chat_id = ? AND is_from_me = 1 AND ts > ? LIMIT 1",
                        {source, chat, *since}))
      continue;
    closed += con.exec("UPDATE obligations SET state = 'done', updated_at = ? WHERE id = ? AND state IN "
                       "('requested', 'promised')",
                       {now, o.get_int("id")});
  }
  if (closed) con.commit();
  return closed;
}

namespace {

// unsupported: the refs of the unconfirmed obligations an unanswered thread opened.
long long withdraw_unsupported_suggestions(Db& con, const util::Clock& clock, const std::vector<std::string>& unsupported) {
  // Changes made here are not committed; reconcile does that for both repairs.
  if (!con.has_table("agenda_blocks") || !con.has_table("agendas")) return 0;
  const std::string now = util::iso_utc(clock.now());
  if (unsupported.empty()) return 0;
  auto is_unsupported = [&](const std::string& ref) {
    if (std::find(unsupported.begin(), unsupported.end(), ref) != unsupported.end()) return true;
    // The singular spelling names the same row.
    const auto parsed = util::refs::parse(ref);
    return parsed && parsed->kind == "obligation" && parsed->number &&
           std::find(unsupported.begin(), unsupported.end(), "obligations:" + std::to_string(*parsed->number)) !=
               unsupported.end();
  };
  long long changed = 0;
  for (const auto& b : con.query(
           "SELECT b.* FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id WHERE a.status = 'draft' AND "
           "b.kind = 'suggestion' AND b.status = 'planned' AND b.end_at > ? ORDER BY b.id",
           {now})) {
    std::vector<std::string> refs;
    for (const auto& e : evidence_list(b.opt_text("evidence_json")))
      if (e.is_string()) refs.push_back(e.get<std::string>());
    for (const char* k : {"source_ref", "goal_ref"})
      if (auto v = text_of(b, k); !v.empty()) refs.push_back(v);
    // all_of is true for an empty list, so blocks without refs have to be skipped first. One ref
    // to anything else is enough to keep the block.
    if (refs.empty() || !std::all_of(refs.begin(), refs.end(), is_unsupported)) continue;
    const ordered_json changes = ordered_json::array({{{"before", store::row_json(b)}, {"after_kind", "free"}}});
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, ?, ?, ?, ?)",
             {b.get_int("agenda_id"), now, REPAIR_TRIGGER, REPAIR_RATIONALE, changes.dump()});
    // The start and end are not touched, so the slot stays in the agenda as free time. The
    // revision above holds the former values that this overwrites.
    con.exec("UPDATE agenda_blocks SET kind = 'free', title = 'Unassigned', reason = ?, consequence = '', "
             "source_ref = '', goal_ref = '', evidence_json = '[]', satisfies_json = '[]', atom_kind = NULL, "
             "layer = NULL, flexibility = 'flexible', priority = 20, revision = revision + 1 WHERE id = ?",
             {REPAIR_RATIONALE, b.get_int("id")});
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {now, b.get_int("agenda_id")});
    ++changed;
  }
  return changed;
}

}  // namespace

// Touches only rows the user has not confirmed. An open row whose message expects no reply becomes
// dead; otherwise promised goes back to requested, and requested stays as it is.
long long reconcile(Db& con, const util::Clock& clock) {
  if (!con.has_table("obligations")) return 0;
  const std::string now = util::iso_utc(clock.now());
  long long changed = 0;
  // One read of the unconfirmed rows unanswered threads opened serves both repairs:
  // the repairs below change state and add evidence, never the prefix or the
  // confirmation, so the withdrawal's rows are these whatever their state.
  std::vector<std::string> unsupported;
  for (const auto& o : con.query(std::string("SELECT o.id, o.state, o.evidence FROM obligations o WHERE "
                                             "o.user_confirmed = 0 AND ") +
                                 HAS_PREFIX + " ORDER BY o.id")) {
    // Collected before the state test, so suggestions that rest on done or dead rows are withdrawn
    // too.
    unsupported.push_back("obligations:" + std::to_string(o.get_int("id")));
    const auto* state = std::get_if<std::string>(&o["state"]);
    if (!state || (*state != "requested" && *state != "promised")) continue;
    auto evidence = evidence_list(o.opt_text("evidence"));
    std::optional<std::int64_t> message_id;
    for (const auto& e : evidence)
      if (e.is_string())
        if (const auto id = util::refs::id_of(e.get<std::string>(), "messages")) message_id = id;
    bool invalid = false;
    // When the message id or its row is not found, invalid stays false, so a row is never marked
    // dead for lack of a message.
    if (message_id)
      if (const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {*message_id}))
        invalid = !expects_reply(con, *msg);
    const std::string target = invalid ? "dead" : "requested";
    // Keeps repeated runs quiet: a row already in its target state gets no second repair note.
    if (*state == target) continue;
    evidence.push_back(invalid ? REPAIR_NOT_CORRESPONDENCE : REPAIR_REQUEST_NOT_PROMISE);
    con.exec("UPDATE obligations SET state = ?, evidence = ?, updated_at = ? WHERE id = ?",
             {target, evidence.dump(), now, o.get_int("id")});
    ++changed;
  }
  const long long blocks = withdraw_unsupported_suggestions(con, clock, unsupported);
  // Withdrawn blocks need the commit even when no obligation changed, though the returned count
  // covers obligations only.
  if (changed || blocks) con.commit();
  return changed;
}

long long sweep(Db& con, const ordered_json& cfg, const util::Clock& clock, const Ask& ask,
                const OpenObligation& open) {
  // Settings are read before the timezone, so a disabled pass does not need one. A missing
  // timezone throws before anything is changed.
  const Settings st = settings(cfg);
  if (!st.enabled) return 0;
  const std::string zone = zone_of(cfg);
  // Both must run before the search. If the owner answered an old request and a new message has
  // come since, close_answered ends the old row first. Otherwise _open_row would find it, and the
  // new message would be recorded as waiting without being judged.
  reconcile(con, clock);
  close_answered(con, clock);
  const std::string floor = config::processing_floor::cutoff(cfg, clock);
  const std::string now = util::iso_utc(clock.now());
  long long opened = 0;
  for (const auto& msg :
       waiting_threads(con, clock, st.grace_hours, st.horizon_days, st.max_threads_per_pass, floor)) {
    const std::string ref = _evidence_ref(msg);
    const std::int64_t id = msg.get_int("id");
    // The stored false verdict keeps this message out of later passes, and no model call is spent
    // on it.
    if (!expects_reply(con, msg)) {
      remember(con, ref, id, false, now);
      continue;
    }
    if (_open_row(con, ref)) {
      remember(con, ref, id, true, now);
      continue;
    }
    ordered_json verdict;
    try {
      verdict = ask(SYSTEM(), conversation_text(con, msg, zone), REPLY_SCHEMA());
    } catch (const llm::allowance_order::BackgroundDeferred&) {
      // A deferral ends the whole loop, not just this thread. The threads not reached have no
      // verdict stored, so a later pass can pick them up.
      break;
    } catch (const std::exception&) {
      continue;   // no verdict: judged again next pass
    }
    // A reply that is no object stores nothing, so the thread can be asked about again. An object
    // whose waiting is missing, or is the text "true", counts as false, and that is stored.
    if (!verdict.is_object()) continue;
    const bool waiting = verdict.contains("waiting") && verdict["waiting"].is_boolean() && verdict["waiting"].get<bool>();
    std::string what;
    if (verdict.contains("what") && verdict["what"].is_string())
      what = first_chars(util::trim(verdict["what"].get<std::string>(), util::kLineBlanks), MAX_WHAT_CHARS);
    // Waiting without a usable what is stored as not waiting, because no obligation is opened for
    // it.
    remember(con, ref, id, waiting && !what.empty(), now);
    if (!waiting || what.empty()) continue;
    std::string creditor = util::trim(text_of(msg, "sender_alias"), util::kLineBlanks);
    if (creditor.empty()) creditor = util::trim(text_of(msg, "sender_name"), util::kLineBlanks);
    if (creditor.empty()) creditor = "someone";
    // _open_row, close_answered and reconcile look for this ref in the evidence of the stored row,
    // so it must be passed on unchanged.
    Opening row{creditor, what, text_of(msg, "source"), id,
                {ref, "message:" + std::to_string(id)}};
    open(con, clock, row);
    ++opened;
  }
  if (opened) {
    store::kv_set(con, "unanswered.cursor", now);
    con.commit();
  }
  return opened;
}

}  // namespace kavio::threads::unanswered
