/*
 * Runs the Google grant, the client-secret entry and the account report from the terminal, and
 * reads a hidden line for the secret. The config names the provider and the accounts, while
 * secrets and tokens go through a Keychain runner. Callers may pass an empty runner or client
 * reader, and the commands then fill in the default. Expected Google failures become a line on the
 * error stream and status 1 instead of an exception.
 */
#include "cli/calendar_account.hpp"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "actions/executors/calendar.hpp"
#include "actions/executors/calendar_google.hpp"
#include "util/text.hpp"

namespace kavio::cli::calendar_account {

using nlohmann::ordered_json;
namespace ga = accounts::google_auth;
namespace gc = accounts::google_connect;

namespace {

}  // namespace

int connect(const ordered_json& cfg, const std::optional<std::string>& cfg_path, const std::string& account,
            const gc::Calls& calls, std::ostream& out, std::ostream& err) {
  try {
    const auto runner = calls.runner ? calls.runner : platform::keychain::default_keychain_runner();
    // The move comes before the check, so require_client looks for the client after a secret from
    // the config file has gone through the runner. Both calls and the grant below share this one
    // runner.
    ga::move_client_secret_from_file(cfg, cfg_path, runner, err);
    ga::require_client(cfg, runner, calls.client_reader ? calls.client_reader : ga::no_packaged_client());
    // The caller's Calls is const, so the defaults go into a copy. Diagnostics the caller set are
    // kept.
    gc::Calls c = calls;
    c.runner = runner;
    if (!c.diagnostics) c.diagnostics = &err;
    const gc::Recorded r = gc::connect_and_record(cfg, cfg_path, account, false, c);
    out << "connected " << r.account << ". Kavio can add events to it now — nothing left to edit.\n";
    return 0;
  } catch (const ga::GoogleAuthError& e) {
    err << "quendo: " << e.what() << "\n";
    return 1;
  }
}

int store_client_secret(const std::function<std::string(const std::string&)>& read_hidden,
                        const platform::keychain::KeychainRunner& runner, std::ostream& out, std::ostream& err) {
  // Trimming comes before the empty test, so a line of spaces counts as nothing entered and the
  // store stays untouched. A pasted "  abc " is stored as "abc".
  const std::string secret = util::trim(read_hidden("Google client secret (input hidden): "));
  if (secret.empty()) {
    err << "quendo: nothing entered\n";
    return 1;
  }
  try {
    ga::store_client_secret(secret, runner ? runner : platform::keychain::default_keychain_runner());
  } catch (const ga::GoogleAuthError& e) {
    err << "quendo: " << e.what() << "\n";
    return 1;
  }
  out << "stored in the Keychain (service '" << ga::CLIENT_SERVICE << "')\n";
  return 0;
}

int status(const ordered_json& cfg, const platform::keychain::KeychainRunner& given,
           const ga::ClientReader& given_reader, std::ostream& out) {
  namespace ce = actions::executors::calendar;
  const auto runner = given ? given : platform::keychain::default_keychain_runner();
  const auto reader = given_reader ? given_reader : ga::no_packaged_client();
  const std::string provider = ce::provider_name(cfg);
  out << "write provider in use: " << provider << "\n";
  const ga::OAuthClient client = ga::resolve_client(cfg, runner, reader);
  if (provider != "google") {
    out << "  (Google is not connected)\n";
  } else {
    out << "  sign-in client: "
        << (client.source == "config"    ? "your own (config.yaml + Keychain)"
            : client.source == "bundled" ? "shipped with this build"
                                         : "NONE — connecting will fail")
        << "\n";
    // A missing section, an accounts value that is no array and an empty array end alike, with no
    // account listed. Entries that are not strings are skipped.
    std::vector<std::string> listed;
    if (const ordered_json* g = ga::settings_section(cfg))
      if (auto list = g->find("accounts"); list != g->end() && list->is_array())
        for (const auto& a : *list)
          if (a.is_string()) listed.push_back(a.get<std::string>());
    if (listed.empty()) out << "  no account has been granted yet\n";
    for (const auto& a : listed)
      out << "  " << a << ": " << (ga::read_refresh_token(a, runner).empty() ? "NOT connected" : "connected") << "\n";
  }
  // Google's answer asks this command's secret store, not the platform's.
  bool writable = false;
  if (provider == "google") {
    actions::executors::calendar_google::Calls g;
    g.runner = runner;
    g.reader = reader;
    // A failed check counts as "no", so the report still reaches its next step and returns 0.
    try {
      writable = actions::executors::calendar_google::writable(cfg, g);
    } catch (const std::exception&) {
      writable = false;
    }
  } else {
    writable = ce::writable(cfg);
  }
  out << "can Kavio add events? " << (writable ? "yes" : "no") << "\n";
  if (!writable) {
    // A known client wins whatever the provider is, so a CalDAV user with a client is also pointed
    // to connect.
    if (!client.client_id.empty()) {
      out << "next step: run `quendo calendar connect <your-google-address>` and click Allow. Nothing else.\n";
    } else if (provider == "google") {
      out << ga::NO_CLIENT_MESSAGE << "\n";
    } else {
      // This name stands unless app_password_env is a non-empty string: "MY_PW" prints $MY_PW,
      // while the number 5 changes nothing.
      std::string env = "QUENDO_CALDAV_PW";
      if (auto c = cfg.find("calendars"); c != cfg.end() && c->is_object())
        if (auto e = c->find("app_password_env"); e != c->end() && e->is_string() && !e->get<std::string>().empty())
          env = e->get<std::string>();
      out << "next step: fill in calendars.caldav_url / username and set $" << env
          << ". This build ships no Google sign-in, so Google is not an option here.\n";
    }
  }
  return 0;
}

std::string read_hidden_line(const std::string& prompt) {
  std::cout << prompt << std::flush;
  termios old{};
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    // The old settings stay untouched for the restore below. Clearing just ECHO leaves line
    // editing on, so getline still gets a whole line at Enter.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // Enter was not echoed either, so the line break is printed by hand.
    std::cout << "\n";
  }
  return line;
}

}  // namespace kavio::cli::calendar_account
