/*
 * Creates phone pairings, seals queued deliveries for paired phones, and opens and applies what a
 * phone sends back. An incoming envelope is matched to its pair, opened with that pair's key and,
 * for most kinds, recorded in the inbox before its handler runs, so a failed message can be sent
 * again under the same id and a finished one returns its stored result. Answers to the phone
 * mostly travel as rows in the delivery queue, which export_envelopes later seals. Functions share
 * one database connection, so it matters which helpers commit and which leave that to receive.
 */
#include "companion/service.hpp"
#include "companion/conversations.hpp"
#include "companion/senses.hpp"

#include <chrono>

#include "companion/envelope.hpp"
#include "companion/instructions.hpp"
#include "companion/keys.hpp"
#include "deliver/companion_queue.hpp"
#include "companion/workspace.hpp"
#include "connectors/companion_transport.hpp"
#include "context/heartbeats.hpp"
#include "feedback/signals.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::companion {

namespace queue = deliver::companion_queue;

using nlohmann::ordered_json;
using store::Db;

namespace {


// Gives the text stored in the inbox. Replays are compared through canonical_json, so its layout
// does not decide whether two messages are equal.
std::string service_json(const ordered_json& v) {
  return util::json_text(v, util::JsonForm::Compact, util::NonAscii::Keep);
}

// Commits at once so the note survives the throw that may follow. It also commits whatever else is
// open on this connection, so call it with no half-finished work pending.
void service_set_error(Db& con, const std::string& pair_id, const char* text) {
  con.exec("UPDATE companion_pairs SET last_error = ? WHERE id = ?", {text, pair_id});
  con.commit();
}

// False for floats and booleans, so neither 1.0 nor true passes as a revision or an index.
bool service_is_int(const ordered_json& v) { return v.is_number_integer(); }

// Left uncommitted: the reply becomes visible together with the inbox row's "done" state when
// receive commits, or disappears in its rollback.
ordered_json service_reply_row(Db& con, const util::Clock& clock, const std::string& body, const ordered_json& payload,
                               const std::string& dedupe_key) {
  queue::Enqueue e;
  e.kind = "reply";
  e.title = "Kavio";
  e.body = body;
  e.payload = payload;
  e.dedupe_key = dedupe_key;
  e.commit = false;
  return queue::enqueue(con, clock, e);
}

// Applies a tapped button. The checks run from cheap to binding: the delivery must still be
// current, the index must name a button, the revision must be unclaimed and the button body must
// be well formed. Only then is the claim written, so a malformed tap does not use it up.
ordered_json service_action(Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& message_id,
                            const ordered_json& payload, const ApplySignal& apply_signal) {
  const auto did = payload.find("delivery_id"), rev = payload.find("revision"), idx = payload.find("index");
  if (did == payload.end() || !did->is_string() || rev == payload.end() || !service_is_int(*rev))
    throw ServiceError(NOT_CURRENT);
  const std::string delivery_id = did->get<std::string>();
  const std::int64_t revision = rev->get<std::int64_t>();
  auto row = con.query_one("SELECT state, expires_at, revision, actions_json FROM delivery_queue WHERE id = ?",
                           {delivery_id});
  const std::string now = util::iso_utc(clock.now());
  // Times are compared as text, which relies on both sides having the same ISO UTC layout. A
  // delivery that expires exactly now is already too old.
  if (!row || row->get_text("state") != "queued" || row->get_text("expires_at") <= now ||
      row->get_int("revision") != revision)
    throw ServiceError(NOT_CURRENT);
  // Parsing without exceptions turns bad text into a discarded value. That is not an array, so the
  // check below answers UNKNOWN_ACTION.
  const ordered_json buttons = ordered_json::parse(row->get_text("actions_json"), nullptr, false);
  if (idx == payload.end() || !service_is_int(*idx) || !buttons.is_array() || idx->get<std::int64_t>() < 0 ||
      idx->get<std::int64_t>() >= static_cast<std::int64_t>(buttons.size()))
    throw ServiceError(UNKNOWN_ACTION);
  // A second tap is answered, not failed: the message ends as done with ok false, and receive then
  // skips action_response. The dedupe key is built from delivery and revision, not from the
  // message, so repeated taps share it.
  if (con.scalar_int("SELECT 1 FROM companion_action_claims WHERE delivery_id = ? AND revision = ?",
                     {delivery_id, revision})) {
    service_reply_row(con, clock, ALREADY_RECEIVED, ordered_json::object(),
                      "action-check:" + delivery_id + ":" + std::to_string(revision));
    return ordered_json{{"ok", false}, {"already_received", true}};
  }
  const ordered_json& button = buttons[static_cast<std::size_t>(idx->get<std::int64_t>())];
  const std::string body = button.is_object() && button.contains("body") && button["body"].is_string()
                               ? button["body"].get<std::string>() : std::string();
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at the first two colons only, so the reason may contain colons itself: "12:done:a:b"
  // becomes "12", "done" and "a:b".
  for (int i = 0; i < 2; ++i) {
    const auto colon = body.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(body.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(body.substr(start));
  // Eighteen digits fit a signed 64-bit integer, so std::stoll below cannot overflow. The first
  // part exists even for an empty body, because the remainder is pushed unconditionally.
  bool digits = parts.size() >= 2 && !parts[0].empty() && parts[0].size() <= 18;
  for (char c : parts[0]) digits = digits && c >= '0' && c <= '9';
  if (!digits) throw ServiceError(OPEN_KAVIO);
  // The claim is committed before the handler runs: a tap applies at most
  // once per revision, even when the handler fails part-way.
  con.exec("INSERT INTO companion_action_claims(delivery_id, revision, message_id) VALUES (?, ?, ?)",
           {delivery_id, revision, message_id});
  // The rollback in receive cannot undo this. If the handler fails, a resend of the message finds
  // the claim and is told it was already received.
  con.commit();
  const std::string reason = parts.size() > 2 ? parts[2] : "";
  const bool applied = apply_signal ? apply_signal(con, cfg, clock, std::stoll(parts[0]), parts[1], reason)
                                    : feedback::apply_signal(con, cfg, clock, std::stoll(parts[0]), parts[1], reason);
  if (!applied) throw ServiceError(ACTION_UNAVAILABLE);
  return ordered_json{{"ok", true}};
}

// The page itself goes out as a queue row; the returned result holds just the outcome and the
// request id. A refused page is still queued, with an error and no threads, so the phone gets an
// answer either way.
ordered_json service_workspace_read(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                    const std::string& pair_id, const std::string& message_id,
                                    const ordered_json& payload) {
  // Missing fields become null. The contains check is needed because operator[] on a const object
  // must not be given an absent key.
  const auto field = [&](const char* k) { return payload.contains(k) ? payload[k] : ordered_json(); };
  ordered_json page;
  try {
    page = workspace::page(con, cfg, clock, field("module_id"), field("offset"), field("base_generation"), message_id);
    page["ok"] = true;
  } catch (const workspace::PageRefused& e) {
    // Drops anything the page had started to write. The inbox row's "processing" mark was
    // committed earlier and is not affected.
    if (con.in_transaction()) con.rollback();
    const ordered_json mod = field("module_id"), off = field("offset");
    page = ordered_json::object();
    page["ok"] = false;
    page["request_id"] = message_id;
    // Echoes the module id only when it is a string of at most 100 bytes, which bounds what a
    // refused request can put into the queue.
    page["module_id"] = mod.is_string() && mod.get<std::string>().size() <= 100 ? mod : ordered_json();
    page["offset"] = off.is_number_integer() ? off : ordered_json();
    page["generation"] = nullptr;
    page["threads"] = ordered_json::array();
    page["error"] = e.changed() ? "refresh_required" : "invalid_request";
  }
  ordered_json row_payload = ordered_json{{"pair_id", pair_id}};
  for (auto it = page.begin(); it != page.end(); ++it) row_payload[it.key()] = it.value();
  queue::Enqueue e;
  e.kind = "workspace_page";
  e.payload = row_payload;
  // Pair and message id together name the request, so running the same message again yields the
  // same key. The page lives for 300 seconds, five minutes.
  e.dedupe_key = "workspace-page:" + pair_id + ":" + message_id;
  e.ttl_seconds = 300;
  e.commit = false;
  queue::enqueue(con, clock, e);
  return ordered_json{{"ok", page["ok"]}, {"request_id", message_id}};
}

// Runs the handler for one kind. A returned object means the message is finished, even with ok
// false; an exception means it failed and may be sent again. Pairing, sensor batches and
// recordings are handled in receive and do not come here.
ordered_json service_dispatch(Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& pair_id,
                              const std::string& message_id, const std::string& kind, const ordered_json& payload,
                              const ChatCall& chat, const ApplySignal& apply_signal) {
  // Nothing to do here: receive records the last-seen time and the heartbeat for every message
  // that succeeds.
  if (kind == "heartbeat") return ordered_json{{"ok", true}};
  if (kind == "workspace_read") return service_workspace_read(con, cfg, clock, pair_id, message_id, payload);
  if (kind == "receipt") {
    const auto did = payload.find("delivery_id"), rev = payload.find("revision"), st = payload.find("status");
    // The order matters, since each type is checked before it is read. A malformed receipt gives
    // ok false without an exception, so it is closed and not kept for retry.
    const bool ok = did != payload.end() && did->is_string() && rev != payload.end() && service_is_int(*rev) &&
                    st != payload.end() && st->is_string() &&
                    queue::receipt(con, clock, pair_id, did->get<std::string>(), rev->get<std::int64_t>(),
                            st->get<std::string>());
    return ordered_json{{"ok", ok}};
  }
  if (kind == "chat") {
    const auto text = payload.find("text");
    // Blank text is refused, and the limit counts characters, not bytes. The test for an empty
    // chat callback comes first because calling one would throw std::bad_function_call.
    if (text == payload.end() || !text->is_string() || privacy::strip(text->get<std::string>()).empty() ||
        privacy::char_count(text->get<std::string>()) > MAX_CHAT_CHARS || !chat)
      throw ServiceError(INVALID_CHAT);
    const ordered_json answer = chat(message_id, text->get<std::string>());
    // An answer without a text reply fails the message, so a resend asks chat again with the same
    // message id.
    if (!answer.is_object() || !answer.contains("reply") || !answer["reply"].is_string())
      throw ServiceError(SAVED_FOR_RETRY);
    service_reply_row(con, clock, fit_reply(answer["reply"].get<std::string>()),
                      ordered_json{{"request_id", message_id}}, "reply:" + message_id);
    return ordered_json{{"ok", true}};
  }
  if (kind == "action") return service_action(con, cfg, clock, message_id, payload, apply_signal);
  if (kind == "instruction") return instructions::receive(con, cfg, clock, pair_id, message_id, payload);
  // A backstop: receive has already filtered by service_known_kind, so this is reached when a kind
  // is added to that list but has no branch here.
  throw ServiceError(UNKNOWN_OPERATION);
}

// Must list the kinds handled by service_dispatch and those receive handles itself. It is checked
// before the inbox insert, so an unknown kind leaves no row behind.
bool service_known_kind(const std::string& kind) {
  static const char* const kinds[] = {"pair", "heartbeat", "chat", "action", "receipt", "instruction",
                                      "workspace_read", "senses", "conversation_source"};
  for (const char* k : kinds)
    if (kind == k) return true;
  return false;
}

}  // namespace

// The note counts towards the limit. With a limit of 100 and a note of 20, an answer of 150
// characters is cut to 80 and ends at 100 in total. The note must be shorter than the limit, or
// the unsigned subtraction would wrap.
std::string fit_reply(const std::string& answer) {
  if (privacy::char_count(answer) <= queue::MAX_BODY_CHARS) return answer;
  const std::size_t note = privacy::char_count(FULL_ANSWER_NOTE);
  return privacy::cut_chars(answer, queue::MAX_BODY_CHARS - note) + FULL_ANSWER_NOTE;
}

// Starts a pairing and returns the offer for the phone. The offer contains the message key and the
// one-time token in plain form, so it needs the same care as the key.
ordered_json create_pair(Db& con, const util::Clock& clock, KeyStore& keys, const std::string& container) {
  if (!connectors::companion_transport::valid_container(container)) throw ServiceError(NEEDS_CONTAINER);
  const std::string pair_id = queue::new_uuid();
  // 24 bytes divide evenly by three and encode to 32 characters.
  std::string token = base64url_encode(util::random_bytes(24));
  const std::string key = generate_key();
  // Stored before the row is written, so no committed pair refers to a key that has not been put
  // yet.
  keys.put(key_service(pair_id), key);
  const util::Instant now = clock.now();
  const std::string expires = util::iso_utc(now + std::chrono::minutes(PAIRING_MINUTES));
  // The database gets the token's hash and the key's reference; the plain values leave only
  // through the offer.
  con.exec(
      "INSERT INTO companion_pairs(id, container, key_ref, token_hash, expires_at, state, created_at) "
      "VALUES (?, ?, ?, ?, ?, 'pending', ?)",
      {pair_id, container, key_service(pair_id), util::sha256_hex(token), expires, util::iso_utc(now)});
  con.commit();
  ordered_json offer = ordered_json::object();
  offer["version"] = 1;
  offer["pair_id"] = pair_id;
  offer["container"] = container;
  offer["key"] = base64_encode(key);
  offer["token"] = token;
  offer["expires_at"] = expires;
  return offer;
}

// Builds the link that carries the offer, through the configured web page if it is usable and
// otherwise through the app's own scheme.
std::string pair_link(const ordered_json& offer, const ordered_json& cfg) {
  // The base64url alphabet needs no escaping in a query or a fragment.
  const std::string data = base64url_encode(util::json_text(offer, util::JsonForm::Compact, util::NonAscii::Keep));
  std::string page;
  if (cfg.is_object() && cfg.contains("companion") && cfg["companion"].is_object())
    page = util::optional_text(cfg["companion"], "pair_page_url").value_or("");
  page = privacy::strip(page);
  const std::string https = "https://";
  if (page.rfind(https, 0) == 0) {
    // Cuts the page's own fragment and query so that the data can be appended: "/pair/?a=1#b" ends
    // as "/pair". When the mark is absent, find returns npos and substr keeps the whole text.
    page = page.substr(0, page.find('#'));
    page = page.substr(0, page.find('?'));
    while (!page.empty() && page.back() == '/') page.pop_back();
    // A bare scheme loses its slashes above and ends up shorter than the prefix, so it falls
    // through to the app link. The data follows "#" because browsers do not send the fragment to
    // the server.
    if (page.size() > https.size()) return page + "#data=" + data;
  }
  return "kavio://pair?data=" + data;
}

// A read-only summary: "expired" is worked out for the answer and not written back.
ordered_json status(Db& con, const util::Clock& clock) {
  const util::Instant now = clock.now();
  const std::string now_s = util::iso_utc(now);
  ordered_json pairs = ordered_json::array();
  bool any_paired = false;
  for (const auto& r : con.query(
           "SELECT id, device_name, state, expires_at, last_seen_at, last_error FROM companion_pairs "
           "WHERE state <> 'revoked' ORDER BY created_at DESC, rowid DESC")) {
    ordered_json p = ordered_json::object();
    p["id"] = r.get_text("id");
    p["device_name"] = r.opt_text("device_name") ? ordered_json(*r.opt_text("device_name")) : ordered_json();
    std::string state = r.get_text("state");
    ordered_json last_error = r.opt_text("last_error") ? ordered_json(*r.opt_text("last_error")) : ordered_json();
    // The same boundary as in receive, which requires now to be earlier than the expiry, so a pair
    // shown as expired can no longer be completed.
    if (state == "pending" && r.get_text("expires_at") <= now_s) {
      state = "expired";
      last_error = PAIRING_EXPIRED;
    }
    any_paired = any_paired || state == "paired";
    p["state"] = state;
    p["expires_at"] = r.get_text("expires_at");
    const auto seen = r.opt_text("last_seen_at");
    p["last_seen_at"] = seen ? ordered_json(*seen) : ordered_json();
    p["last_error"] = last_error;
    bool fresh = false;
    if (seen) {
      if (auto t = util::parse_iso_utc(*seen)) {
        // Fresh means seen less than 15 minutes ago: 899 whole seconds still count, 900 do not. A
        // last-seen time a second or more in the future gives a negative age and is not fresh, and
        // an unreadable one leaves the flag false.
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
        fresh = age >= 0 && age <= 899;
      }
    }
    p["fresh"] = fresh;
    pairs.push_back(std::move(p));
  }
  ordered_json out = ordered_json::object();
  out["pairs"] = std::move(pairs);
  out["queued"] = con.scalar_int("SELECT COUNT(*) FROM delivery_queue WHERE state = 'queued'").value_or(0);
  out["paired"] = any_paired;
  out["as_of"] = now_s;
  return out;
}

// Seals the pending deliveries for each paired phone. Trouble with one phone is noted on its row
// and the others are still served.
ordered_json export_envelopes(Db& con, const ordered_json& cfg, const util::Clock& clock, KeyStore& keys) {
  const std::string zone = util::configured_zone(cfg);
  ordered_json out = ordered_json::array();
  // The pairs are copied out first because the loop below may update and commit the same table.
  std::vector<std::pair<std::string, std::string>> paired;
  for (const auto& r : con.query("SELECT id, key_ref FROM companion_pairs WHERE state = 'paired' ORDER BY created_at, id"))
    paired.emplace_back(r.get_text("id"), r.get_text("key_ref"));
  for (const auto& [pair_id, key_ref] : paired) {
    std::string key;
    try {
      key = keys.get(key_ref);
      // A key of the wrong length is handled like a missing one: the pair gets an error and is
      // skipped.
      if (key.size() != KEY_BYTES) throw EnvelopeError(INVALID_KEY);
    } catch (const std::exception&) {
      service_set_error(con, pair_id, KEY_UNAVAILABLE);
      continue;
    }
    for (const queue::DeliveryRow& row : queue::pending(con, clock, pair_id, queue::PENDING_CAP)) {
      try {
        out.push_back(seal_bytes(key, queue::notification_plaintext(row, zone), pair_id, row.id, row.revision, "down"));
      } catch (const EnvelopeError& e) {
        // Any failure other than size is put down to the key, so the remaining rows of this pair
        // are left alone. Envelopes already sealed stay in the result.
        if (std::string(e.what()) != MESSAGE_TOO_LARGE) {
          service_set_error(con, pair_id, KEY_UNAVAILABLE);
          break;
        }
        // Too large to seal: this row alone is marked, the others still go.
        queue::receipt(con, clock, pair_id, row.id, row.revision, "failed");
      }
    }
  }
  return out;
}

// Takes one sealed envelope from the phone to its result. The order is fixed: find the pair, open
// the envelope, settle pairing, branch off the kinds with their own inbox handling, then record,
// run and close the message.
ordered_json receive(Db& con, const ordered_json& cfg, const util::Clock& clock, KeyStore& keys,
                     const ordered_json& envelope, const ChatCall& chat, const ApplySignal& apply_signal) {
  // Read from the unopened envelope because it selects the key. It is then passed to open_envelope
  // as the expected pair.
  const ordered_json pair_field = envelope.is_object() && envelope.contains("pair_id") ? envelope["pair_id"] : ordered_json();
  if (!pair_field.is_string()) throw ServiceError(NOT_PAIRED);
  const std::string pair_id = pair_field.get<std::string>();
  auto pair = con.query_one(
      "SELECT state, key_ref, token_hash, expires_at FROM companion_pairs WHERE id = ? AND state <> 'revoked'",
      {pair_id});
  if (!pair) throw ServiceError(NOT_PAIRED);

  ordered_json plain;
  try {
    plain = open_envelope(keys.get(pair->get_text("key_ref")), envelope, pair_id, "up");
  } catch (const std::exception&) {
    // Recorded and committed before the throw, so status can show why messages from this phone do
    // not arrive.
    service_set_error(con, pair_id, MESSAGE_UNVERIFIED);
    throw ServiceError(NOT_VERIFIED);
  }
  const std::string message_id = envelope["id"].get<std::string>();
  // A missing or non-text kind becomes empty, which matches no known kind and is refused further
  // down.
  const std::string kind = plain.contains("kind") && plain["kind"].is_string() ? plain["kind"].get<std::string>() : "";
  const util::Instant now = clock.now();
  const std::string now_s = util::iso_utc(now);

  // A pending pair accepts one thing, a "pair" message with the right token before the expiry. Any
  // other outcome gives the same PAIRING_EXPIRED error and leaves the row pending.
  if (pair->get_text("state") == "pending") {
    const auto token = plain.find("token");
    const bool ok = kind == "pair" && now_s < pair->get_text("expires_at") && token != plain.end() &&
                    token->is_string() &&
                    util::constant_time_equal(util::sha256_hex(token->get<std::string>()), pair->get_text("token_hash"));
    if (!ok) throw ServiceError(PAIRING_EXPIRED);
    std::string name = "iPhone";
    if (plain.contains("device_name") && plain["device_name"].is_string() &&
        !privacy::strip(plain["device_name"].get<std::string>()).empty())
      name = plain["device_name"].get<std::string>();
    // Clearing the hash retires the token, since no SHA-256 text equals an empty string.
    con.exec(
        "UPDATE companion_pairs SET state = 'paired', token_hash = '', device_name = ?, last_seen_at = ?, "
        "last_error = NULL WHERE id = ?",
        {privacy::cut_chars(name, MAX_DEVICE_NAME), now_s, pair_id});
    con.commit();
    return ordered_json{{"paired", true}, {"id", message_id}, {"state", "done"}};
  }
  // Answers a repeated pairing message as before, without changing the row, for a phone that
  // missed the first confirmation.
  if (kind == "pair") return ordered_json{{"paired", true}, {"id", message_id}, {"state", "done"}};
  if (!service_known_kind(kind)) throw ServiceError(UNKNOWN_OPERATION);
  // Sensor batches and reviewed recordings keep their own inbox rows (a
  // digest record, never the values or the transcript) and land through the
  // ingress coordinator.
  if (kind == "senses") return senses::_receive_senses(con, cfg, clock, pair_id, message_id, plain);
  if (kind == "conversation_source")
    return conversations::_receive_conversation(con, cfg, clock, pair_id, message_id, plain);

  // A known id must come from the same pair with the same content, otherwise it is a conflict. A
  // finished row returns its stored result without running the handler; a pending, processing or
  // failed one goes on and runs again.
  if (auto row = con.query_one("SELECT pair_id, payload_json, state, result_json FROM companion_inbox WHERE id = ?",
                               {message_id})) {
    const ordered_json stored = ordered_json::parse(row->get_text("payload_json"), nullptr, false);
    if (row->get_text("pair_id") != pair_id || stored.is_discarded() ||
        util::canonical_json(stored) != util::canonical_json(plain))
      throw ServiceError(IDENTITY_CONFLICT);
    if (row->get_text("state") == "done") {
      ordered_json result = ordered_json::parse(row->opt_text("result_json").value_or("{}"), nullptr, false);
      return result.is_object() ? result : ordered_json::object();
    }
  } else {
    con.exec(
        "INSERT INTO companion_inbox(id, pair_id, kind, payload_json, state, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 'pending', ?, ?)",
        {message_id, pair_id, kind, service_json(plain), now_s, now_s});
    // Committed before the handler runs, so the message is still on record if the handler fails or
    // the process stops.
    con.commit();
  }
  con.exec("UPDATE companion_inbox SET state = 'processing', updated_at = ? WHERE id = ?", {now_s, message_id});
  con.commit();

  try {
    ordered_json result = service_dispatch(con, cfg, clock, pair_id, message_id, kind, plain, chat, apply_signal);
    // Added before the result is stored, so a replay returns the same fields as the first answer.
    result["id"] = message_id;
    result["state"] = "done";
    // Stays open until the commit below. The "done" state, the handler's uncommitted queue rows,
    // the last-seen time and the heartbeat therefore land together or not at all.
    con.exec("UPDATE companion_inbox SET state = 'done', result_json = ?, updated_at = ? WHERE id = ?",
             {service_json(result), now_s, message_id});
    if (kind == "action" && result.value("ok", false) == true)
      queue::action_response(con, clock, pair_id, plain["delivery_id"].get<std::string>(),
                      plain["revision"].get<std::int64_t>());
    con.exec("UPDATE companion_pairs SET last_seen_at = ?, last_error = NULL WHERE id = ?", {now_s, pair_id});
    context::heartbeats::success(con, clock, "companion");
    con.commit();
    return result;
  } catch (const std::exception&) {
    // The handler's open work is undone first; the "failed" mark then gets its own commit, so it
    // does not vanish with the rollback.
    if (con.in_transaction()) con.rollback();
    con.exec("UPDATE companion_inbox SET state = 'failed', updated_at = ? WHERE id = ?", {now_s, message_id});
    con.commit();
    // Replaces whatever error the handler raised, so the caller sees one retry message for any
    // failure in this block. Sending the same envelope again takes the existing-row path above.
    throw ServiceError(SAVED_FOR_RETRY);
  }
}

}  // namespace kavio::companion
