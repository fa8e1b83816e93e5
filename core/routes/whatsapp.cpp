#include "routes/whatsapp.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "actions/executors/native_mcp.hpp"
#include "config/profile_paths.hpp"
#include "connectors/whatsapp/pairing.hpp"
#include "connectors/whatsapp/reader.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"
#include "words/platform_words.hpp"

namespace kavio::routes::whatsapp_routes {

namespace fs = std::filesystem;
namespace wa = connectors::whatsapp;
using http::MAX_JSON_BODY;
using nlohmann::ordered_json;

namespace {

wa::sender::Profile wa_profile(RouteHost& server) { return {server.db_path(), server.cfg_path()}; }

// The candidates' labels in this platform's words ("this Mac" elsewhere reads "this computer").
ordered_json wa_session_state(RouteHost& server) {
  ordered_json state = wa::reader::current(*server.cfg(), server.db_path(), server.cfg_path());
  for (auto& c : state["candidates"]) c["label"] = platform::words::localize(c["label"].get<std::string>());
  return state;
}

// The server's clock for the pairing run, which the server outlives.
std::shared_ptr<const util::Clock> wa_clock(RouteHost& server) {
  return std::shared_ptr<const util::Clock>(std::shared_ptr<const util::Clock>(), &server.clock());
}

wa::sender::StatusCall wa_status_call() {
  return [](const ordered_json& cfg, const std::string& account) {
    return actions::executors::native_mcp::call(cfg, "whatsapp_status", ordered_json{{"account_id", account}});
  };
}

}  // namespace

void post_setup_whatsapp_session(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "invalid json");
  const std::string use = body.is_object() && body.contains("use") && body["use"].is_string()
                              ? body["use"].get<std::string>() : std::string();
  const auto choice = wa::reader::choose(use, *server.cfg(), server.db_path(), server.cfg_path());
  if (!choice) return ex.deny(400, "unknown session choice");
  persist_cfg_override(server, *choice);
  ex.json(ordered_json{{"ok", true}, {"session", wa_session_state(server)}});
}

void get_setup_whatsapp_status(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  const std::string store = paths::session(server.db_path(), server.cfg_path(), cfg.get());
  ordered_json body = wa::pairing::status(store);
  body["session"] = wa_session_state(server);
  ex.json(body);
}

void post_setup_whatsapp_pair(RouteHost& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  const auto cfg = server.cfg();
  wa::pairing::Options o;
  o.store = paths::session(server.db_path(), server.cfg_path(), cfg.get());
  o.spool = (fs::path(paths::spool(*cfg, server.db_path(), server.cfg_path())) / "whatsapp").string();
  o.clock = wa_clock(server);
  ordered_json body = wa::pairing::start_pairing(std::move(o))->status();
  const std::string state = body["state"].get<std::string>();
  if (state == "waiting_qr" || state == "qr_ready" || state == "paired")
    persist_cfg_path(server, {"messages", "whatsapp", "enabled"}, true);
  body["session"] = wa_session_state(server);
  ex.json(body);
}

void get_setup_whatsapp_sender_status(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  ordered_json body = ordered_json::object();
  body["sender"] = wa::sender::pairing::status(*cfg, wa_status_call(), &server.clock(), wa_profile(server));
  const auto sender = wa::read_sender_settings(*cfg);
  body["enabled"] = sender.enabled;
  body["selected_account_id"] = sender.account_id;
  ex.json(body);
}

void post_setup_whatsapp_sender_enable(RouteHost& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  persist_cfg_path(server, {"actions", "whatsapp_sender", "enabled"}, true);
  ex.json(ordered_json{{"enabled", wa::read_sender_settings(*server.cfg()).enabled}});
}

void post_setup_whatsapp_sender_pair(RouteHost& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  const auto cfg = server.cfg();
  if (!wa::read_sender_settings(*cfg).enabled) return ex.deny(409, "enable WhatsApp sending first");
  ex.json(wa::sender::pairing::start(*cfg, &server.clock(), wa_profile(server)));
}

void post_setup_whatsapp_sender_select(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "invalid json");
  const std::string account = body.is_object() && body.contains("account_id") && body["account_id"].is_string()
                                  ? body["account_id"].get<std::string>() : std::string();
  const auto cfg = server.cfg();
  const ordered_json shown = wa::sender::pairing::status(*cfg, wa_status_call(), &server.clock(), wa_profile(server));
  if (account.empty() || shown.value("state", "") != "ready" || shown.value("account_id", "") != account)
    return ex.deny(409, "sender account is not ready for selection");
  persist_cfg_override(server, ordered_json{{"actions", {{"whatsapp_sender", {{"enabled", true}, {"account_id", account}}}}}});
  ex.json(ordered_json{{"selected_account_id", account}, {"enabled", true}});
}

void post_setup_whatsapp_sender_cancel(RouteHost& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  ex.json(wa::sender::pairing::cancel(wa_profile(server)));
}

void register_whatsapp_routes() {
  http::register_route("GET", "/api/setup/whatsapp/status", get_setup_whatsapp_status);
  http::register_route("GET", "/api/setup/whatsapp-sender/status", get_setup_whatsapp_sender_status);
  http::register_route("POST", "/api/setup/whatsapp/pair", post_setup_whatsapp_pair);
  http::register_route("POST", "/api/setup/whatsapp-sender/enable", post_setup_whatsapp_sender_enable);
  http::register_route("POST", "/api/setup/whatsapp-sender/pair", post_setup_whatsapp_sender_pair);
  http::register_route("POST", "/api/setup/whatsapp-sender/select", post_setup_whatsapp_sender_select);
  http::register_route("POST", "/api/setup/whatsapp-sender/cancel", post_setup_whatsapp_sender_cancel);
  http::register_route("POST", "/api/setup/whatsapp/session", post_setup_whatsapp_session);
}

}  // namespace kavio::routes::whatsapp_routes
