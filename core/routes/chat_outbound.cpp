// The owner's chat drafts (GET/POST /api/chat/outbound: waiting drafts,
// receipts, the setup notice, his own words replacing a draft), the open
// interactions he may answer (GET/POST /api/chat/interactions) and the
// bridge lines (GET /api/chat/bridges).
#include <nlohmann/json.hpp>

#include "chat/tools/send.hpp"
#include "chat/verify/continuity.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "routes/chat.hpp"
#include "http/frame.hpp"
#include "http/query.hpp"

namespace kavio::routes::chat_routes {

using http::parse_query;
using nlohmann::ordered_json;

// Builds the whole view first and closes the database before the reply is written, so a slow
// client does not keep the connection to the store open.
void get_chat_outbound(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  store::Db con = server.con();
  const ordered_json body = chat::send::view(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}

// Turns the owner's text into an edit of a waiting draft: shape and length are checked before the
// database is opened, and chat::send::edit then decides whether the draft can still change.
void post_chat_outbound(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  // With exceptions off, malformed JSON comes back as a discarded value, which the next check
  // turns into a 400.
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  const char* bad = "expected JSON {action_id, body}";
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, bad);
  const auto id = body.find("action_id");
  const auto words = body.find("body");
  // The order matters: each iterator is compared with end() before it is read. A JSON true is not
  // an integer, so it cannot pass as action 1.
  if (id == body.end() || !id->is_number_integer() || words == body.end() || !words->is_string()) return ex.deny(400, bad);
  const std::string text = words->get<std::string>();
  // Emptiness is judged after stripping but length before it, so 4000 characters plus one trailing
  // blank count as 4001 and are refused.
  if (privacy::strip(text).empty() || privacy::char_count(text) > 4000) return ex.deny(400, bad);
  const auto cfg = server.cfg();
  store::Db con = server.con();
  const ordered_json r = chat::send::edit(con, *cfg, server.clock(), id->get<std::int64_t>(), privacy::strip(text));
  con.close();
  // A missing status reads as an empty string and so also counts as not edited.
  if (r.value("status", std::string()) != "edited")
    return ex.deny(409, r.contains("line") ? r["line"].get<std::string>() : std::string("this draft is no longer waiting"));
  // The id comes from the edit result, not from the request: an edited draft continues under that
  // id, and the one sent in then answers 409.
  ex.json({{"ok", true}, {"action_id", r["action_id"]}});
}

}  // namespace kavio::routes::chat_routes

namespace kavio::routes::chat_routes {

namespace {
constexpr const char* BAD_INTERACTION = "Invalid or unavailable interaction";
}

// Open interactions, eight a page, with each message restored for his display.
void get_chat_interactions(RouteHost& server, Exchange& ex) {
  std::int64_t offset = 0;
  for (const auto& [k, v] : parse_query(ex.request().query)) {
    if (k != "offset") continue;
    // Nine digits at most keep the value at or below 999999999, so stoll cannot overflow; "-1" and
    // "x" fail the digit test. When offset is repeated, the last one wins.
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
      return ex.deny(400, BAD_INTERACTION);
    offset = std::stoll(v);
  }
  const auto cfg = server.cfg();
  store::Db con = server.con();
  ordered_json snap;
  try {
    snap = chat::continuity::snapshot(con, *cfg, server.clock(), 8, nullptr, offset);
  } catch (const util::ValueError&) {
    con.close();
    return ex.deny(400, BAD_INTERACTION);
  }
  // Restoring the messages reads the database, so it has to happen before the close.
  for (auto& item : snap["items"]) item["message"] = privacy::rehydrate(con, item["message"].get<std::string>());
  con.close();
  ex.json(snap);
}

void post_chat_interactions(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, BAD_INTERACTION);
  // An absent key becomes null, which then fails its type check below.
  const ordered_json id = body.value("interaction_id", ordered_json()), state = body.value("state", ordered_json()),
                     quote = body.value("owner_quote", ordered_json()), key = body.value("request_key", ordered_json());
  // Each type test stands before the get that relies on it, since get throws on the wrong type. A
  // key such as "request-0001" has 12 characters and fits the range of 8 to 100.
  const bool ok = id.is_number_integer() && id.get<std::int64_t>() >= 1 && (state == "addressed" || state == "dismissed") &&
                  quote.is_string() && !privacy::strip(quote.get<std::string>()).empty() &&
                  privacy::char_count(quote.get<std::string>()) <= 4000 && key.is_string() &&
                  privacy::char_count(key.get<std::string>()) >= 8 && privacy::char_count(key.get<std::string>()) <= 100;
  if (!ok) return ex.deny(400, BAD_INTERACTION);
  const auto cfg = server.cfg();
  store::Db con = server.con();
  // Whatever resolve decides goes out with status 200; a conversation already settled is told in
  // the body's reason.
  const ordered_json r = chat::continuity::resolve(con, *cfg, server.clock(), id, state, quote, key);
  con.close();
  ex.json(r);
}

void get_chat_bridges(RouteHost&, Exchange& ex) { ex.json(chat::conversation_bridges::catalog()); }

}  // namespace kavio::routes::chat_routes
