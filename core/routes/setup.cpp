#include "routes/setup.hpp"

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "calendar/setup.hpp"
#include "capabilities/snapshot.hpp"
#include "connectors/messages/imap/login.hpp"
#include "connectors/messages/imap/poll.hpp"
#include "keychain/keychain.hpp"
#include "llm/local_model_setup.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"
#include "routes/accounts.hpp"
#include "routes/mail_send.hpp"
#include "routes/setup_links.hpp"
#include "words/platform_words.hpp"

namespace kavio::routes::setup_routes {

using accounts_routes::accounts_state;
using nlohmann::ordered_json;

// The same rows and count as the command-line health check, collected with
// a fresh capability snapshot on this request's connection; a category that
// raised is its own failed row, and no exception text reaches the page.
void get_setup_status(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body;
  try {
    capabilities::Probes probes;
    probes.serving_port = server.port();
    const ordered_json snap = capabilities::refresh_snapshot(con, *server.cfg(), server.clock(), probes);
    body = ordered_json{{"checks", capabilities::checks_with_rows(snap, capabilities::load_checks(con))},
                        {"problems", snap["attention_count"]}};
  } catch (const std::exception&) {
    body = ordered_json{{"checks", ordered_json::array({ordered_json{
                                       {"name", "health check"}, {"ok", false}, {"detail", "The health check could not run."}}})},
                        {"problems", 1}};
  }
  con.close();
  ex.json(body);
}

void get_setup_links(RouteHost& server, Exchange& ex) {
  ordered_json body = ordered_json::object();
  body["links"] = setup_links::links(*server.cfg());
  body["providers"] = setup_links::PROVIDER_LINKS();
  ex.json(body);
}

// Only a key of the list opens anything; no address from the request is opened.
void post_setup_open(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = raw->empty() ? ordered_json::object() : ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, "invalid json");
  std::string key;
  if (body.is_object() && body.contains("key") && body["key"].is_string()) key = body["key"].get<std::string>();
  const auto url = setup_links::open_link(key, *server.cfg(), accounts_state(server).opener);
  if (!url) return ex.deny(404, "unknown page");
  ex.json(ordered_json{{"ok", true}, {"url", *url}});
}

// A calendar's secret feed address goes to the secret store under its name;
// no answer, refusal or log line carries the address.
void post_setup_keychain(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("account") || !body["account"].is_string() ||
      !body.contains("secret") || !body["secret"].is_string()) {
    ex.deny(400, "expected JSON {account, secret}");
    return;
  }
  std::string account = body["account"].get<std::string>();
  const char* blanks = " \t\r\n\f\v";
  account.erase(0, std::min(account.find_first_not_of(blanks), account.size()));
  account.erase(account.find_last_not_of(blanks) + 1);
  std::size_t chars = 0;
  for (unsigned char c : account) chars += (c & 0xC0) != 0x80;
  if (chars == 0 || chars > calendar::setup::MAX_SETUP_ACCOUNT_CHARS) {
    ex.deny(400, "account must be 1-100 chars");
    return;
  }
  const std::string secret = body["secret"].get<std::string>();
  if (secret.rfind("https://", 0) != 0) {
    ex.deny(400, "secret must be a https:// address");
    return;
  }
  platform::keychain::KeychainCommand add;
  add.argv = {"security", "add-generic-password", "-U", "-s", calendar::setup::SETUP_KEYCHAIN_SERVICE, "-a", account, "-w"};
  add.secret = secret;
  if (server.keychain_runner()(add).exit_code != 0) {
    ex.deny(500, "keychain write failed for " + account);
    return;
  }
  ex.json(ordered_json{{"ok", true}});
}

// The mail account's check and save. The password goes to the secret store
// only; no answer, refusal or log line names it.
namespace {

// The CA file of the mail body: the one saved when the body names none, ""
// when it names an empty one; none after a refusal.
std::optional<std::string> mail_ca_file(Exchange& ex, const std::string& raw, const ordered_json& cfg) {
  const ordered_json body = ordered_json::parse(raw, nullptr, false);
  std::string ca = connectors::messages::read_imap_settings(cfg).ca_file;
  if (body.is_object() && body.contains("ca_file") && !body["ca_file"].is_null()) {
    if (!body["ca_file"].is_string()) {
      ex.json(ordered_json{{"error", "CA file: a path to a PEM file."}, {"field", "ca_file"}}, 400);
      return std::nullopt;
    }
    ca = body["ca_file"].get<std::string>();
    const char* blanks = " \t\r\n\f\v";
    ca.erase(0, std::min(ca.find_first_not_of(blanks), ca.size()));
    ca.erase(ca.find_last_not_of(blanks) + 1);
  }
  if (auto no = mail_send_routes::ca_file_refusal(util::expand_user(ca), "CA file")) {
    ex.json(ordered_json{{"error", *no}, {"field", "ca_file"}}, 400);
    return std::nullopt;
  }
  return ca;
}

}  // namespace

void post_setup_mail_test(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  ordered_json cfg = *server.cfg();
  auto parsed = connectors::messages::imap::parse_mail_setup_body(*raw, connectors::messages::read_imap_settings(cfg), false);
  if (auto* no = std::get_if<connectors::messages::imap::MailSetupRefusal>(&parsed)) return ex.deny(no->status, no->message);
  const auto ca = mail_ca_file(ex, *raw, cfg);
  if (!ca) return;
  // The server is trusted through the CA file typed, not yet the saved one.
  cfg["messages"]["imap"]["ca_file"] = *ca;
  ex.json(connectors::messages::imap::mail_test_reply(std::get<connectors::messages::imap::MailSetupBody>(parsed), cfg, {}));
}

void post_setup_mail_save(RouteHost& server, Exchange& ex) {
  namespace imap = connectors::messages::imap;
  auto raw = ex.read_body();
  if (!raw) return;
  auto parsed = imap::parse_mail_setup_body(*raw, connectors::messages::read_imap_settings(*server.cfg()), true);
  if (auto* no = std::get_if<imap::MailSetupRefusal>(&parsed)) return ex.deny(no->status, no->message);
  const auto& body = std::get<imap::MailSetupBody>(parsed);
  const auto ca = mail_ca_file(ex, *raw, *server.cfg());
  if (!ca) return;
  // The configuration changes only once the password is stored.
  if (!imap::store_mail_password(body.username, body.password, server.keychain_runner()).first)
    return ex.deny(500, "could not store the app password for " + body.username);
  persist_cfg_override(server, ordered_json{{"messages", {{"imap", {{"host", body.host},
                                                                   {"username", body.username},
                                                                   {"keychain_password", true},
                                                                   {"ca_file", *ca}}}}}});
  store::Db con = server.con();
  imap::forget_mail_proof(con);
  con.commit();
  ex.json(ordered_json{{"ok", true}});
}

// The setup page's Calendars section: feed names, the first read, the page's facts.
void post_setup_calendars(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  auto parsed = calendar::setup::parse_calendars_body(*raw);
  if (auto* err = std::get_if<std::string>(&parsed)) return ex.deny(400, *err);
  const auto& body = std::get<calendar::setup::CalendarsBody>(parsed);
  persist_cfg_override(server, calendar::setup::calendars_override(body));
  store::Db con = server.con();
  calendar::setup::grant_for(con, body);
  con.commit();
  ex.json(ordered_json{{"ok", true}});
}

void post_setup_sync_calendar(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  store::Db con = server.con();
  ex.json(calendar::setup::sync_calendar_reply(con, *server.cfg(), server.clock(), server.keychain_runner()));
}

void get_setup_info(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body = calendar::setup::setup_info(con, *server.cfg(), server.port());
  // The page names the store the addresses go to in this platform's words.
  body["secret_store"] = platform::words::SECRET_STORE;
  body["this_computer"] = platform::words::THIS_COMPUTER;
  ex.json(body);
}

// The packaged small model's setup state and the owner's retry of a failed one.
void get_private_ai(RouteHost& server, Exchange& ex) {
  ordered_json status = llm::local_model_setup::public_status(*server.cfg());
  if (status.is_object() && status.contains("detail") && status["detail"].is_string())
    status["detail"] = platform::words::localize(status["detail"].get<std::string>());
  ex.json(status);
}

void post_private_ai_retry(RouteHost&, Exchange& ex) {
  ex.drain_for_keepalive(http::MAX_JSON_BODY);
  ex.json(llm::local_model_setup::retry_download());
}

void post_phone_key(RouteHost&, Exchange& ex) {
  ex.drain_for_keepalive(http::MAX_JSON_BODY);
  ex.deny(410, "Pair the Kavio iPhone app from Phone connection");
}

void register_setup_routes() {
  http::register_route("GET", "/api/setup/links", get_setup_links);
  http::register_route("GET", "/api/setup/status", get_setup_status);
  http::register_route("GET", "/api/setup/private-ai", get_private_ai);
  http::register_route("GET", "/api/setup/info", get_setup_info);
  http::register_route("POST", "/api/setup/keychain", post_setup_keychain);
  http::register_route("POST", "/api/setup/mail/test", post_setup_mail_test);
  http::register_route("POST", "/api/setup/mail/save", post_setup_mail_save);
  http::register_route("POST", "/api/setup/open", post_setup_open);
  http::register_route("POST", "/api/setup/private-ai/retry", post_private_ai_retry);
  http::register_route("POST", "/api/setup/phone-key", post_phone_key);
  http::register_route("POST", "/api/setup/calendars", post_setup_calendars);
  http::register_route("POST", "/api/setup/sync-calendar", post_setup_sync_calendar);
}

}  // namespace kavio::routes::setup_routes
