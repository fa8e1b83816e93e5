/*
 * Completes stored mail rows that lack a subject by reading the message again from its mailbox and
 * proving it is the same one. pending picks the rows, coordinates turns a row's record id into
 * folder, UID and validity, a native call reads the message, and apply verifies and writes the
 * result in one transaction. The row's fingerprint is taken before the read and compared again
 * inside apply, so a row that changed meanwhile is left alone. The message_repair_status table
 * carries reasons, attempts and retry times from one run to the next.
 */
#include "connectors/messages/imap/repair.hpp"

#include <mutex>

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "connectors/messages/imap/login.hpp"
#include "connectors/messages/imap/mime.hpp"
#include "connectors/messages/imap/reader.hpp"
#include "intake/processing_window.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/seams.hpp"
#include "util/text.hpp"

namespace kavio::connectors::messages::imap::repair {

using nlohmann::ordered_json;

namespace {

// The reader's refusals that deny the message's identity rather than its
// availability.
bool repair_identity_refusal(const std::string& text) {
  // Matched by exact wording: if the reader's text changes, a final refusal here turns into one
  // that is retried.
  return text == "Mailbox identity changed" || text == "Known message identity required" ||
         text == "Mailbox identity unavailable" || text == "Mail account identity unavailable";
}

std::mutex& repair_invalidation_mutex() {
  // Created on first use, so it can be locked whatever order the program's static objects are
  // built in.
  static std::mutex m;
  return m;
}
ReplyInvalidation& repair_invalidation_slot() {
  static ReplyInvalidation fn;
  return fn;
}
ReplyInvalidation repair_invalidation() {
  // Copies the callback under the lock and returns it, so the callback itself runs with the lock
  // released.
  std::lock_guard lock(repair_invalidation_mutex());
  return repair_invalidation_slot();
}

bool repair_digits(const std::string& s) {
  // Ten digits always fit std::stoll, so coordinates can convert without an overflow error.
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> repair_split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    // Empty parts are kept: "7:" gives "7" and "". The empty part then fails repair_digits, so a
    // malformed id is not mistaken for a shorter form.
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Whitespace runs collapsed to one blank, trimmed, case folded.
std::string repair_normal(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    // The blank is written only when another character follows, which drops trailing whitespace: "
    // Your \r\n Order " becomes "your order".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return privacy::casefold(out);
}

std::string repair_lf(const std::string& s) {
  std::string out;
  // Only a CR directly before an LF is dropped; a lone CR stays and counts as a difference.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

std::size_t repair_words(const std::string& s) {
  std::size_t n = 0;
  bool in = false;
  for (char c : s) {
    // Only the plain blank separates words, so the text must have gone through repair_normal
    // first.
    const bool blank = c == ' ';
    if (!blank && !in) ++n;
    in = !blank;
  }
  return n;
}

std::size_t repair_chars(const std::string& s) {
  std::size_t n = 0;
  // Counts UTF-8 characters by skipping continuation bytes, so a two-byte letter such as é counts
  // once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The stored text itself, not a copy: none when missing or not text.
const std::string* repair_text_field(const ordered_json& o, const char* key) {
  auto it = o.find(key);
  // The pointer leads into the given object and is valid only while that object lives and the
  // field is unchanged.
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Rows elsewhere that cite the message.
bool repair_has_dependants(store::Db& con, long long id) {
  static const char* tables[] = {"intake_decisions", "intake_reasoning", "promises",      "obligations",  "events",
                                 "memory_items",     "graph_nodes",      "graph_edges",   "prepared_drafts",
                                 "responsibilities", "action_outbox",    "recommendations", "questions"};
  static const std::set<std::string> columns = {"params", "evidence", "provenance", "source_ref", "source_refs",
                                                "evidence_refs"};
  // Both spellings are looked for, either as the whole column value or inside quotes within a
  // longer text. The quotes keep message 12 from matching a citation of "message:123".
  const std::string a = "message:" + std::to_string(id), b = "messages:" + std::to_string(id);
  for (const char* table : tables) {
    if (!con.has_table(table)) continue;
    // Names from the fixed lists above only; every value is bound.
    for (const auto& col : con.query(std::string("SELECT name FROM pragma_table_info('") + table + "')")) {
      const std::string name = col.get_text("name");
      if (!columns.count(name)) continue;
      const std::string sql = std::string("SELECT 1 FROM \"") + table + "\" WHERE \"" + name + "\" = ?1 OR \"" + name +
                              "\" = ?2 OR instr(\"" + name + "\", ?3) > 0 OR instr(\"" + name + "\", ?4) > 0 LIMIT 1";
      if (con.query_one(sql, {a, b, "\"" + a + "\"", "\"" + b + "\""})) return true;
    }
  }
  return false;
}

// Without a line break, find gives npos and the whole body counts as the first line; the rest is
// then empty.
std::string repair_first_line(const std::string& body) { return body.substr(0, body.find('\n')); }
std::string repair_after_first_line(const std::string& body) {
  const auto nl = body.find('\n');
  return nl == std::string::npos ? "" : body.substr(nl + 1);
}

// The exact captured content of a legacy row, never similarity.
std::optional<ordered_json> repair_content_match(const std::string& old_body, const ordered_json& record) {
  // Old bodies begin with the subject line, possibly still in encoded header form, so it is
  // decoded before comparing. The subject is tried first and the text after it only if that fails.
  const std::string subject = repair_normal(decode_header_text(repair_first_line(old_body)));
  // Compared after repair_normal, so entries must be lower case with single blanks. "your order
  // confirmation" has 23 characters and three words and would pass the length tests, yet many
  // different messages share it.
  static const std::set<std::string> generic = {"delivery information", "your order confirmation",
                                                "thank you for your order"};
  const std::string* rs = repair_text_field(record, "subject");
  if (rs && repair_chars(subject) >= 20 && repair_words(subject) >= 3 && !generic.count(subject) &&
      subject == repair_normal(*rs))
    return ordered_json{{"matched", "captured_subject"}, {"hash", fingerprint(subject)}};
  // The first 160 normalised characters must be the start of the new text, and at least 100
  // characters and 16 words are required. A rest of 90 characters therefore never matches. Markup,
  // links and base64 are turned down as evidence.
  const std::string prefix = cut_chars(repair_normal(repair_after_first_line(old_body)), 160);
  const std::string* nb = repair_text_field(record, "body");
  if (nb && repair_chars(prefix) >= 100 && repair_words(prefix) >= 16 && prefix.find('<') == std::string::npos &&
      prefix.find("http") == std::string::npos && prefix.find("base64") == std::string::npos &&
      repair_normal(repair_after_first_line(*nb)).rfind(prefix, 0) == 0)
    return ordered_json{{"matched", "captured_body_prefix"}, {"hash", fingerprint(prefix)}};
  return std::nullopt;
}

std::string repair_floor(const ordered_json& cfg, const util::Clock& clock) {
  // cfg.find is used only on an object; otherwise p stays a default iterator, and the test of
  // absent stops before touching it.
  auto p = cfg.is_object() ? cfg.find("processing") : ordered_json::const_iterator();
  const bool absent = !cfg.is_object() || p == cfg.end() || !p->is_object() || p->empty();
  const std::string cut = absent ? "" : intake::processing_window::cutoff(cfg, clock);
  if (!cut.empty()) return cut;
  // Without a processing section, or with an empty cutoff, only the last 24 hours are considered.
  return util::iso_utc(clock.now() - std::chrono::hours(24));
}

void repair_status(store::Db& con, const util::Clock& clock, long long id, const std::string& reason,
                   const std::optional<std::string>& retry_at) {
  // The first write sets attempts to 1 and each later one adds 1, whatever the reason. A null
  // retry_at is final: pending picks rows with no status or with a retry time that has come.
  con.exec(
      "INSERT INTO message_repair_status (message_id, checked_at, retry_at, reason, attempts) VALUES (?, ?, ?, ?, 1) "
      "ON CONFLICT(message_id) DO UPDATE SET checked_at = excluded.checked_at, retry_at = excluded.retry_at,"
      " reason = excluded.reason, attempts = message_repair_status.attempts + 1",
      {id, util::iso_utc(clock.now()), retry_at, reason});
}

// processed is read here but left out of snapshot, so a row processed during the read keeps its
// fingerprint, and apply sees the new flag when it decides about the body.
const char* MESSAGE_COLUMNS =
    "SELECT id, source, source_record_id, sender_raw, ts, is_from_me, body, subject, provider_identity,"
    " source_revision, processed FROM messages WHERE id = ?";

}  // namespace

std::string fingerprint(const ordered_json& value) {
  // nlohmann::json keeps object keys sorted.
  const nlohmann::json sorted = nlohmann::json::parse(value.dump());
  return util::sha256_hex(util::json_text(sorted, util::JsonForm::Readable, util::NonAscii::Keep));
}

ordered_json snapshot(const store::Row& row) {
  // Null stays null instead of becoming an empty string, so the two give different fingerprints.
  // source_revision is included, so a revision made in between is noticed as well.
  auto text = [&](const char* k) { return row.is_null(k) ? ordered_json() : ordered_json(row.get_text(k)); };
  return ordered_json{{"source", text("source")},
                      {"source_record_id", text("source_record_id")},
                      {"sender_raw", text("sender_raw")},
                      {"ts", text("ts")},
                      {"is_from_me", row.get_int("is_from_me")},
                      {"body", text("body")},
                      {"subject", text("subject")},
                      {"provider_identity", text("provider_identity")},
                      {"source_revision", row.get_int("source_revision")}};
}

Coordinates coordinates(store::Db& con, const ImapSettings& imap, const store::Row& row) {
  // Covers the folders now read and the configured ones, each once, because a row may have been
  // stored under either. Names that fail folder_name_ok are left out.
  std::vector<std::string> considered;
  for (const auto& f : folders(imap))
    if (folder_name_ok(f)) considered.push_back(f);
  for (const auto& f : imap.folders)
    if (folder_name_ok(f) && std::find(considered.begin(), considered.end(), f) == considered.end()) considered.push_back(f);
  const std::string id = row.get_text("source_record_id");
  std::vector<Coordinates> found;
  for (const auto& folder : considered) {
    // Two id forms are understood. "INBOX:42" is UID 42, with the validity taken from the stored
    // initial value; "INBOX:7:42" is UID 42 under validity 7.
    if (id.rfind(folder + ":", 0) != 0) continue;
    const auto parts = repair_split(id.substr(folder.size() + 1), ':');
    if (parts.size() == 1 && repair_digits(parts[0])) {
      const std::string initial = store::kv_get(con, "imap.initial_uidvalidity." + folder).value_or("");
      if (repair_digits(initial)) found.push_back({folder, std::stoll(parts[0]), initial});
    } else if (parts.size() == 2 && repair_digits(parts[0]) && repair_digits(parts[1])) {
      found.push_back({folder, std::stoll(parts[1]), parts[0]});
    }
  }
  // Folder names may contain a colon, so one id can fit two folders: "A:5:9" is UID 9 in A under
  // validity 5, or UID 9 in "A:5". Such an id is refused, as is one that fits no folder.
  if (found.size() != 1 || found[0].uid <= 0) throw util::ValueError("mail_identity_unknown");
  if (!row.is_null("provider_identity") && !row.get_text("provider_identity").empty()) {
    std::string current;
    try {
      current = account_identity(imap);
    } catch (const std::exception&) {
      // An identity that cannot be computed becomes empty, which never equals the nonempty stored
      // one, so the row is refused.
      current.clear();
    }
    if (row.get_text("provider_identity") != current) throw util::ValueError("mail_account_changed");
  }
  return found[0];
}

bool same_payload(const std::string& old_body, const std::string& new_body, const std::string& subject) {
  // True when the bodies differ only in how the subject line is encoded, spaced or cased, in CRLF
  // against LF, or in blanks around the rest. Any difference inside the text counts as a change.
  // An empty subject or a body of one line is never the same.
  if (subject.empty() || old_body.find('\n') == std::string::npos) return false;
  if (repair_normal(decode_header_text(repair_first_line(old_body))) != repair_normal(subject)) return false;
  if (new_body.rfind(subject + "\n", 0) != 0) return false;
  return util::trim(repair_lf(repair_after_first_line(old_body))) == util::trim(repair_lf(repair_after_first_line(new_body)));
}

std::string apply(store::Db& con, const ImapSettings& imap, const util::Clock& clock, long long message_id,
                  const std::string& expected_fingerprint, const ordered_json& packet, const Coordinates& coords) {
  // Every exit below commits or rolls back, which inside a caller's transaction would also settle
  // the caller's own writes.
  if (con.in_transaction()) throw util::ValueError("repair_requires_own_transaction");
  // Takes SQLite's write lock at once, so no other connection can change the row between the
  // checks and the update.
  con.begin_immediate();
  try {
    // The message was read before this transaction began, so the row may have changed or gone. The
    // two early returns write no status, and the row stays a candidate.
    auto row = con.query_one(MESSAGE_COLUMNS, {message_id});
    if (!row || fingerprint(snapshot(*row)) != expected_fingerprint) {
      con.rollback();
      return "source_changed";
    }
    // Asked again because permission can be withdrawn while the message is being read.
    if (!accounts::permission(con, "mail", accounts::Flag::Collect)) {
      con.rollback();
      return "permission_revoked";
    }
    const Coordinates again = coordinates(con, imap, *row);
    const ordered_json record = packet.value("record", ordered_json::object());
    const ordered_json before = snapshot(*row);
    const std::string identity = account_identity(imap);
    // Everything that identifies the message must agree exactly, including sender and timestamp.
    // The order matters: record.is_object comes before the record lookups, which throw on anything
    // else, and the boolean test comes before the conversion.
    const bool matches =
        again == coords && packet.value("validity", ordered_json()) == ordered_json(coords.epoch) && record.is_object() &&
        record.value("uid", ordered_json()) == ordered_json(coords.uid) && record.value("source", ordered_json()) == "mail" &&
        record.value("provider_identity", ordered_json()) == identity &&
        record.value("sender_raw", ordered_json()) == before["sender_raw"] && record.value("ts", ordered_json()) == before["ts"] &&
        record.value("is_from_me", ordered_json()).is_boolean() &&
        record["is_from_me"].get<bool>() == (before["is_from_me"].get<long long>() != 0) &&
        repair_text_field(record, "subject") && repair_text_field(record, "body");
    if (!matches) throw util::ValueError("source_envelope_mismatch");

    const bool legacy = before["provider_identity"].is_null() || before["provider_identity"].get<std::string>().empty();
    ordered_json verification{{"folder", coords.folder},
                              {"uid", coords.uid},
                              {"epoch", coords.epoch},
                              {"binding", legacy ? "legacy_envelope_verified" : "recorded_account"}};
    const std::string old_body = before["body"].is_string() ? before["body"].get<std::string>() : "";
    // A row without a recorded account has only its envelope as evidence, so its stored content
    // must match as well.
    if (legacy) {
      auto matched = repair_content_match(old_body, record);
      if (!matched) throw util::ValueError("legacy_content_unverified");
      verification["matched"] = (*matched)["matched"];
      verification["hash"] = (*matched)["hash"];
    }
    ordered_json after = before;
    // A subject that is already stored is never replaced.
    if (before["subject"].is_null() || before["subject"].get<std::string>().empty()) after["subject"] = record["subject"];
    after["provider_identity"] = record["provider_identity"];
    const std::string new_body = record["body"].get<std::string>();
    const bool processed = row->get_int("processed") == 1;
    const bool dependants = repair_has_dependants(con, message_id);
    const bool body_changed = new_body != old_body && !same_payload(old_body, new_body, record["subject"].get<std::string>());
    // A differing body is not written when the row's account was not recorded, the row was
    // processed, or other rows cite it. Subject and identity are still filled in.
    const bool deferred = body_changed && (legacy || processed || dependants);
    if (body_changed && !deferred) after["body"] = new_body;
    const std::string reason = deferred ? "content_deferred" : "source_verified";
    const auto previous = con.scalar_text("SELECT reason FROM message_repair_status WHERE message_id = ?", {message_id});
    // The first deferral is recorded as a revision even if no field changed; repeated ones are
    // not, so retries do not pile up revisions.
    const bool newly_deferred = deferred && previous.value_or("") != "content_deferred";
    verification["observed_body_hash"] = fingerprint(new_body);
    // Must be compared before the revision number is raised, since that alone would make the two
    // differ.
    const bool revise = after != before || newly_deferred;
    if (revise) {
      after["source_revision"] = before["source_revision"].get<long long>() + 1;
      const std::string now = util::iso_utc(clock.now());
      auto text = [](const ordered_json& v) { return util::json_text(v, util::JsonForm::Readable, util::NonAscii::Keep); };
      // Values are given by position without column names, so the order here must follow the
      // table's definition.
      con.exec("INSERT INTO message_source_revisions VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {message_id, after["source_revision"].get<long long>(), now, reason, ADAPTER,
                after["provider_identity"].get<std::string>(), fingerprint(before), fingerprint(after), text(before),
                text(after), text(verification)});
      con.exec("UPDATE messages SET subject = ?, body = ?, provider_identity = ?, source_revision = ? WHERE id = ?",
               {after["subject"].is_null() ? store::Param(nullptr) : store::Param(after["subject"].get<std::string>()),
                after["body"].get<std::string>(), after["provider_identity"].get<std::string>(),
                after["source_revision"].get<long long>(), message_id});
      // Runs inside the transaction: if the callback throws, the revision and the update are
      // rolled back with it.
      if (const auto invalidate = repair_invalidation()) invalidate(con, clock, message_id, "message_source_revised");
    }
    // What a reply needs, from the verified message, where it is missing.
    auto reply_field = [&](const char* key) {
      return record.contains(key) && record[key].is_string() ? store::Param(record[key].get<std::string>())
                                                              : store::Param();
    };
    // COALESCE keeps a stored value and fills only NULL. This runs even without a revision, and
    // these columns are not part of the fingerprint.
    con.exec(
        "UPDATE messages SET message_id = COALESCE(message_id, ?), reply_to = COALESCE(reply_to, ?),"
        " mail_references = COALESCE(mail_references, ?) WHERE id = ?",
        {reply_field("message_id"), reply_field("reply_to"), reply_field("references"), message_id});
    // Retried only when the missing account was the sole obstacle. The first pass stores the
    // identity and waits a minute; on the second the row is no longer legacy, so the new body can
    // be written. If it was processed in between, the body stays deferred without another retry.
    const bool retry = deferred && legacy && !processed && !dependants;
    repair_status(con, clock, message_id, reason,
                  retry ? std::optional<std::string>(util::iso_utc(clock.now() + std::chrono::minutes(1))) : std::nullopt);
    con.commit();
    return revise ? "repaired" : reason;
  } catch (...) {
    con.rollback();
    throw;
  }
}

void set_reply_invalidation(ReplyInvalidation invalidate) {
  std::lock_guard lock(repair_invalidation_mutex());
  repair_invalidation_slot() = std::move(invalidate);
}
KAVIO_SEAM("connectors.messages.imap.reply_invalidation", repair_invalidation_slot());

long long pending(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const NativeCall& native, int limit) {
  if (limit <= 0) return 0;
  const ImapSettings imap = read_imap_settings(cfg);
  // Returning here records no status, so rows are not marked as failed while mail is switched off.
  if (imap.host.empty() || !accounts::permission(con, "mail", accounts::Flag::Collect)) return 0;
  const std::string floor = repair_floor(cfg, clock);
  const std::string now = util::iso_utc(clock.now());
  // A row without a subject is picked only until it has a status; after that only its retry time
  // brings it back. Newest messages come first, at most MAX_ROWS in one run.
  const auto candidates = con.query(
      "SELECT m.id FROM messages m LEFT JOIN message_repair_status r ON r.message_id = m.id"
      " WHERE m.source = 'mail' AND m.ts >= ?1"
      " AND ((r.message_id IS NULL AND (m.subject IS NULL OR m.subject = ''))"
      "  OR (r.retry_at IS NOT NULL AND r.retry_at <= ?2))"
      " ORDER BY m.id DESC LIMIT ?3",
      {floor, now, std::min(limit, MAX_ROWS)});
  long long repaired = 0;
  for (const auto& c : candidates) {
    const long long id = c.get_int("id");
    // Read afresh for each row, since earlier rows and their native calls take time and this one
    // may have been deleted.
    auto row = con.query_one(MESSAGE_COLUMNS, {id});
    if (!row) continue;
    try {
      const Coordinates coords = coordinates(con, imap, *row);
      // Taken before the native call, because it stands for the row the message was requested for.
      const std::string expected = fingerprint(snapshot(*row));
      const ordered_json packet = native(con, cfg, clock, "mail-reader", "mail_message",
                                         ordered_json{{"folder", coords.folder},
                                                      {"uid", coords.uid},
                                                      {"validity", coords.epoch},
                                                      {"now", now}});
      if (apply(con, imap, clock, id, expected, packet, coords) == "repaired") ++repaired;
    } catch (const util::ValueError&) {
      // The rollback comes first, so the status is not written into a transaction that is then
      // undone. Committing it leaves no transaction open for the next row, which apply would
      // refuse.
      if (con.in_transaction()) con.rollback();
      repair_status(con, clock, id, "source_identity_unverified", std::nullopt);
      con.commit();
    } catch (const store::SqliteError&) {
      // A database error ends the whole run; rows already committed keep their results.
      throw;
    } catch (const messages::CallRefusal& e) {
      if (con.in_transaction()) con.rollback();
      // The reader could not prove this is the stored message: never again.
      if (repair_identity_refusal(e.text())) {
        repair_status(con, clock, id, "source_identity_unverified", std::nullopt);
      } else {
        // The count is read before this failure is added: 0 and 1 give another try in 15 minutes,
        // 2 gives none, so the third failure is final. An earlier deferral counts as an attempt
        // too.
        const auto attempts = con.scalar_int("SELECT attempts FROM message_repair_status WHERE message_id = ?", {id});
        repair_status(con, clock, id, "source_read_unavailable",
                      attempts.value_or(0) < 2
                          ? std::optional<std::string>(util::iso_utc(clock.now() + std::chrono::minutes(15)))
                          : std::nullopt);
      }
      con.commit();
    } catch (const std::exception&) {
      // The read failed: tried again twice, 15 minutes apart.
      if (con.in_transaction()) con.rollback();
      const auto attempts = con.scalar_int("SELECT attempts FROM message_repair_status WHERE message_id = ?", {id});
      const bool again = attempts.value_or(0) < 2;
      repair_status(con, clock, id, "source_read_unavailable",
                    again ? std::optional<std::string>(util::iso_utc(clock.now() + std::chrono::minutes(15))) : std::nullopt);
      con.commit();
    }
  }
  // Counts only rows that got a new revision; rows merely verified, still deferred or refused are
  // not included.
  return repaired;
}

}  // namespace kavio::connectors::messages::imap::repair
