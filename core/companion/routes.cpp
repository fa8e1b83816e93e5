/*
 * Turns companion requests into calls on the pairing, queue and service code and answers with a
 * status and a JSON body. A request enters at handle, which checks the token, the path and the
 * body before it takes the lock, opens a connection and passes control to route_export or
 * route_post. The status request branches off ahead of the lock. IngressUnavailable and ValueError
 * become fixed texts in handle after a rollback; other exceptions go on to the caller.
 */
#include "companion/routes.hpp"

#include <chrono>
#include <cstdio>

#include "agenda/day/day_view.hpp"
#include "companion/helper.hpp"
#include "companion/keys.hpp"
#include "companion/maintenance.hpp"
#include "companion/qr.hpp"
#include "deliver/companion_queue.hpp"
#include "companion/workspace.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/normalise.hpp"

namespace kavio::companion::routes {

namespace queue = deliver::companion_queue;

using nlohmann::ordered_json;
using store::Db;

namespace {

const char* const ROUTE_ACK_KEYS[] = {"recording_id", "revision", "op", "ok", "error", "source_state", "node_id",
                                      "instruction_id"};

// Gives a label such as "10 Mar, 12:00" in the given zone, or an empty string when the timestamp
// does not parse. A zone that makes to_local throw falls back to UTC, so one bad setting does not
// cost the whole status reply.
std::string route_seen_label(const std::string& seen, const std::string& zone) {
  auto t = util::parse_iso_utc(seen);
  if (!t) return "";
  util::LocalTime local;
  try {
    local = util::to_local(*t, zone);
  } catch (...) {
    local = util::to_local(*t, "UTC");
  }
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Taking the day's floor off the local time leaves the time since midnight, which hh_mm_ss
  // splits into hours and minutes.
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::minutes>(local.wall - day)};
  char buf[32];
  // Chrono counts months from 1, so March is 3 and reads months[2].
  std::snprintf(buf, sizeof buf, "%02u %s, %02d:%02d", static_cast<unsigned>(ymd.day()),
                months[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

// Queues a fresh snapshot unless no phone is paired or the last snapshot is too recent.
void route_maybe_snapshot(Host& host, Db& con, const ordered_json& cfg) {
  const util::Clock& clock = *host.clock;
  if (!con.scalar_int("SELECT 1 FROM companion_pairs WHERE state = 'paired' LIMIT 1")) return;
  const auto updated = con.scalar_text("SELECT updated_at FROM delivery_queue WHERE dedupe_key = 'current-snapshot'");
  const std::string cutoff = util::iso_utc(clock.now() - std::chrono::seconds(SNAPSHOT_EVERY_SECONDS));
  // Both values are ISO UTC text, so comparing them as strings follows time order as long as they
  // share one format. With an update at 12:00:00, a call at 12:00:10 has the cutoff 11:59:40 and
  // returns; at 12:00:30 the two are equal and the snapshot is rebuilt.
  if (updated && *updated > cutoff) return;
  // The window's day goes to the phone as the window shows it; a day that
  // cannot be read leaves the rest of the snapshot going. Shareable chat
  // turns join it once they are part of this build.
  ordered_json day = ordered_json::object();
  try {
    day = agenda::day_view::day_payload(con, cfg, clock);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quendo: companion snapshot without the day: %s\n", util::class_name(e).c_str());
  }
  queue::Enqueue e;
  e.kind = "snapshot";
  e.payload = workspace::build_snapshot(con, clock, cfg, day, ordered_json::array());
  // Must stay the key that the age check above looks up; under another key the check would find no
  // row and each export would build a snapshot again.
  e.dedupe_key = "current-snapshot";
  queue::enqueue(con, clock, e);
}

Answer route_export(Host& host, Db& con, const ordered_json& cfg) {
  // Runs before the envelopes are gathered, so that a snapshot queued here can leave with this
  // same export.
  route_maybe_snapshot(host, con, cfg);
  ordered_json envelopes = export_envelopes(con, cfg, *host.clock, *host.keys);
  ordered_json pairs = ordered_json::array();
  const std::string now = util::iso_utc(host.clock->now());
  // A pending pair is listed until its offer expires; revoked pairs drop out at once.
  for (const auto& r : con.query(
           "SELECT id, container, state FROM companion_pairs WHERE state = 'paired' OR "
           "(state = 'pending' AND expires_at > ?) ORDER BY created_at, id",
           {now}))
    pairs.push_back({{"id", r.get_text("id")}, {"container", r.get_text("container")}, {"state", r.get_text("state")}});
  return {200, ordered_json{{"envelopes", std::move(envelopes)}, {"pairs", std::move(pairs)}}};
}

// The offer's key and token leave in the reply only inside the QR drawing; the plain fields are
// the pair id and the expiry. A link too long for a QR code makes qr_svg throw, which handle turns
// into a 400.
Answer route_pair(Host& host, Db& con, const ordered_json& cfg) {
  std::string container;
  if (cfg.contains("companion")) container = util::optional_text(cfg["companion"], "container").value_or("");
  const ordered_json offer = create_pair(con, *host.clock, *host.keys, container);
  const std::string link = pair_link(offer, cfg);
  ordered_json reply = ordered_json::object();
  reply["qr_svg"] = qr_svg(link);
  reply["pair_id"] = offer["pair_id"];
  reply["expires_at"] = offer["expires_at"];
  return {200, reply};
}

// Hands the envelope to receive, then does the two follow-ups: an acknowledgement for a finished
// request and the channel switch after a pairing.
Answer route_inbound(Host& host, Db& con, const ordered_json& cfg, const ordered_json& body) {
  ChatCall chat = host.chat ? host.chat : loopback_chat(host.port, host.token.value_or(""));
  ordered_json result = receive(con, cfg, *host.clock, *host.keys, body, chat, host.apply_signal);
  if (result.value("state", "") == "done") {
    ordered_json payload = ordered_json::object();
    payload["request_id"] = body["id"];
    payload["state"] = "done";
    // Copies just the listed keys that the result holds, so other fields of the result stay out of
    // the acknowledgement.
    for (const char* k : ROUTE_ACK_KEYS)
      if (result.contains(k)) payload[k] = result[k];
    queue::Enqueue e;
    e.kind = "ack";
    e.payload = payload;
    // Request p1 gives ack:p1, which keeps the acknowledgements of different requests apart in the
    // queue.
    e.dedupe_key = "ack:" + body["id"].get<std::string>();
    queue::enqueue(con, *host.clock, e);
  }
  if (result.value("paired", false) == true) {
    std::string channel;
    if (cfg.contains("delivery") && cfg["delivery"].is_object())
      channel = util::optional_text(cfg["delivery"], "channel").value_or("");
    // Pairing moves an unset or "auto" channel to the companion; a channel configured by name is
    // kept.
    if ((channel.empty() || channel == "auto") && host.persist_cfg)
      host.persist_cfg(ordered_json{{"delivery", {{"channel", "companion"}}}});
  }
  return {200, result};
}

Answer route_post(Host& host, Db& con, const std::string& path, const ordered_json& body) {
  // Holding the shared pointer for the whole call keeps this configuration alive even if
  // persist_cfg makes the host replace its own copy meanwhile.
  const auto cfg_ptr = host.cfg();
  const ordered_json& cfg = *cfg_ptr;
  if (path == "/api/companion/pair") return route_pair(host, con, cfg);
  if (path == "/api/companion/inbound") return route_inbound(host, con, cfg, body);
  if (path == "/api/companion/uploaded") {
    // The types are checked before the get calls, since a mismatch there would throw a JSON
    // exception that handle does not catch.
    if (!body.is_object() || !body.contains("pair_id") || !body["pair_id"].is_string() ||
        !body.contains("delivery_id") || !body["delivery_id"].is_string() || !body.contains("revision") ||
        !body["revision"].is_number_integer())
      return {400, ordered_json{{"error", NEEDS_ATTENTION}}};
    // The body's own status is not consulted: this route records uploads.
    const bool ok = queue::receipt(con, *host.clock, body["pair_id"].get<std::string>(),
                            body["delivery_id"].get<std::string>(), body["revision"].get<std::int64_t>(), "uploaded");
    return {200, ordered_json{{"ok", ok}}};
  }
  if (path == "/api/companion/revoke") {
    if (!body.is_object() || !body.contains("pair_id") || !body["pair_id"].is_string())
      return {400, ordered_json{{"error", NEEDS_ATTENTION}}};
    const std::string pair_id = body["pair_id"].get<std::string>();
    // Committed before the key is removed, so a key store that fails leaves the pair revoked and
    // answers 400; repeating the call tries the removal again. An unknown id matches no row and
    // still goes on to the removal.
    con.exec("UPDATE companion_pairs SET state = 'revoked' WHERE id = ?", {pair_id});
    con.commit();
    // A revoked pair's key is of no further use: it leaves the secret store.
    try {
      host.keys->remove(key_service(pair_id));
    } catch (const std::exception&) {
      return {400, ordered_json{{"error", NEEDS_ATTENTION}}};
    }
    return {200, ordered_json{{"ok", true}}};
  }
  if (path == "/api/companion/retire-test-notifications") {
    // Anything but a JSON true is a dry run: the string "true" reports the matches and cancels
    // nothing.
    const bool apply = body.is_object() && body.contains("apply") && body["apply"].is_boolean() &&
                       body["apply"].get<bool>();
    return {200, retire_test_notifications(con, *host.clock, apply)};
  }
  if (path == "/api/companion/transport-status") {
    // Anything but a JSON true counts as a failure and puts the same text on each pending or
    // paired row. A true sets last_error to null whatever it held before.
    const bool ok = body.is_object() && body.contains("ok") && body["ok"].is_boolean() && body["ok"].get<bool>();
    con.exec("UPDATE companion_pairs SET last_error = ? WHERE state IN ('pending', 'paired')",
             {ok ? store::Param(nullptr) : store::Param(TRANSPORT_UNAVAILABLE)});
    con.commit();
    return {200, ordered_json{{"ok", true}}};
  }
  // handle lets through just the paths in its posts table, so a new route needs an entry there and
  // a branch here; with the entry alone it ends in this 404.
  return {404, ordered_json{{"error", UNKNOWN_ROUTE}}};
}

}  // namespace

bool is_companion_path(const std::string& path) { return path.rfind(PREFIX, 0) == 0; }

// Recursive, so code that runs under handle's lock may take it again on the same thread. The local
// static is built once, on first use, even when threads race to it.
std::recursive_mutex& companion_lock() {
  static std::recursive_mutex mu;
  return mu;
}

ordered_json status_reply(Host& host) {
  const auto cfg = host.cfg();
  Db con = host.con();
  ordered_json s = status(con, *host.clock);
  const std::string zone = util::configured_zone(*cfg);
  for (auto& p : s["pairs"]) {
    // The label is set for each pair, null when there is no last_seen_at text, so a reader can
    // count on the key.
    if (p["last_seen_at"].is_string()) p["last_seen_label"] = route_seen_label(p["last_seen_at"].get<std::string>(), zone);
    else p["last_seen_label"] = nullptr;
  }
  s["helper_available"] = helper_available(*cfg, host.exe_dir);
  s["helper_ready"] = helper_ready(*cfg, host.exe_dir);
  std::string container;
  if (cfg->contains("companion")) container = util::optional_text((*cfg)["companion"], "container").value_or("");
  s["container_configured"] = !container.empty();
  return s;
}

Answer handle(Host& host, const std::string& method, const std::string& path, const std::string& body) {
  // Comes first, so without a token even an unknown path answers 403 and not 404.
  if (!host.token || host.token->empty()) return {403, ordered_json{{"error", NO_TOKEN}}};
  if (method == "GET" && path == "/api/companion/status") return {200, status_reply(host)};
  static const char* const posts[] = {"/api/companion/pair", "/api/companion/inbound", "/api/companion/uploaded",
                                      "/api/companion/revoke", "/api/companion/retire-test-notifications",
                                      "/api/companion/transport-status"};
  bool known_post = false;
  for (const char* p : posts) known_post = known_post || path == p;
  const bool is_export = method == "GET" && path == "/api/companion/export";
  if (!is_export && !(method == "POST" && known_post)) return {404, ordered_json{{"error", UNKNOWN_ROUTE}}};
  ordered_json parsed;
  if (method == "POST") {
    // The size is tested before parsing: 800000 bytes pass and 800001 are refused.
    if (body.size() > MAX_COMPANION_BODY) return {400, ordered_json{{"error", NEEDS_ATTENTION}}};
    parsed = ordered_json::parse(body, nullptr, false);
    // An empty body is not valid JSON, so a POST without arguments must still send something like
    // {}.
    if (parsed.is_discarded()) return {400, ordered_json{{"error", NEEDS_ATTENTION}}};
  }
  // Declared before con, so the connection is destroyed before the lock is released, whichever way
  // the function ends.
  std::lock_guard<std::recursive_mutex> lock(companion_lock());
  Db con = host.con();
  try {
    // The temporary shared pointer lives until the full expression ends, so the reference stays
    // valid throughout route_export.
    if (is_export) return route_export(host, con, *host.cfg());
    return route_post(host, con, path, parsed);
  } catch (const IngressUnavailable&) {
    // A throw can come halfway through a transaction; the rollback drops its unfinished writes
    // before the answer goes out.
    if (con.in_transaction()) con.rollback();
    return {503, ordered_json{{"error", SENSOR_SAVED}}};
  } catch (const util::ValueError&) {
    if (con.in_transaction()) con.rollback();
    return {400, ordered_json{{"error", NEEDS_ATTENTION}}};
  }
}

ChatCall loopback_chat(int port, const std::string& token) {
  // Port and token are captured by value, so the callable does not depend on the Host. The message
  // id is sent as both turn_id and companion_request_id, so a retry of one message carries the
  // same ids. route_inbound passes this callable on while companion_lock is held, so a chat
  // handler on another thread must not wait for that lock.
  return [port, token](const std::string& message_id, const std::string& text) -> ordered_json {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
    req.headers = {{"Content-Type", "application/json"}, {"Cookie", "kavio_session=" + token}};
    req.body = util::json_text(ordered_json{{"message", text}, {"turn_id", message_id},
                                            {"companion_request_id", message_id}},
                               util::JsonForm::Compact);
    req.timeout_seconds = CHAT_TIMEOUT_SECONDS;
    req.max_body_bytes = 4 * 1024 * 1024;
    const net::HttpResponse r = net::http_request(req);
    // A failed status and, below, an unreadable reply throw the same error, so the caller handles
    // both alike.
    if (!r.ok()) throw ServiceError(SAVED_FOR_RETRY);
    ordered_json parsed = ordered_json::parse(r.body, nullptr, false);
    if (parsed.is_discarded()) throw ServiceError(SAVED_FOR_RETRY);
    return parsed;
  };
}

}  // namespace kavio::companion::routes
