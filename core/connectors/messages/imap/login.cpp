/*
 * Checks whether a mail account can log in, and stores, finds and validates the credentials that
 * takes. Both the command and the JSON reply end up in one shared attempt that opens a transport,
 * authenticates, logs out and turns the outcome into a status with a message. The command looks up
 * a saved password first, while the JSON path works on a body that has already been parsed and may
 * use a Google token instead. Callers can pass in their own transport factory, keychain runner and
 * token source; an empty factory or token source falls back to the configured one.
 */
#include "connectors/messages/imap/login.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"
#include "connectors/messages/imap/session.hpp"
#include "util/files.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::connectors::messages::imap {

namespace {

// Password and OAuth checks differ only in the authenticate callback. Standard exceptions from
// connecting or from the session become a result here, so callers need no handler of their own for
// them.
LoginCheckResult login_attempt(const std::string& host, const std::function<void(Session&)>& authenticate,
                               const TransportFactory& factory, std::chrono::seconds timeout) {
  // One absolute point in time is fixed before connecting and handed to the factory, so the time
  // limit is not restarted by later steps.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_ptr<Transport> transport;
  try {
    transport = factory(host, deadline);
  } catch (const TransportError& e) {
    return login_result(e.fault() == Fault::Tls ? "tls_error" : "unreachable");
  } catch (const std::exception&) {
    return login_result("unreachable");
  }
  try {
    Session session(std::move(transport));
    authenticate(session);
    // Logout sits inside the try, so "ok" means the whole exchange finished; an exception here is
    // mapped just like one from authenticate.
    session.logout();
    return login_result("ok");
  } catch (const ImapError& e) {
    switch (e.kind()) {
      case ImapFailure::Refused: return login_result("auth_failed");
      case ImapFailure::Tls: return login_result("tls_error");
      // Failure kinds other than a refusal or a TLS problem share the "unreachable" status.
      default: return login_result("unreachable");
    }
  } catch (const std::exception&) {
    return login_result("unreachable");
  }
}

}  // namespace

// Any status not listed, including a misspelled one, falls through to "unreachable". Callers
// compare the status with "ok", so that string must stay the same here and there.
LoginCheckResult login_result(const std::string& status) {
  if (status == "ok") return {"ok", "Login succeeded."};
  if (status == "auth_failed") return {"auth_failed", "The mail server rejected the username or password."};
  if (status == "tls_error") return {"tls_error", "Could not establish a secure (TLS) connection to the mail server."};
  return {"unreachable", "Could not reach the mail server \xE2\x80\x94 check the host name and network connection."};
}

LoginCheckResult mail_login_check(const std::string& host, const std::string& username, const std::string& password,
                                  const TransportFactory& factory, std::chrono::seconds timeout) {
  return login_attempt(host, [&](Session& s) { s.login(username, password); }, factory, timeout);
}

LoginCheckResult mail_oauth_check(const std::string& host, const std::string& username, const std::string& access_token,
                                  const TransportFactory& factory, std::chrono::seconds timeout) {
  return login_attempt(host, [&](Session& s) { s.oauth(username, access_token); }, factory, timeout);
}

// With -U an existing entry for the same service and account is updated, so saving a second time
// replaces the password.
std::pair<bool, std::string> store_mail_password(const std::string& account, const std::string& password,
                                                 const platform::keychain::KeychainRunner& runner) {
  platform::keychain::KeychainCommand add;
  // A trailing -w without a value makes the tool read the password from
  // standard input, so no process listing ever shows it.
  add.argv = {"security", "add-generic-password", "-U", "-s", MAIL_KEYCHAIN_SERVICE, "-a", account, "-w"};
  add.secret = password;
  const auto r = runner(add);
  if (r.exit_code == 0) return {true, "stored."};
  return {false, "keychain write failed for " + account};
}

std::optional<std::string> read_mail_password(const std::string& account,
                                              const platform::keychain::KeychainRunner& runner) {
  platform::keychain::KeychainCommand find;
  find.argv = {"security", "find-generic-password", "-s", MAIL_KEYCHAIN_SERVICE, "-a", account, "-w"};
  const auto r = runner(find);
  // A non-zero exit and blank output both come back as nullopt, so callers handle a single "no
  // password" case.
  if (r.exit_code != 0) return std::nullopt;
  const char* blanks = " \t\r\n\f\v";
  const auto b = r.output.find_first_not_of(blanks);
  if (b == std::string::npos) return std::nullopt;
  // Cuts outer blanks such as the newline the tool prints, and keeps inner ones. For " ab c\n", b
  // is 1 and the last non-blank is at 4, so 4 - 1 + 1 = 4 characters remain: "ab c".
  return r.output.substr(b, r.output.find_last_not_of(blanks) - b + 1);
}

// A non-empty environment variable wins, and the keychain is then not touched. Otherwise the
// username serves as the keychain account name, so the entry must have been stored under that same
// name.
std::optional<std::string> mail_password(const ImapSettings& imap, const platform::keychain::KeychainRunner& runner) {
  if (!imap.app_password_env.empty())
    if (auto v = util::env_nonempty(imap.app_password_env.c_str())) return v;
  if (!imap.keychain_password || imap.username.empty() || !runner) return std::nullopt;
  return read_mail_password(imap.username, runner);
}

// Returns 0 only for a successful login. Missing settings or a missing password are reported on
// err, and the login result, good or bad, goes to out.
int mail_test_login_command(const ImapSettings& imap, const platform::keychain::KeychainRunner& runner,
                            const TransportFactory& factory, std::ostream& out, std::ostream& err) {
  const std::string& host = imap.host;
  const std::string& user = imap.username;
  if (host.empty() || user.empty()) {
    err << "quendo: messages.imap.host and messages.imap.username must be set first \xE2\x80\x94 save them on Set up \xE2\x86\x92 Mail"
        << std::endl;
    return 1;
  }
  const auto password = mail_password(imap, runner);
  if (!password) {
    err << "quendo: no mail app password found in the environment or Keychain \xE2\x80\x94 save it on Set up \xE2\x86\x92 Mail" << std::endl;
    return 1;
  }
  const LoginCheckResult r = mail_login_check(host, user, *password, factory ? factory : configured_transport(imap));
  out << r.status << ": " << r.message << std::endl;
  return r.status == "ok" ? 0 : 1;
}

namespace {

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. "é" is C3
// A9: C3 counts, A9 masks to 0x80 and does not, giving 1.
std::size_t setup_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::variant<MailSetupBody, MailSetupRefusal> parse_mail_setup_body(const std::string& raw, const ImapSettings& imap,
                                                                    bool save) {
  // The false argument turns parse exceptions off; malformed input yields a discarded value, which
  // the next check catches.
  const auto body = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("host") || !body.contains("username") ||
      !body.contains("password"))
    return MailSetupRefusal{400, "expected JSON {host, username, password}"};
  // These type checks must come before the get calls below, which throw on a non-string value.
  if (!body["host"].is_string() || !body["username"].is_string() || !body["password"].is_string())
    return MailSetupRefusal{400, "host, username and password must be strings"};
  MailSetupBody b;
  b.host = util::trim(body["host"].get<std::string>());
  b.username = util::trim(body["username"].get<std::string>());
  // Unlike host and username, the password is kept exactly as sent, so blanks in it count towards
  // its length.
  b.password = body["password"].get<std::string>();
  if (b.host.empty() || setup_chars(b.host) > 200) return MailSetupRefusal{400, "host must be 1-200 chars"};
  if (b.username.empty() || setup_chars(b.username) > 200) return MailSetupRefusal{400, "username must be 1-200 chars"};
  // An empty password is accepted only when testing, with Google auth configured and the
  // configured username unchanged. Saving, or testing another username, still needs a password.
  b.google = !save && b.password.empty() && imap.auth == "google" && b.username == imap.username;
  if ((b.password.empty() && !b.google) || setup_chars(b.password) > 200)
    return MailSetupRefusal{400, "password must be 1-200 chars"};
  return b;
}

GoogleToken default_google_token() {
  return [](const nlohmann::ordered_json& cfg, const std::string& account) {
    namespace ga = accounts::google_auth;
    // The transport and keychain runner are obtained on each call, not when the function object is
    // created.
    return ga::access_token(cfg, account, ga::token_transport(), platform::keychain::default_keychain_runner(),
                            ga::no_packaged_client());
  };
}

nlohmann::ordered_json mail_test_reply(const MailSetupBody& body, const nlohmann::ordered_json& cfg,
                                       const TransportFactory& factory, const GoogleToken& google_token) {
  // The saved settings supply only the default transport; the host and username being tested come
  // from the body, so unsaved values can be tried.
  const TransportFactory transport = factory ? factory : configured_transport(read_imap_settings(cfg));
  LoginCheckResult r;
  if (body.google) {
    std::string token;
    try {
      token = (google_token ? google_token : default_google_token())(cfg, body.username);
    } catch (const std::exception&) {
      // A refresh Google refuses (or a grant that is gone) needs a new sign-in.
      return nlohmann::ordered_json{{"ok", false},
                                    {"status", "auth_failed"},
                                    {"message", "Google no longer allows this sign-in. Connect Google again."}};
    }
    r = mail_oauth_check(body.host, body.username, token, transport);
  } else {
    r = mail_login_check(body.host, body.username, body.password, transport);
  }
  // Password and Google checks share this shape, and the early return above uses the same three
  // keys.
  return nlohmann::ordered_json{{"ok", r.status == "ok"}, {"status", r.status}, {"message", r.message}};
}

TransportFactory configured_transport(const ImapSettings& imap) {
  // The CA file path is expanded first, so a home-relative setting works.
  return tls_transport(util::expand_user(imap.ca_file));
}

}  // namespace kavio::connectors::messages::imap
