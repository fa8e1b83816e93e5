// GET/POST /api/chat/outbound: the owner's waiting chat drafts, their
// receipts and the setup notice, and his own words replacing a draft.
#include <nlohmann/json.hpp>

#include "chat/send.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "webserver/chat_routes.hpp"
#include "webserver/http_frame.hpp"
#include "webserver/window_server.hpp"

namespace kavio::webserver {

using nlohmann::ordered_json;

void get_chat_outbound(WindowServer& server, Exchange& ex) {
  const auto cfg = server.cfg();
  store::Db con = server.con();
  const ordered_json body = chat::send::view(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}

void post_chat_outbound(WindowServer& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  // Parsing without exceptions turns malformed JSON into a discarded value, which gets the same
  // 400 as a wrong shape.
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  const char* bad = "expected JSON {action_id, body}";
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, bad);
  const auto id = body.find("action_id");
  const auto words = body.find("body");
  // The end() checks come first because the iterators are dereferenced right after them. Booleans
  // and fractions are not integers here, so true or 1.5 is refused as an id.
  if (id == body.end() || !id->is_number_integer() || words == body.end() || !words->is_string()) return ex.deny(400, bad);
  const std::string text = words->get<std::string>();
  // The length is taken before stripping: 4000 characters plus a trailing space are refused,
  // although the stripped text would fit.
  if (privacy::strip(text).empty() || privacy::char_count(text) > 4000) return ex.deny(400, bad);
  const auto cfg = server.cfg();
  store::Db con = server.con();
  const ordered_json r = chat::send::edit(con, *cfg, server.clock(), id->get<std::int64_t>(), privacy::strip(text));
  con.close();
  // Any status but "edited" becomes a 409, with the sentence edit() supplied if it gave one.
  if (r.value("status", std::string()) != "edited")
    return ex.deny(409, r.contains("line") ? r["line"].get<std::string>() : std::string("this draft is no longer waiting"));
  ex.json({{"ok", true}, {"action_id", r["action_id"]}});
}

}  // namespace kavio::webserver
