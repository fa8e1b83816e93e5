/*
 * Takes reviewed recordings sent by a paired phone and stores or deletes them by revision.
 * _receive_conversation validates the message, records its digest in the inbox, commits, and then
 * hands the plaintext to the ingress coordinator, which calls back process_pending_batch. That
 * callback checks the batch against the inbox row, lets apply change the recording, and marks the
 * row done with its result. The inbox row is the shared state that makes resends harmless: a
 * finished one is answered from its stored result, a pending one is run again.
 */
#include "companion/conversations.hpp"

#include <cctype>

#include "accounts/source_permissions.hpp"
#include "actions/ledger.hpp"
#include "companion/service.hpp"
#include "connectors/ingress/sense_files.hpp"
#include "context/heartbeats.hpp"
#include "deliver/companion_queue.hpp"
#include "mcp/ingress.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::companion::conversations {

namespace queue = deliver::companion_queue;

namespace sf = connectors::sense_files;

namespace {

// Validation failures share this one text, so the error does not reveal which field was wrong or
// quote its content.
constexpr const char* INVALID = "Invalid phone source";
constexpr const char* REVISION_CONFLICT = "Recording revision conflict";
// Serves both as the source name in the permissions table and as the heartbeat name.
constexpr const char* SWITCH = "phone_conversation";

// Accepts just the 36-character form with hyphens at 8, 13, 18 and 23 and lower-case hex
// elsewhere. Upper case is refused because the id is part of a row's key, and two spellings would
// make two recordings of one.
bool canonical_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Accepts two or three letters followed by at most four groups of two to eight letters or digits,
// each after a hyphen. For "en-GB" the first loop stops at 2, and the group runs from 3 to 5, so
// its length is 2 and it passes. "en-" fails because its group is empty.
bool valid_locale(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  if (i < 2 || i > 3) return false;
  int groups = 0;
  while (i < s.size()) {
    if (s[i] != '-' || ++groups > 4) return false;
    std::size_t j = ++i;
    while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
    if (j - i < 2 || j - i > 8) return false;
    i = j;
  }
  return true;
}

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. An
// accented letter stored in two bytes counts as one, so the transcript limit does not depend on
// the language.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::optional<util::Instant> utc_instant(const Json& v) {
  // Ten characters is the length of a bare date such as 2026-07-08, which has no time of day and
  // is refused.
  if (!v.is_string() || v.get_ref<const std::string&>().size() <= 10) return std::nullopt;
  const auto r = sf::read_iso(v.get_ref<const std::string&>());
  // The time must state its zone and that zone must be UTC; an offset such as +01:00 is refused,
  // not converted.
  if (r.state != sf::IsoState::Aware || r.offset_minutes != 0) return std::nullopt;
  return r.utc;
}

// A missing or wrongly typed field becomes empty text, which the caller's own check on op,
// recording id or locale then rejects.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Closes an inbox row and queues the phone's acknowledgement in the caller's transaction, so the
// stored result and the reply become durable together. The caller must commit.
void acknowledge(store::Db& con, const util::Clock& clock, const std::string& pair_id, const std::string& wire,
                 const Json& result) {
  const std::string now = util::iso_utc(clock.now());
  con.exec("UPDATE companion_inbox SET state = 'done', result_json = ?, updated_at = ? WHERE id = ?",
           {util::compact_json(result), now, wire});
  con.exec("UPDATE companion_pairs SET last_seen_at = ?, last_error = NULL WHERE id = ?", {now, pair_id});
  context::heartbeats::success(con, clock, "companion");
  Json payload = {{"request_id", wire}, {"state", "done"}};
  // Copies just these fields when present. The error code stays in the stored result and is not
  // sent in the acknowledgement.
  for (const char* k : {"recording_id", "revision", "op", "ok", "source_state"})
    if (result.contains(k)) payload[k] = result[k];
  queue::Enqueue ack;
  ack.kind = "ack";
  ack.payload = payload;
  // The key depends on the wire id alone, so acknowledging the same message again reuses the key.
  ack.dedupe_key = "ack:" + wire;
  ack.commit = false;
  queue::enqueue(con, clock, ack);
}

// Adds the identity of the message and operation to a bare outcome, so accepted and denied results
// have the same shape.
Json finished(Json result, const std::string& wire, const Operation& op) {
  result["id"] = wire;
  result["state"] = "done";
  result["recording_id"] = op.recording_id;
  result["revision"] = op.revision;
  result["op"] = op.op;
  return result;
}

// Everything built on a deleted recording, in the caller's transaction.
void withdraw(store::Db& con, const util::Clock& clock, std::int64_t row_id, const std::string& pair_id,
              const std::string& recording_id) {
  const std::string now = util::iso_utc(clock.now());
  // Derived items may cite the recording's row or its graph node, so both references are gathered
  // before proposals are rejected.
  std::vector<std::string> refs = {"phone_conversations:" + std::to_string(row_id)};
  const auto node = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'source' AND node_key = ?",
                                   {"phone_conversation:" + pair_id + ":" + recording_id});
  if (node) refs.push_back("graph_node:" + std::to_string(*node));
  // Comes before the early return because proposals can cite the row even when no graph node was
  // ever made.
  actions::ledger::reject_withdrawn_source(con, clock, refs, false);
  if (!node) return;
  con.exec("UPDATE graph_nodes SET status = 'expired', updated_at = ? WHERE id = ?", {now, *node});
  // Marks waiting changes of this node as considered, so that later work does not pick up a source
  // that is gone.
  con.exec("UPDATE graph_changes SET considered_at = ?, outcome = 'skipped' WHERE node_id = ?", {now, *node});
  // Cases already done or cancelled keep their state and time; clearing the wakeup stops the
  // others from being scheduled again.
  con.exec("UPDATE responsibilities SET state = 'cancelled', next_wakeup = NULL, updated_at = ? "
           "WHERE source_node_id = ? AND state NOT IN ('done', 'cancelled')",
           {now, *node});
  // Just undecided drafts are superseded; a draft with another disposition keeps the decision it
  // has.
  con.exec("UPDATE prepared_drafts SET disposition = 'superseded', decided_at = ? "
           "WHERE source_node_id = ? AND disposition = 'draft'",
           {now, *node});
  con.exec("DELETE FROM thread_care WHERE node_id = ?", {*node});
}

}  // namespace

// Turns untrusted JSON into an Operation or throws. Nothing is written here, and both receipt and
// the later batch run call it, so a change to these rules also affects batches that are already
// waiting.
Operation validate(const Json& p, const util::Clock& clock) {
  if (!p.is_object() || p.value("kind", Json()) != "conversation_source" || p.value("capture", Json()) != "in_person")
    throw ServiceError(INVALID);
  Operation op;
  op.op = text_of(p.value("op", Json()));
  if (op.op != "keep" && op.op != "delete") throw ServiceError(INVALID);
  op.recording_id = text_of(p.value("recording_id", Json()));
  if (!canonical_uuid(op.recording_id)) throw ServiceError(INVALID);
  const Json rev = p.value("revision", Json());
  // Revisions run from 1 to 1000000 and must be JSON integers, so 2.0 and "2" are refused.
  if (!rev.is_number_integer() || rev.get<long long>() < 1 || rev.get<long long>() > 1000000) throw ServiceError(INVALID);
  op.revision = rev.get<long long>();
  op.locale = text_of(p.value("locale", Json()));
  if (!valid_locale(op.locale)) throw ServiceError(INVALID);
  const auto started = utc_instant(p.value("started_at", Json()));
  const auto reviewed = utc_instant(p.value("reviewed_at", Json()));
  // The recording must start no later than its review, and the review may lie up to five minutes
  // ahead of the local clock. At 12:00 a review time of 12:05 passes and 12:06 fails, which
  // tolerates a phone whose clock runs a little fast.
  if (!started || !reviewed || *started > *reviewed || *reviewed > clock.now() + std::chrono::minutes(5))
    throw ServiceError(INVALID);
  op.started_at = sf::utc_text(*started);
  op.reviewed_at = sf::utc_text(*reviewed);
  const Json transcript = p.value("transcript", Json());
  // A keep needs a transcript that is not blank and has at most 16000 code points. A delete must
  // carry none: missing, null and empty text pass, and other values are refused.
  if (op.op == "keep") {
    if (!transcript.is_string() || util::trim(transcript.get<std::string>()).empty() ||
        chars(transcript.get<std::string>()) > MAX_TRANSCRIPT)
      throw ServiceError(INVALID);
    op.transcript = transcript.get<std::string>();
  } else if (!transcript.is_null() && transcript != "") {
    throw ServiceError(INVALID);
  }
  // Missing consent counts as false; a value that is not a boolean is an error and not a no.
  const Json consent = p.value("source_consent", Json(false));
  if (!consent.is_boolean()) throw ServiceError(INVALID);
  op.source_consent = consent.get<bool>();
  return op;
}

std::string digest(const Json& plaintext) {
  try {
    return util::sha256_hex(util::json_text(plaintext, util::JsonForm::Canonical, util::NonAscii::Keep));
  } catch (const std::exception&) {
    throw ServiceError(INVALID);
  }
}

// A deletion is let through even when the source is switched off. For a keep, an existing
// permission row decides and the message's own consent is ignored; consent counts just while no
// row exists.
bool allowed(store::Db& con, const Operation& op) {
  if (op.op == "delete") return true;
  if (auto row = accounts::read(con, SWITCH)) return row->collect;
  return op.source_consent;
}

// Compares the incoming revision with the stored one before writing: equal is a repeat or a
// conflict, lower is outdated, higher or unknown is applied. The caller owns the transaction.
Json apply(store::Db& con, const util::Clock& clock, const std::string& pair_id, const Operation& op,
           const std::string& sha) {
  if (!allowed(con, op)) return Json{{"ok", false}, {"source_state", "denied"}, {"error", "source_off"}};
  const auto stored = con.query_one("SELECT id, revision, source_sha256, state FROM phone_conversations "
                                    "WHERE pair_id = ? AND recording_id = ?",
                                    {pair_id, op.recording_id});
  // A repeat with the same digest returns the stored state and writes nothing. The same revision
  // with different content is a conflict, since one revision number must stand for one content.
  if (stored && stored->get_int("revision") == op.revision) {
    if (!util::constant_time_equal(stored->get_text("source_sha256"), sha)) throw ServiceError(REVISION_CONFLICT);
    return Json{{"ok", true}, {"source_state", stored->get_text("state")}};
  }
  // With revision 3 stored, a late revision 2 is answered as superseded, so an old keep cannot
  // bring back a recording deleted since.
  if (stored && stored->get_int("revision") > op.revision)
    return Json{{"ok", false}, {"source_state", "superseded"}, {"error", "old_revision"}};
  // The first keep got past the permission check through its own consent, and that consent becomes
  // a lasting permission row. From then on the row decides, so switching it off there overrides
  // consent in later messages.
  if (op.op == "keep" && !accounts::read(con, SWITCH))
    con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES (?, 1, 1, 0)", {SWITCH});
  const std::string state = op.op == "keep" ? "kept" : "deleted";
  const std::string now = util::iso_utc(clock.now());
  // The row is keyed by pair and recording, and an update keeps its id, so references to it stay
  // valid. A delete stores an empty transcript but keeps the revision. Deleting an unknown
  // recording inserts such a row too, which blocks an older keep that arrives later.
  con.exec(
      "INSERT INTO phone_conversations (pair_id, recording_id, revision, source_sha256, state, transcript, started_at, "
      "reviewed_at, locale, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (pair_id, recording_id) DO UPDATE SET revision = excluded.revision, "
      "source_sha256 = excluded.source_sha256, state = excluded.state, transcript = excluded.transcript, "
      "started_at = excluded.started_at, reviewed_at = excluded.reviewed_at, locale = excluded.locale, "
      "updated_at = excluded.updated_at",
      {pair_id, op.recording_id, op.revision, sha, state, op.op == "keep" ? op.transcript : std::string(),
       op.started_at, op.reviewed_at, op.locale, now});
  context::heartbeats::success(con, clock, SWITCH);
  if (op.op == "delete") {
    // Read back by key because the statement above may have updated an existing row, for which the
    // last inserted id would be wrong.
    const auto row_id = *con.scalar_int("SELECT id FROM phone_conversations WHERE pair_id = ? AND recording_id = ?",
                                        {pair_id, op.recording_id});
    withdraw(con, clock, row_id, pair_id, op.recording_id);
  }
  return Json{{"ok", true}, {"source_state", state}};
}

// Runs a batch that may have waited since receipt, so it validates the content again and compares
// it with the inbox row. Pair and digest must both match, or the batch is refused before the
// recording is touched.
Json process_pending_batch(store::Db& con, const Json&, const util::Clock& clock, const Json& batch) {
  if (!batch.is_object() || !batch.value("pair_id", Json()).is_string() || !batch.value("wire_id", Json()).is_string())
    throw ServiceError("Invalid phone source identity");
  const std::string pair = batch["pair_id"].get<std::string>(), wire = batch["wire_id"].get<std::string>();
  const Json source = batch.value("source", Json());
  const Operation op = validate(source, clock);
  const std::string sha = digest(source);
  const auto row = con.query_one("SELECT pair_id, payload_sha256 FROM companion_inbox WHERE id = ?", {wire});
  if (!row || row->get_text("pair_id") != pair ||
      !util::constant_time_equal(row->opt_text("payload_sha256").value_or(""), sha))
    throw ServiceError("Phone source identity conflict");
  if (con.scalar_text("SELECT state FROM companion_pairs WHERE id = ?", {pair}).value_or("") != "paired") {
    // Revoked since it was buffered: completed as refused, so no retry fails for ever.
    const Json result =
        finished(Json{{"ok", false}, {"source_state", "denied"}, {"error", "not_paired"}}, wire, op);
    // Written directly and not through acknowledge, so no reply is queued for a phone that is no
    // longer paired and its last-seen time stays as it was.
    con.exec("UPDATE companion_inbox SET state = 'done', result_json = ?, updated_at = ? WHERE id = ?",
             {util::compact_json(result), util::iso_utc(clock.now()), wire});
    return result;
  }
  const Json result = finished(apply(con, clock, pair, op, sha), wire, op);
  acknowledge(con, clock, pair, wire, result);
  return result;
}

Json _receive_conversation(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& pair_id,
                           const std::string& envelope_id, const Json& plaintext) {
  const Operation op = validate(plaintext, clock);
  const std::string sha = digest(plaintext);
  // The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise hash
  // alike. The id is the same for a resend, so a retry meets the batch already registered.
  const std::string batch_id = util::sha256_hex(pair_id + std::string(1, '\0') + envelope_id);
  if (auto row = con.query_one("SELECT pair_id, payload_sha256, state, result_json FROM companion_inbox WHERE id = ?",
                               {envelope_id})) {
    // An envelope id belongs to one pair and one content. Reusing it for something else is an
    // error, not an update.
    if (row->get_text("pair_id") != pair_id || !row->opt_text("payload_sha256") ||
        !util::constant_time_equal(*row->opt_text("payload_sha256"), sha))
      throw ServiceError("Message identity conflict");
    // The work was done earlier and the phone may have missed the reply, so the stored result is
    // returned and acknowledged again without another call to apply.
    if (row->get_text("state") == "done") {
      Json result = Json::parse(row->opt_text("result_json").value_or("{}"), nullptr, false);
      // A stored result that cannot be read as an object is replaced by an empty one; the
      // acknowledgement then holds just the request id and state.
      if (!result.is_object()) result = Json::object();
      acknowledge(con, clock, pair_id, envelope_id, result);
      con.commit();
      return result;
    }
  }
  // The same conflict test as in apply, made here so that a clashing message is refused before it
  // gets an inbox row.
  if (auto stored = con.query_one("SELECT revision, source_sha256 FROM phone_conversations WHERE pair_id = ? AND "
                                  "recording_id = ?",
                                  {pair_id, op.recording_id});
      stored && stored->get_int("revision") == op.revision &&
      !util::constant_time_equal(stored->get_text("source_sha256"), sha))
    throw ServiceError(REVISION_CONFLICT);
  const std::string now = util::iso_utc(clock.now());
  // Just the digest and batch id go into the inbox payload, which keeps the transcript out of that
  // table.
  const Json digest_record = {{"kind", "conversation_source"}, {"payload_sha256", sha}, {"batch_id", batch_id}};
  con.exec(
      "INSERT INTO companion_inbox (id, pair_id, kind, payload_json, state, created_at, updated_at, payload_sha256) "
      "VALUES (?, ?, 'conversation_source', ?, 'pending', ?, ?, ?) ON CONFLICT (id) DO UPDATE SET state = 'pending', "
      "payload_json = excluded.payload_json, payload_sha256 = excluded.payload_sha256, updated_at = excluded.updated_at",
      {envelope_id, pair_id, util::compact_json(digest_record), now, now, sha});
  // A refusal is settled here, before the plaintext is handed to the coordinator.
  if (!allowed(con, op)) {
    const Json result = finished(Json{{"ok", false}, {"source_state", "denied"}, {"error", "source_off"}}, envelope_id, op);
    acknowledge(con, clock, pair_id, envelope_id, result);
    con.commit();
    return result;
  }
  // The inbox row must be durable before the batch runs, since process_pending_batch looks it up,
  // and it must outlast the rollback below.
  con.commit();
  try {
    mcp::ingress::register_batch(con, cfg, clock, INGRESS_KIND, batch_id,
                                 Json{{"pair_id", pair_id}, {"wire_id", envelope_id}, {"source", plaintext}});
    return mcp::ingress::process(con, cfg, clock, INGRESS_KIND, batch_id, [&cfg, &clock](store::Db& c, const Json& b) {
      return process_pending_batch(c, cfg, clock, b);
    });
  } catch (const std::exception&) {
    // Undoes unfinished work of the batch, while the inbox row committed earlier stays pending so
    // the phone can send again. Errors of every standard type leave here as IngressUnavailable,
    // including a ServiceError from the batch.
    if (con.in_transaction()) con.rollback();
    throw IngressUnavailable();
  }
}

// The empty configuration is enough because process_pending_batch does not read it; the clock is
// the system's.
std::function<Json(store::Db& con, const Json& batch)> drain_apply() {
  return [](store::Db& c, const Json& b) { return process_pending_batch(c, Json::object(), util::SystemClock(), b); };
}

}  // namespace kavio::companion::conversations
