/*
 * Runs a Google sign-in from the consent screen to a stored refresh token, then merges the
 * matching settings into the configuration file. The loopback handler and the waiting caller share
 * one Outcome: the handler checks the redirect and leaves a code or an error there, and the caller
 * reads it once the wait ends. The order matters: the listener must exist before the consent
 * address is built, because its port is part of the redirect address. The token is stored before
 * the file is written, so the file names a new account only once its grant is in the secret store.
 */
#include "accounts/google_connect.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>
#include <mutex>

#include "accounts/loopback_callback.hpp"
#include "browser/browser_opener.hpp"
#include "config/config.hpp"
#include "util/text.hpp"

namespace kavio::accounts::google_connect {

using nlohmann::ordered_json;
namespace ga = google_auth;

namespace {

// The handler holds this through a shared_ptr copy, so it lives as long as the handler does. The
// handler fills either `code` or `error`, and both sides take `mu` to touch them.
struct Outcome {
  std::mutex mu;
  std::string code, error;
};

}  // namespace

Connected connect_detailed(const ordered_json& cfg, const std::string& account_hint, bool mail, const Calls& calls) {
  const platform::keychain::KeychainRunner runner =
      calls.runner ? calls.runner : platform::keychain::default_keychain_runner();
  const ga::ClientReader reader = calls.client_reader ? calls.client_reader : ga::no_packaged_client();
  std::ostream& diag = calls.diagnostics ? *calls.diagnostics : std::cerr;
  // The returned client is dropped. The call is here so that a missing client id is refused before
  // a listener or a browser is started.
  ga::require_client(cfg, runner, reader);
  const std::string verifier = ga::new_verifier();
  // The state comes from a second random verifier, so it reveals nothing of the PKCE verifier,
  // which must not appear in the consent address.
  const std::string state = ga::new_verifier().substr(0, 32);

  auto outcome = std::make_shared<Outcome>();
  LoopbackCallback callback(0, "/", [outcome, state](const std::string& query) {
    std::string error;
    ga::Redirect r;
    try {
      // parse_redirect raises on an `error` parameter or a missing code, so those refusals are
      // reported before the state is compared. Catching here lets the browser show the same text
      // that the caller later raises.
      r = ga::parse_redirect(query);
      if (r.state != state) error = "state did not match";
    } catch (const ga::GoogleAuthError& e) {
      error = e.what();
    }
    std::lock_guard lock(outcome->mu);
    if (!error.empty()) {
      outcome->error = error;
      return CallbackPage{400, callback_page("That didn't connect.", error)};
    }
    outcome->code = r.code;
    return CallbackPage{200, callback_page("Kavio is connected.", "Your calendar is linked. Nothing was sent anywhere.")};
  });
  // The same string goes into the consent address and the code exchange, since OAuth requires the
  // two redirect addresses to match.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(callback.port()) + "/";
  const std::string url = ga::authorization_url(cfg, redirect, verifier, state, account_hint, reader, mail);
  const Opener opener = calls.opener ? calls.opener : platform::browser::default_opener();
  const std::string opened = opener(url);
  if (!opened.empty()) throw ga::GoogleAuthError("could not open the browser for the consent screen");
  if (!callback.wait(std::chrono::seconds(calls.timeout_seconds))) throw ga::GoogleAuthError(NO_ANSWER_MESSAGE);
  callback.stop();
  std::string code;
  {
    std::lock_guard lock(outcome->mu);
    if (!outcome->error.empty()) throw ga::GoogleAuthError(outcome->error);
    code = outcome->code;
  }
  const ordered_json reply = ga::exchange_code(cfg, code, verifier, redirect, calls.token_transport, runner, reader);
  // The account name is the trimmed hint, else a text "account" field of the reply, else
  // "default".
  std::string account = util::trim(account_hint);
  if (account.empty()) {
    auto learned = reply.find("account");
    if (learned != reply.end() && learned->is_string()) account = util::trim(learned->get<std::string>());
  }
  if (account.empty()) account = "default";
  // exchange_code refuses a reply without a refresh token, which is what lets this line read the
  // field unchecked.
  const std::string refresh = reply["refresh_token"].get<std::string>();
  ga::store_refresh_token(account, refresh, runner);
  diag << "quendo: connected Google Calendar for " << account << "\n";
  return {refresh, account};
}

std::string connect(const ordered_json& cfg, const std::string& account_hint, bool mail, const Calls& calls) {
  return connect_detailed(cfg, account_hint, mail, calls).refresh_token;
}

ordered_json connection_override(const std::string& account, const std::vector<ordered_json>& bases, bool mail) {
  std::vector<std::string> list;
  // Blank entries are dropped and a repeat keeps its first position, so connecting an account
  // again does not reorder the list.
  auto add = [&](const std::string& raw) {
    const std::string a = util::trim(raw);
    if (a.empty()) return;
    for (const auto& have : list)
      if (have == a) return;
    list.push_back(a);
  };
  for (const auto& base : bases) {
    const ordered_json* g = ga::settings_section(base);
    if (!g) continue;
    auto accounts = g->find("accounts");
    if (accounts == g->end() || !accounts->is_array()) continue;
    for (const auto& a : *accounts)
      if (a.is_string()) add(a.get<std::string>());
  }
  add(account);
  ordered_json out = {{"calendars", {{"write_provider", "google"}, {"google", {{"accounts", list}}}}}};
  if (mail)
    out["messages"] = {{"imap", {{"host", GMAIL_IMAP_HOST}, {"username", util::trim(account)}, {"auth", "google"}}}};
  return out;
}

ordered_json record_connection(const std::string& account, const ordered_json& live,
                               const std::optional<std::string>& cfg_path, bool mail) {
  ordered_json override_map;
  config::update_file(cfg_path, [&](ordered_json doc) {
    if (!doc.is_object()) doc = ordered_json::object();
    // The override is built inside the callback so that the account list starts from the document
    // being updated, with `live` adding what that document lacks.
    override_map = connection_override(account, {doc, live}, mail);
    return config::deep_merge(doc, override_map);
  });
  return override_map;
}

Recorded connect_and_record(const ordered_json& cfg, const std::optional<std::string>& cfg_path,
                            const std::string& account_hint, bool mail, const Calls& calls) {
  Connected c = connect_detailed(cfg, account_hint, mail, calls);
  // c.account is used and not the hint, because the hint may be blank or untrimmed while the token
  // is stored under c.account.
  ordered_json override_map = record_connection(c.account, cfg, cfg_path, mail);
  return {std::move(c.refresh_token), std::move(c.account), std::move(override_map)};
}

}  // namespace kavio::accounts::google_connect
