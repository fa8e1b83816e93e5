/*
 * Takes a suggested block out of a day's agenda, keeps a dated row of the removal, and lets notes
 * be attached to that row or withdrawn from it. A caller first gets a block's token, then hands it
 * to remove(), which recomputes it inside the transaction and refuses if the block has moved on.
 * The resulting removal id is what explain() and notes() work on, and receipt() turns the row and
 * its live notes into the answer those writes return. Excluded sets and the feedback list are read
 * back from the same two tables, plan_removals and plan_removal_notes.
 */
#include "agenda/plan_removals.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "agenda/store.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::agenda::plan_removals {

using Json = nlohmann::ordered_json;

namespace {

// Counts UTF-8 code points, not bytes, by skipping continuation bytes (10xxxxxx). An "é" stored as
// C3 A9 counts once, so accented text gets the same allowance as plain ASCII.
std::size_t removal_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<store::Row> removal_row(store::Db& con, std::int64_t id) {
  return con.query_one("SELECT * FROM plan_removals WHERE id = ?", {id});
}

}  // namespace

bool eligible(const Json& block) { return eligible(util::text_of(block, "kind"), util::text_of(block, "status")); }

// Both conditions must hold, so a block already 'skipped' is no longer eligible, whatever its
// kind. The JSON overload passes empty text for a field that is not text, which matches nothing
// here.
bool eligible(std::string_view kind, std::string_view status) {
  return (kind == "guess" || kind == "baseline" || kind == "suggestion") && (status == "active" || status == "planned");
}

// The digest of the readable text of the nine fields as one array, written
// from the block's own values (a token per block, thousands per read).
std::string token(const Json& block) {
  // The spacing and the order are part of the token: a change to the ", " separator or to
  // TOKEN_FIELDS changes every token, and callers holding older ones are refused. A block with
  // only the title "Walk" gives [null, null, null, null, "Walk", null, null, null, null].
  std::string text = "[";
  bool first = true;
  for (const char* k : TOKEN_FIELDS) {
    if (!first) text += ", ";
    first = false;
    // A value that is not an object is treated as having no fields, so it yields nine nulls
    // instead of an error.
    const auto it = block.is_object() ? block.find(k) : block.end();
    if (it == block.end()) text += "null";
    else util::append_json_text(text, *it);
  }
  text += "]";
  return token_of_text(text);
}

std::string token_of_text(std::string_view fields_text) { return util::sha256_hex(fields_text); }

void token_of_text(std::string_view fields_text, char* out) { util::sha256_hex_to(fields_text, out); }

// Collects what was removed on one local date. Empty references and kinds are left out, so a
// removal without an atom kind never excludes blocks that have none either.
Excluded excluded(store::Db& con, const std::string& local_date) {
  Excluded out;
  for (const auto& r : con.query("SELECT source_ref, atom_kind FROM plan_removals WHERE local_date = ?", {local_date})) {
    const auto s = r.opt_text("source_ref").value_or(""), a = r.opt_text("atom_kind").value_or("");
    if (!s.empty()) out.source_refs.insert(s);
    if (!a.empty()) out.atom_kinds.insert(a);
  }
  return out;
}

// Without a connection the notes cannot be consulted: `preference` stays false and `explained`
// rests on the row's own explanation column alone.
Json receipt(const store::Row& row, const util::Clock& clock, store::Db* con) {
  const std::int64_t id = row.get_int("id");
  bool active = false, preference = false;
  if (con) {
    // Only notes not yet withdrawn count, so withdrawing the last one can make the removal
    // unexplained again and bring back whatever is left of its window.
    active = con->scalar_int("SELECT 1 FROM plan_removal_notes WHERE removal_id = ? AND withdrawn_at IS NULL LIMIT 1", {id})
                 .has_value();
    preference = con->scalar_int("SELECT 1 FROM plan_removal_notes WHERE removal_id = ? AND withdrawn_at IS NULL "
                                 "AND kind = 'preference' LIMIT 1",
                                 {id})
                     .has_value();
  }
  const bool explained = active || !row.is_null("explanation");
  std::int64_t seconds = 0;
  // Seconds left to give a reason, forced to 0 once explained. With a 30 second window, 10 seconds
  // after the removal gives 20; after 40 seconds the difference is -10 and is raised to 0. An
  // unreadable feedback_until also leaves 0.
  if (!explained) {
    if (auto until = util::read_iso_instant(row.get_text("feedback_until"))) {
      seconds = std::chrono::duration_cast<std::chrono::seconds>(*until - clock.now()).count();
      seconds = std::max<std::int64_t>(0, seconds);
    }
  }
  Json r = Json::object();
  r["removal_id"] = id;
  r["block_id"] = row.get_int("block_id");
  r["title"] = row.get_text("title");
  r["local_date"] = row.get_text("local_date");
  r["feedback_seconds"] = seconds;
  r["explained"] = explained;
  r["preference"] = preference;
  return r;
}

// Marks the block skipped, fills its time with a free block, and records both the removal and an
// agenda revision, all in one transaction. Any Refused thrown before the commit leaves none of
// these behind.
Json remove(store::Db& con, const util::Clock& clock, std::int64_t block_id, const std::string& expected) {
  // The write lock is taken before the first read, so no other writer can change the block between
  // the token check and the updates.
  store::ImmediateTx tx(con);
  // The agenda's date and status are aliased so that they don't collide with the block's own
  // columns; `status` in the row remains the block's status, which the token needs.
  auto b = con.query_one("SELECT b.*, a.local_date AS agenda_date, a.status AS agenda_status FROM agenda_blocks b "
                         "JOIN agendas a ON a.id = b.agenda_id WHERE b.id = ?",
                         {block_id});
  auto prior = con.query_one("SELECT * FROM plan_removals WHERE block_id = ? ORDER BY id DESC LIMIT 1", {block_id});
  // A repeated request is answered with the first removal's receipt. This has to come before the
  // eligibility and token checks, because the removal itself made the block 'skipped' and raised
  // its revision, so the original token could no longer match.
  if (b && prior && prior->get_int("agenda_id") == b->get_int("agenda_id") && b->get_text("status") == "skipped") {
    tx.rollback();
    return receipt(*prior, clock, &con);
  }
  if (!b) throw Refused(STALE);
  Json block = store::row_json(*b);
  const util::Instant now = clock.now();
  // A block that is under way can still be removed; one whose end equals the current instant, or
  // whose end cannot be read, is refused.
  const auto end = util::read_iso_instant(b->get_text("end_at"));
  const std::string agenda_status = b->get_text("agenda_status");
  if (!eligible(block) || token(block) != expected || (agenda_status != "draft" && agenda_status != "accepted") ||
      !end || *end <= now)
    throw Refused(STALE);
  const std::string kind = b->get_text("kind");
  const std::string now_text = util::iso_utc(now);
  // A guess is recorded as a suggestion with an empty atom kind, so excluded() later holds back
  // its source reference but not its whole kind. A baseline keeps its atom kind and excludes both.
  con.exec("INSERT INTO plan_removals(block_id, agenda_id, local_date, kind, source_ref, atom_kind, title, created_at, "
           "feedback_until) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {block_id, b->get_int("agenda_id"), b->get_text("agenda_date"), kind == "guess" ? "suggestion" : kind,
            b->get_text("source_ref"), kind == "guess" ? "" : b->opt_text("atom_kind").value_or(""), b->get_text("title"),
            now_text, util::iso_utc(now + std::chrono::seconds(WINDOW_SECONDS))});
  // Must be read before insert_block() and the revision insert below, which would replace the last
  // row id.
  const std::int64_t removal_id = con.last_insert_rowid();
  const std::int64_t agenda_id = b->get_int("agenda_id");
  // Raising the revision changes the token, so tokens taken before this point stop matching.
  con.exec("UPDATE agenda_blocks SET status = 'skipped', revision = revision + 1 WHERE id = ?", {block_id});
  // The free block takes over the exact start and end of the removed one, so the day keeps no hole
  // where it stood.
  Block free;
  free.start = b->get_text("start_at");
  free.end = b->get_text("end_at");
  free.title = FREE_TITLE;
  free.kind = "free";
  free.flexibility = "flexible";
  free.priority = 20;
  free.reason = FREE_REASON;
  free.consequence = FREE_CONSEQUENCE;
  insert_block(con, agenda_id, free);
  con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {now_text, agenda_id});
  con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) "
           "VALUES (?, ?, 'owner_remove_suggestion', ?, ?)",
           {agenda_id, now_text, REMOVED_RATIONALE, Json{{"removed_block_id", block_id}}.dump()});
  tx.commit();
  return receipt(*removal_row(con, removal_id), clock, &con);
}

// Records a removal for a block passed in as JSON without touching the agenda. It opens no
// transaction and doesn't commit; that is left to the caller. An ineligible block writes nothing
// and returns nullopt.
std::optional<std::int64_t> record_calendar_deletion(store::Db& con, const util::Clock& clock, const Json& block,
                                                     const std::string& local_date) {
  if (!eligible(block)) return std::nullopt;
  const std::string now = util::iso_utc(clock.now());
  // The window ends at the moment it starts, so receipt() reports 0 seconds and no explanation is
  // asked for. The kind is stored as given: a guess stays 'guess' here.
  con.exec("INSERT INTO plan_removals(block_id, agenda_id, local_date, kind, source_ref, atom_kind, title, created_at, "
           "feedback_until) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {block.value("id", std::int64_t{0}), block.value("agenda_id", std::int64_t{0}), local_date,
            util::text_of(block, "kind"), util::text_of(block, "source_ref"), util::text_of(block, "atom_kind"),
            util::text_of(block, "title"), now, now});
  return con.last_insert_rowid();
}

Json explain(store::Db& con, const util::Clock& clock, std::int64_t removal_id, const Json& text, const std::string& kind) {
  if (kind != "occurrence" && kind != "preference") throw Refused("A note is about this occurrence or a standing preference.");
  static const char* TEXT_RULE = "Write a short explanation, up to 1,000 characters.";
  if (!text.is_string()) throw Refused(TEXT_RULE);
  const std::string raw = text.get<std::string>();
  // The length is measured before trimming, so 999 letters with a space on each side count as 1001
  // and are refused.
  if (removal_chars(raw) > 1000 || util::trim(raw, " \t\r\n").empty()) throw Refused(TEXT_RULE);
  // Scrubbing comes before the comparison below because stored notes hold scrubbed text; comparing
  // the raw words could miss a repeat.
  const std::string words = privacy::scrub(con, util::trim(raw, " \t\r\n"), false);
  store::ImmediateTx tx(con);
  auto row = removal_row(con, removal_id);
  if (!row) throw Refused("That removal was not found.");
  auto last = con.query_one("SELECT kind, text FROM plan_removal_notes WHERE removal_id = ? AND withdrawn_at IS NULL "
                            "ORDER BY id DESC LIMIT 1",
                            {removal_id});
  // Only the latest live note is compared. Sending the same words twice stores one row, while a
  // different kind, or the sequence A, B, A, adds a row each time.
  if (!last || last->get_text("kind") != kind || last->get_text("text") != words)
    con.exec("INSERT INTO plan_removal_notes(removal_id, created_at, kind, text) VALUES (?, ?, ?, ?)",
             {removal_id, util::iso_utc(clock.now()), kind, words});
  tx.commit();
  return receipt(*row, clock, &con);
}

Json withdraw(store::Db& con, const util::Clock& clock, std::int64_t note_id) {
  store::ImmediateTx tx(con);
  auto note = con.query_one("SELECT removal_id FROM plan_removal_notes WHERE id = ?", {note_id});
  if (!note) throw Refused("That note was not found.");
  // The IS NULL condition keeps the first withdrawal time; withdrawing again succeeds but changes
  // nothing.
  con.exec("UPDATE plan_removal_notes SET withdrawn_at = ? WHERE id = ? AND withdrawn_at IS NULL",
           {util::iso_utc(clock.now()), note_id});
  tx.commit();
  return receipt(*removal_row(con, note->get_int("removal_id")), clock, &con);
}

// Oldest first, with withdrawn notes included, so a reader must look at `withdrawn_at` to tell
// which still stand.
Json notes(store::Db& con, std::int64_t removal_id) {
  Json out = Json::array();
  for (const auto& r : con.query("SELECT id, removal_id, created_at, kind, text, withdrawn_at FROM plan_removal_notes "
                                 "WHERE removal_id = ? ORDER BY id",
                                 {removal_id}))
    out.push_back(store::row_json(r));
  return out;
}

Json recent(store::Db& con, const util::Clock& clock, int days, int limit) {
  Json out = Json::array();
  // The cutoff is compared as text, which works because created_at is written by the same
  // iso_utc(). From 2026-03-10 09:00 UTC, 14 days reach back to 2026-02-24 09:00 UTC.
  const std::string since = util::iso_utc(clock.now() - std::chrono::hours(24) * days);
  for (const auto& r : con.query("SELECT * FROM plan_removals WHERE created_at >= ? ORDER BY created_at DESC, id DESC LIMIT ?",
                                 {since, limit})) {
    Json j = receipt(r, clock, &con);
    j["kind"] = r.get_text("kind");
    j["source_ref"] = r.get_text("source_ref");
    j["atom_kind"] = r.get_text("atom_kind");
    j["created_at"] = r.get_text("created_at");
    j["notes"] = notes(con, r.get_int("id"));
    out.push_back(std::move(j));
  }
  return out;
}

// Lists standing preferences before single occurrences, with separate limits, so at most 20
// entries and neither kind can crowd out the other. For each removal and kind only the newest live
// note is used; a removal with both kinds appears twice. `id` is the removal's, not the note's.
Json feedback(store::Db& con) {
  Json out = Json::array();
  for (const auto& [kind, limit] : std::vector<std::pair<std::string, int>>{{"preference", 12}, {"occurrence", 8}}) {
    for (const auto& r : con.query(
             "SELECT r.id, r.title, r.source_ref, r.local_date, n.text, n.kind FROM plan_removal_notes n "
             "JOIN plan_removals r ON r.id = n.removal_id WHERE n.kind = ? AND n.withdrawn_at IS NULL "
             "AND n.id = (SELECT MAX(m.id) FROM plan_removal_notes m WHERE m.removal_id = n.removal_id "
             "AND m.kind = n.kind AND m.withdrawn_at IS NULL) ORDER BY n.id DESC LIMIT ?",
             {kind, limit})) {
      Json j = Json::object();
      j["id"] = r.get_int("id");
      j["title"] = r.get_text("title");
      j["source_ref"] = r.get_text("source_ref");
      j["local_date"] = r.get_text("local_date");
      j["explanation"] = r.get_text("text");
      j["kind"] = r.get_text("kind");
      out.push_back(std::move(j));
    }
  }
  return out;
}

}  // namespace kavio::agenda::plan_removals
