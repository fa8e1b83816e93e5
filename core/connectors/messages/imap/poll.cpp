/*
 * Brings mail from IMAP folders into the spool and keeps, in the key-value store, how far each
 * folder has been read. poll_imap either hands over to poll_mail, which asks a native call for one
 * page per folder, or, with a transport factory or keychain runner given, talks to the server over
 * its own session. Both write the records to the spool first and store the cursor afterwards, so
 * an interrupted poll repeats messages rather than losing them. Rows stored without headers are
 * completed through pending and apply_headers. The heartbeat row for mail and the stored keys are
 * shared state, from which mail_poll_owed decides whether another poll is due.
 */
#include "connectors/messages/imap/poll.hpp"

#include <cctype>
#include <iostream>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"
#include "accounts/source_permissions.hpp"
#include "connectors/messages/imap/login.hpp"
#include "connectors/messages/imap/mime.hpp"
#include "connectors/messages/imap/reader.hpp"
#include "connectors/messages/imap/session.hpp"
#include "connectors/messages/spool.hpp"
#include "intake/bulk.hpp"
#include "store/db.hpp"

namespace kavio::connectors::messages::imap {

using nlohmann::ordered_json;

namespace {

// Ten digits hold the largest 32-bit UID, 4294967295, and can never overflow std::stoll, so
// callers may convert without catching. Empty text, signs and blanks are refused.
bool poll_digits(const std::string& s) {
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string poll_kv(store::Db& con, const std::string& key) { return store::kv_get(con, key).value_or(""); }

// An identity that cannot be worked out becomes "". poll_mail does not store that as proof, but a
// proof stored earlier still compares as different from it.
std::string poll_identity(const ImapSettings& imap) {
  try {
    return account_identity(imap);
  } catch (const std::exception&) {
    return "";
  }
}

// A message that would not fetch: counted per folder, passed over (the
// cursor moves onto it) once it has failed on FETCH_RETRIES more polls.
// Returns the cursor to store.
long long poll_note_failure(store::Db& con, const std::string& folder, long long cursor, long long failed_uid) {
  const std::string key = "imap.fetch_failure." + folder;
  int polls = 1;
  // Parsing with exceptions off turns a missing or damaged entry into a value that is not an
  // object, so the count simply starts at 1. It also restarts when another UID is the one failing.
  const ordered_json was = ordered_json::parse(poll_kv(con, key), nullptr, false);
  if (was.is_object() && was.value("uid", -1LL) == failed_uid) polls = was.value("polls", 0) + 1;
  // With FETCH_RETRIES at 3, the first, second and third failing polls store the count and leave
  // the cursor alone; the fourth falls through and passes the message over.
  if (polls <= FETCH_RETRIES) {
    store::kv_set(con, key, ordered_json{{"uid", failed_uid}, {"polls", polls}}.dump());
    return cursor;
  }
  store::kv_delete(con, key);
  // Only last_error changes on an existing row, so the time of the last good poll survives the
  // note.
  con.exec(
      "INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('mail', '', ?1) "
      "ON CONFLICT(connector) DO UPDATE SET last_error = ?1",
      {"message_skipped: " + folder + " UID " + std::to_string(failed_uid)});
  // As the new cursor, this UID makes the next poll start with the message after it.
  return failed_uid;
}

// A refused folder name, in the mail heartbeat beside what else it holds;
// the doctor reads it there. Does not commit.
void poll_note_refused(store::Db& con) {
  // An empty error is replaced, an error that already holds the note stays as it is, and any other
  // gets the note appended after "; ". Repeated polls therefore do not make the text grow.
  con.exec(
      "INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('mail', '', ?1) "
      "ON CONFLICT(connector) DO UPDATE SET last_error = CASE"
      " WHEN last_error IS NULL OR last_error = '' THEN ?1"
      " WHEN instr(last_error, ?1) > 0 THEN last_error"
      " ELSE last_error || '; ' || ?1 END",
      {std::string(FOLDER_REFUSED)});
}

// Digits of a number or of decimal text; "" otherwise.
std::string poll_number_text(const ordered_json& v) {
  // The unsigned test comes first so that a value too large for long long is not read as one.
  // Negative numbers and fractions give "".
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0)) return std::to_string(v.get<unsigned long long>());
  if (v.is_string() && poll_digits(v.get<std::string>())) return v.get<std::string>();
  return "";
}

// A Gmail history record whose message is already stored from INBOX takes
// that row over: the row is re-keyed to the history id and Gmail chat, so
// the message, its evidence and its work stay one row. Does not commit.
void poll_adopt_inbox_copy(store::Db& con, const ordered_json& record, const std::string& new_id) {
  const std::string uid = record.contains("inbox_uid") ? poll_number_text(record["inbox_uid"]) : "";
  const std::string validity = record.contains("inbox_validity") ? poll_number_text(record["inbox_validity"]) : "";
  if (uid.empty() || validity.empty()) return;
  const auto initial = store::kv_get(con, "imap.initial_uidvalidity.INBOX");
  const auto current = store::kv_get(con, "imap.uidvalidity.INBOX");
  // A UID names a message only within one UIDVALIDITY, so the record's INBOX validity must still
  // be the current one.
  if (!initial || !current || *current != validity) return;
  // Rows of the first validity ever seen carry the short id. With 7 as the first, UID 42 is
  // "INBOX:42" under validity 7 and "INBOX:9:42" under validity 9.
  const std::string old_id = *initial == validity ? "INBOX:" + uid : "INBOX:" + validity + ":" + uid;
  // If a row with the new id exists already, re-keying the INBOX row would give two rows the same
  // id.
  if (con.scalar_int("SELECT 1 FROM messages WHERE source = 'mail' AND source_record_id = ?", {new_id})) return;
  // Time, body, sender and direction must match besides the id; where one differs, no row is
  // updated and the record goes on as a message of its own.
  con.exec(
      "UPDATE messages SET source_record_id = ?, chat_id = ? WHERE source = 'mail' AND source_record_id = ?"
      " AND ts = ? AND body = ? AND sender_raw = ? AND is_from_me = ?",
      {new_id, record.value("chat_id", std::string()), old_id, record.value("ts", std::string()),
       record.value("body", std::string()), record.value("sender_raw", std::string()),
       record.value("is_from_me", false) ? 1 : 0});
}

}  // namespace

std::vector<PendingHeader> pending(store::Db& con, const std::string& folder, int limit) {
  std::vector<PendingHeader> out;
  // SQLite takes a negative LIMIT as no limit at all, so such values must not reach the query.
  if (limit <= 0) return out;
  // The folder name is escaped because % and _ are wildcards in LIKE and may occur in folder
  // names. The colon keeps a folder apart from others whose names merely begin the same way.
  for (const auto& row : con.query(
           "SELECT id, source_record_id FROM messages WHERE source = 'mail' AND headers_captured = 0"
           " AND source_record_id LIKE ? ESCAPE '\\' ORDER BY id LIMIT ?",
           {store::like_escape(folder + ":") + "%", limit}))
    out.push_back({row.get_int("id"), row.get_text("source_record_id")});
  return out;
}

bool apply_headers(store::Db& con, long long message_id, const std::optional<std::string>& raw_headers) {
  // Headers that could not be read leave the row as it stands, marked.
  if (!raw_headers) {
    // Only the mark is set, which takes the row out of what pending returns, so it is not asked
    // for again.
    con.exec("UPDATE messages SET headers_captured = 1 WHERE id = ?", {message_id});
    return false;
  }
  intake::bulk::Columns c;
  ReplyHeaders reply;
  try {
    const Headers headers = header_block(*raw_headers);
    c = intake::bulk::fields_from_record(
        intake::bulk::record_fields(intake::bulk::classify(intake::bulk::headers_of(headers))));
    reply = reply_headers(headers);
  } catch (const std::exception&) {
    std::cerr << "quendo: header backfill could not parse message " << message_id << ": unreadable headers"
              << std::endl;
    // Both values are reset because the bulk verdict may already be filled when reply_headers
    // throws; the row is then marked with default values instead of half a result.
    c = intake::bulk::Columns{};
    reply = ReplyHeaders{};
  }
  // The verdict overwrites what the row held, whereas the reply fields below only fill gaps. After
  // a parse failure the sender address is blank, so that second update matches nothing.
  con.exec(
      "UPDATE messages SET headers_captured = 1, is_bulk = ?, bulk_reason = ?, unsubscribe_http = ?,"
      " unsubscribe_mailto = ?, unsubscribe_one_click = ? WHERE id = ?",
      {c.is_bulk, c.bulk_reason, c.unsubscribe_http, c.unsubscribe_mailto, c.unsubscribe_one_click, message_id});
  // What a reply needs is filled only where missing, and only from headers
  // of the same sender: a UID read again may name another message.
  con.exec(
      "UPDATE messages SET message_id = COALESCE(message_id, ?1), reply_to = COALESCE(reply_to, ?2),"
      " mail_references = COALESCE(mail_references, ?3)"
      " WHERE id = ?4 AND ?5 <> '' AND lower(sender_raw) = lower(?5)",
      {reply.message_id, reply.reply_to, reply.references, message_id, reply.from_address});
  return c.is_bulk != 0;
}

std::pair<long long, long long> backfill_folder(
    store::Db& con, const std::function<std::optional<std::string>(const std::string& uid)>& fetch_headers,
    const std::string& folder, int limit) {
  long long marked = 0, bulk = 0;
  for (const auto& row : pending(con, folder, limit)) {
    // The UID follows the last colon in both id forms, "INBOX:42" and "INBOX:9:42", and also when
    // the folder name itself holds a colon.
    const auto colon = row.source_record_id.rfind(':');
    const std::string uid = colon == std::string::npos ? "" : row.source_record_id.substr(colon + 1);
    std::optional<std::string> headers;
    // Without a usable UID the headers stay unset, and so they do after a failed fetch.
    // apply_headers then marks the row anyway, so one bad row cannot block the ones behind it on
    // every run.
    if (poll_digits(uid)) {
      try {
        headers = fetch_headers(uid);
      } catch (const std::exception& e) {
        std::cerr << "quendo: header backfill failed for message " << row.id << ": " << e.what() << std::endl;
        headers.reset();
      }
    }
    if (apply_headers(con, row.id, headers)) ++bulk;
    ++marked;
    // No write lock is held across the next fetch.
    con.commit();
  }
  return {marked, bulk};
}

// With the row gone there is no last_ok, so mail_poll_owed no longer takes an earlier poll as
// proof that the mailbox was read.
void forget_mail_proof(store::Db& con) { con.exec("DELETE FROM heartbeats WHERE connector = 'mail'"); }

long long poll_mail(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const NativeCall& native) {
  const ImapSettings imap = read_imap_settings(cfg);
  const SpoolSettings spool_at = read_spool_settings(cfg);
  if (imap.host.empty()) return 0;
  if (!accounts::permission(con, "mail", accounts::Flag::Collect)) return 0;
  const std::string identity = poll_identity(imap);
  // A switched mailbox starts afresh with a bounded first connect; the first
  // validities stay, so its record ids never meet the old mailbox's.
  if (auto proof = store::kv_get(con, "mail.proof_identity"); proof && *proof != identity) {
    forget_mail_proof(con);
    // The final dot matters: "imap.uid." does not cover "imap.uidvalidity.", hence the separate
    // entries.
    for (const char* prefix : {"imap.uid.", "imap.uidvalidity.", "imap.mcp_backfill_since.", "imap.fetch_failure."})
      store::kv_delete_prefix(con, prefix);
    store::kv_delete(con, "mail.proof_identity");
    con.commit();
  }
  long long spooled = 0;
  bool refused = false;
  for (const std::string& folder : folders(imap)) {
    // Before the name reaches a key or the reader: it costs only itself.
    if (!folder_name_ok(folder)) {
      refused = true;
      continue;
    }
    const std::string validity = poll_kv(con, "imap.uidvalidity." + folder);
    const std::string cursor_text = poll_kv(con, "imap.uid." + folder);
    std::string bound = poll_kv(con, "imap.mcp_backfill_since." + folder);
    // None of the three keys is set only before the folder's first page. The cutoff is fixed and
    // committed once, so later pages of the same backfill use the same bound even though the clock
    // has moved on.
    if (validity.empty() && cursor_text.empty() && bound.empty()) {
      bound = util::iso_utc(_backfill_cutoff(imap, clock));
      store::kv_set(con, "imap.mcp_backfill_since." + folder, bound);
      con.commit();
    }
    // A missing or unreadable cursor counts as 0, which means reading from the start.
    const long long cursor = poll_digits(cursor_text) ? std::stoll(cursor_text) : 0;
    const std::string initial = poll_kv(con, "imap.initial_uidvalidity." + folder);
    const std::string baseline_before = initial.empty() ? validity : initial;
    // Same id rule as for the records below: with first validity 7, current rows start with
    // "INBOX:" under 7 and with "INBOX:9:" under 9.
    const std::string prefix =
        validity.empty() || validity == baseline_before ? folder + ":" : folder + ":" + validity + ":";
    std::vector<std::pair<long long, std::string>> kept;   // message id, uid
    ordered_json header_uids = ordered_json::array();
    for (const auto& p : pending(con, folder, 50)) {
      // pending returns rows of every validity, but the reader can fetch only UIDs of the current
      // one. With prefix "INBOX:", the row "INBOX:9:42" passes this test and leaves "9:42", which
      // the digit check then drops.
      if (p.source_record_id.rfind(prefix, 0) != 0) continue;
      const std::string uid = p.source_record_id.substr(prefix.size());
      if (!poll_digits(uid)) continue;
      kept.emplace_back(p.id, uid);
      header_uids.push_back(uid);
    }
    // A throw from this call leaves the folder's cursor and validity as they were, so the next
    // poll asks for the same page.
    const ordered_json page =
        native(con, cfg, clock, "mail-reader", "mail_page",
               ordered_json{{"folder", folder},
                            {"cursor", cursor},
                            {"validity", validity},
                            {"now", util::iso_utc(clock.now())},
                            {"since", bound},
                            {"header_uids", kept.empty() ? ordered_json() : header_uids}});
    const std::string page_validity = page.at("validity").get<std::string>();
    // On a folder's first page its own validity becomes the baseline, which is stored below and
    // not replaced afterwards, since stored ids depend on it.
    const std::string baseline = initial.empty() ? page_validity : initial;
    std::vector<ordered_json> records;
    for (ordered_json r : page.at("records")) {
      const std::string uid = std::to_string(r.at("uid").get<long long>());
      r["source_record_id"] = page_validity == baseline ? folder + ":" + uid : folder + ":" + page_validity + ":" + uid;
      // This must run before the erase calls below, which remove the INBOX fields it reads. They
      // serve the matching only and do not go to the spool.
      if (folder == GMAIL_ALL) poll_adopt_inbox_copy(con, r, r["source_record_id"].get<std::string>());
      r.erase("uid");
      r.erase("gmail_message_id");
      r.erase("inbox_uid");
      r.erase("inbox_validity");
      // The spool's field order: identity first.
      ordered_json ordered = ordered_json::object();
      ordered["source"] = r.value("source", "mail");
      ordered["source_record_id"] = r["source_record_id"];
      for (auto it = r.begin(); it != r.end(); ++it)
        if (it.key() != "source" && it.key() != "source_record_id") ordered[it.key()] = it.value();
      records.push_back(std::move(ordered));
    }
    // The batch lands before the cursor moves: a crash between the two reads
    // the same UIDs again, and their duplicates are ignored.
    if (records.empty()) spool::touch_heartbeat(spool_at, "mail");
    else spool::write_batch(spool_at, "mail", records);
    spooled += static_cast<long long>(records.size());

    const std::string now = util::iso_utc(clock.now());
    // This clears last_error, so the note about a skipped message has to be written after it.
    con.exec(
        "INSERT INTO heartbeats (connector, last_ok, last_error) VALUES ('mail', ?, NULL) "
        "ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok, last_error = NULL",
        {now});
    if (!identity.empty()) store::kv_set(con, "mail.proof_identity", identity);
    if (initial.empty()) store::kv_set(con, "imap.initial_uidvalidity." + folder, baseline);
    store::kv_set(con, "imap.uidvalidity." + folder, page_validity);
    long long next = page.at("cursor").get<long long>();
    // A page without a failed UID ends the run of failures, and the folder's stored count is
    // dropped.
    if (page.contains("failed_uid") && page["failed_uid"].is_number_integer())
      next = poll_note_failure(con, folder, next, page["failed_uid"].get<long long>());
    else
      store::kv_delete(con, "imap.fetch_failure." + folder);
    store::kv_set(con, "imap.uid." + folder, std::to_string(next));
    // The conditional yields a temporary copy, which the const reference keeps alive to the end of
    // the loop body.
    const ordered_json& headers = page.contains("headers") ? page["headers"] : ordered_json::object();
    // A UID absent from the answer stays uncaptured and is asked for again on a later poll; one
    // present without text is marked as read without a verdict.
    for (const auto& [id, uid] : kept) {
      auto h = headers.find(uid);
      if (h == headers.end()) continue;
      apply_headers(con, id, h->is_string() ? std::optional<std::string>(h->get<std::string>()) : std::nullopt);
    }
    // While more pages remain the bound stays, which also makes mail_poll_owed report that work is
    // left.
    if (!page.value("has_more", false)) store::kv_delete(con, "imap.mcp_backfill_since." + folder);
    // Proof, cursor and header marks land together.
    con.commit();
  }
  // Noted after the loop, because each folder read successfully clears last_error.
  if (refused) {
    poll_note_refused(con);
    con.commit();
  }
  return spooled;
}

long long poll_imap(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const NativeCall& native,
                    const TransportFactory& factory, const platform::keychain::KeychainRunner& runner) {
  if (!factory && !runner) return poll_mail(con, cfg, clock, native);
  const ImapSettings imap = read_imap_settings(cfg);
  const SpoolSettings spool_at = read_spool_settings(cfg);
  const std::string& host = imap.host;
  const std::string& user = imap.username;
  const auto keychain = runner ? runner : platform::keychain::default_keychain_runner();
  const auto password = mail_password(imap, keychain);
  const bool google = imap.auth == "google";
  // Google sign-in uses a token, so only the other kind of login needs a stored password.
  if (host.empty() || (!password && !google)) return 0;
  long long spooled = 0;
  try {
    namespace ga = accounts::google_auth;
    const std::string token =
        google ? ga::access_token(cfg, user, ga::token_transport(), keychain, ga::no_packaged_client()) : "";
    // The deadline is one point in time, set before connecting, and not a fresh allowance for each
    // folder.
    Session session((factory ? factory : configured_transport(imap))(
        host, std::chrono::steady_clock::now() + READER_TIMEOUT));
    if (google) session.oauth(user, token);
    else session.login(user, *password);
    bool refused = false;
    for (const std::string& folder : imap.folders) {
      if (!folder_name_ok(folder)) {
        refused = true;
        continue;
      }
      session.examine(folder);
      const std::string cursor_text = poll_kv(con, "imap.uid." + folder);
      const long long cursor = poll_digits(cursor_text) ? std::stoll(cursor_text) : 0;
      // A folder read for the first time is read back to the backfill cutoff only.
      const bool backfill = cursor == 0;
      const util::Instant cutoff = backfill ? _backfill_cutoff(imap, clock) : util::Instant{};
      std::vector<std::uint32_t> kept;
      // In IMAP an open-ended range also matches the highest UID when that lies below its start:
      // 41:* can return 40. Such a UID was handled before and is filtered out.
      for (std::uint32_t uid : session.uid_search_from(static_cast<std::uint32_t>(cursor + 1), std::nullopt))
        if (uid > cursor) kept.push_back(uid);
      std::vector<ordered_json> records;
      long long handled = cursor;
      std::optional<long long> failed;
      for (std::uint32_t uid : kept) {
        Session::FetchedMessage fetched;
        try {
          fetched = session.fetch_message(uid);
        } catch (const ImapError& e) {
          // A broken connection says nothing about this message, so it ends the poll instead of
          // counting as a failed fetch.
          if (e.kind() == ImapFailure::Network || e.kind() == ImapFailure::Tls) throw;
          fetched = {};
        }
        const std::optional<std::string>& raw = fetched.bytes;
        // The cursor moves only over what was read or deliberately skipped.
        if (!raw) {
          // Stops at the first message that fails. With cursor 10 and UIDs 11, 12 and 13, a
          // failure at 12 stores 11, and 13 waits until 12 is read or passed over.
          failed = uid;
          break;
        }
        // Set before the cutoff test, so messages too old for the backfill are passed for good and
        // not fetched again.
        handled = uid;
        const ParsedMail mail = parse_mail(*raw);
        const std::string ts = _msg_datetime(mail.date, clock);
        // A mail without a usable date carries the current time here and is therefore kept.
        if (backfill && util::parse_iso_utc(ts) < cutoff) continue;
        std::string chat = mail.from_address;
        // Lower case puts mail from one address into one chat however it was spelled; the cast is
        // needed because std::tolower is undefined for negative char values.
        for (auto& c : chat) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ordered_json r{{"source", "mail"},
                       {"source_record_id", folder + ":" + std::to_string(uid)},
                       {"chat_id", chat},
                       {"sender_raw", mail.from_address},
                       {"ts", ts},
                       {"body", message_text(mail)},
                       {"subject", mail.subject},
                       {"is_from_me", false},
                       {"attachments_meta", fetched.cut ? ordered_json::array({cut_note()}) : ordered_json::array()},
                       {"sender_name", mail.display_name ? ordered_json(*mail.display_name) : ordered_json()}};
        add_reply_fields(r, reply_headers(mail.headers));
        const ordered_json bulk =
            intake::bulk::record_fields(intake::bulk::classify(intake::bulk::headers_of(mail.headers)));
        for (auto it = bulk.begin(); it != bulk.end(); ++it) r[it.key()] = it.value();
        records.push_back(std::move(r));
      }
      if (records.empty()) spool::touch_heartbeat(spool_at, "mail");
      else spool::write_batch(spool_at, "mail", records);
      spooled += static_cast<long long>(records.size());
      if (failed) handled = poll_note_failure(con, folder, handled, *failed);
      else store::kv_delete(con, "imap.fetch_failure." + folder);
      if (handled != cursor) store::kv_set(con, "imap.uid." + folder, std::to_string(handled));
      // Cursor and failure count are committed before the header backfill starts its own fetches
      // and commits.
      con.commit();
      const auto [marked, bulk] = backfill_folder(
          con, [&](const std::string& uid) { return session.fetch(static_cast<std::uint32_t>(std::stoul(uid)), true); },
          folder);
      if (marked)
        std::cerr << "mail headers: " << marked << " backfilled in " << folder << ", " << bulk << " were bulk" << std::endl;
    }
    if (refused) {
      std::cerr << "quendo: imap poll: " << FOLDER_REFUSED << std::endl;
      poll_note_refused(con);
      con.commit();
    }
    session.logout();
  } catch (const store::SqliteError&) {
    // Database errors go to the caller; what the next handler catches becomes one line on standard
    // error.
    throw;
  } catch (const std::exception& e) {
    // Drops only what the current folder had not committed. Batches already in the spool stay, and
    // their messages are read again from the old cursor.
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: imap poll failed: " << e.what() << std::endl;
  }
  return spooled;
}

bool mail_poll_owed(store::Db& con, const ImapSettings& imap, const std::function<bool(store::Db&)>& module_reads) {
  if (imap.host.empty()) return false;
  const auto last_ok = con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'mail'");
  // An empty last_ok counts as never polled: the error notes above create the row that way when no
  // poll has succeeded yet.
  if (last_ok && !last_ok->empty()) {
    const std::vector<std::string> selected = folders(imap);
    // If Gmail's full history is the only folder chosen and has no stored validity, a good
    // heartbeat comes from other folders and does not settle it.
    const bool history_unread = selected == std::vector<std::string>{GMAIL_ALL} &&
                                !store::kv_get(con, std::string("imap.uidvalidity.") + GMAIL_ALL);
    if (!history_unread) {
      const auto proof = store::kv_get(con, "mail.proof_identity");
      bool owed = proof && *proof != poll_identity(imap);
      // A stored backfill bound means that a folder still has pages to read.
      for (const auto& f : selected)
        if (folder_name_ok(f) && store::kv_get(con, "imap.mcp_backfill_since." + f)) owed = true;
      if (!owed) return false;
    }
  }
  if (!accounts::permission(con, "mail", accounts::Flag::Collect)) return false;
  // Without a callback nothing is known to read mail, so no poll is owed.
  return module_reads ? module_reads(con) : false;
}

}  // namespace kavio::connectors::messages::imap
