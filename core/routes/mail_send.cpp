/*
 * Handles two POST requests that carry SMTP settings as JSON: one tries them by sending a message,
 * the other saves them. Both handlers pass the body through the same parser, which yields either
 * checked settings or a refusal naming the field at fault, and stops at the first bad field.
 * Accepted settings become a configuration section that leaves out the password. The test puts
 * that section in a local copy of the configuration and hands the password over in a map, while
 * the save stores the password first and then persists the section.
 */
#include "routes/mail_send.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "actions/native_transports.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"
#include "util/text.hpp"

namespace kavio::routes::mail_send_routes {

using nlohmann::ordered_json;
namespace nt = actions::native_transports;

namespace {

constexpr std::size_t MAX_HOST_BYTES = 253;
constexpr std::size_t MAX_USER_BYTES = 200;
constexpr std::size_t MAX_PASSWORD_BYTES = 4096;
// The variable the test hands the typed password in; the test's own environment only.
constexpr const char* TEST_PASSWORD_VAR = "KAVIO_SMTP_TEST_PASSWORD";

struct Smtp {
  std::string host, username, password, from, ca_file;
  int port = 465;
};

// field holds the JSON key of the rejected input, so the reply can tie the message to it.
struct Refusal {
  std::string field, message;
};

bool one_line(const std::string& s) {
  // Taking unsigned char matters: with a signed char, UTF-8 bytes would be negative and count as
  // below 0x20.
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A colon is not in the accepted set, so "smtp.example.org:465" is refused; the port has its own
// key.
bool host_name(const std::string& h) {
  return !h.empty() && h.size() <= MAX_HOST_BYTES && h.front() != '-' && h.front() != '.' &&
         std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

std::variant<Smtp, Refusal> read_smtp(const std::string& raw) {
  // The false argument turns off exceptions, so malformed JSON comes back as a discarded value and
  // is refused below.
  const ordered_json body = ordered_json::parse(raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Refusal{"host", "expected JSON {host, port, username, password, from_addr, ca_file}"};
  // An absent or null key gives an empty string, while a value of another type gives nullopt.
  // Callers can thus refuse a wrong type yet treat a left-out field as blank.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Smtp s;
  const auto host = text("host");
  if (!host || !host_name(util::trim(*host))) return Refusal{"host", "SMTP server: a host name such as smtp.example.org."};
  s.host = util::trim(*host);
  // Without a port, or with null, the default of 465 stays.
  if (body.contains("port") && !body["port"].is_null()) {
    const ordered_json& p = body["port"];
    long port = 0;
    // The port may be a number or a string of digits. The five-character limit keeps std::stol
    // from overflowing: "70000" converts and then fails the range check, while "123456" is never
    // converted. Anything else, such as 46.5 or an empty string, leaves port at 0 and is refused
    // by that same check.
    const std::string typed = p.is_string() ? util::trim(p.get<std::string>()) : "";
    if (p.is_number_integer()) port = p.get<long>();
    else if (!typed.empty() && typed.size() <= 5 &&
             std::all_of(typed.begin(), typed.end(), [](unsigned char c) { return std::isdigit(c); }))
      port = std::stol(typed);
    if (port < 1 || port > 65535) return Refusal{"port", "Port: a number from 1 to 65535."};
    s.port = static_cast<int>(port);
  }
  const auto user = text("username");
  // The length is measured after trimming, but control characters are looked for in the raw text,
  // so a trailing newline is refused.
  if (!user || util::trim(*user).size() > MAX_USER_BYTES || !one_line(*user))
    return Refusal{"username", "User name: one line of at most 200 characters."};
  s.username = util::trim(*user);
  const auto password = text("password");
  if (!password || password->size() > MAX_PASSWORD_BYTES || !one_line(*password))
    return Refusal{"password", "Password: one line of at most 4096 bytes."};
  // The password is kept exactly as typed, since spaces at its ends may be part of it.
  s.password = *password;
  const auto from = text("from_addr");
  if (!from) return Refusal{"from_addr", "From address: a plain address such as you@example.org."};
  s.from = util::trim(*from);
  // This must come before the address check, because a user name standing in for the sender has to
  // pass it too.
  if (s.from.empty()) s.from = s.username;
  if (!nt::plain_address(s.from)) return Refusal{"from_addr", "From address: a plain address such as you@example.org."};
  const auto ca = text("ca_file");
  if (!ca) return Refusal{"ca_file", "CA file: a path to a PEM file."};
  s.ca_file = util::trim(*ca);
  if (auto no = ca_file_refusal(s.ca_file, "CA file")) return Refusal{"ca_file", *no};
  return s;
}

void refuse(Exchange& ex, const Refusal& r, int code = 400) {
  ex.json(ordered_json{{"error", r.message}, {"field", r.field}}, code);
}

ordered_json smtp_section(const Smtp& s) {
  // keychain_password depends only on there being a user name; it does not show that a password is
  // stored.
  return ordered_json{{"host", s.host},          {"port", s.port},   {"username", s.username},
                      {"from_addr", s.from},      {"ca_file", s.ca_file}, {"keychain_password", !s.username.empty()}};
}

}  // namespace

// Returns nullopt when the path is acceptable, otherwise the message to show. An empty path is
// accepted because the CA file is optional.
std::optional<std::string> ca_file_refusal(const std::string& path, const std::string& field) {
  if (path.empty()) return std::nullopt;
  const std::string words = field + ": an absolute path to a readable PEM file of at most 1 MiB.";
  // one_line also rejects an embedded NUL, at which c_str() would otherwise cut the path short.
  if (path.front() != '/' || !one_line(path) || path.size() > 4096) return words;
  // The type is checked before opening, since opening a FIFO could block the request.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > MAX_CA_FILE_BYTES)
    return words;
  std::ifstream in(path);
  // Only the first 64 bytes are searched, so a PEM file with a longer preamble before its BEGIN
  // marker is refused. Resizing to gcount drops the unused padding when the file is shorter.
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.find("-----BEGIN") == std::string::npos) return words;
  return std::nullopt;
}

void post_smtp_test(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  auto got = read_smtp(*raw);
  if (auto* no = std::get_if<Refusal>(&got)) return refuse(ex, *no);
  const Smtp& s = std::get<Smtp>(got);
  // This is a copy, so the settings under test never reach the live configuration.
  ordered_json cfg = *server.cfg();
  ordered_json section = smtp_section(s);
  // The typed password when there is one, else the one saved.
  section["password_env"] = TEST_PASSWORD_VAR;
  section["keychain_password"] = !s.username.empty();
  cfg["actions"]["smtp"] = section;
  std::map<std::string, std::string> env;
  // With no typed password the map stays empty, and the variable named in the section has no entry
  // in it.
  if (!s.password.empty()) env[TEST_PASSWORD_VAR] = s.password;
  try {
    // The message goes to the sender's own address. A failure arrives as an exception and is
    // answered with ok false and the error text, not through refuse, as no single field is known
    // to be wrong.
    nt::smtp_send(actions::read_smtp_settings(cfg),
                  ordered_json{{"to", s.from},
                               {"subject", "Kavio test message"},
                               {"body", "Kavio can send mail through this server."}},
                  {}, env);
  } catch (const std::exception& e) {
    ex.json(ordered_json{{"ok", false}, {"message", std::string("The mail server did not take the test message: ") + e.what()}});
    return;
  }
  ex.json(ordered_json{{"ok", true}, {"message", "The mail server accepted a test message to " + s.from + "."}});
}

// A blank password skips the store, so the section can be changed without retyping it. A password
// without a user name is refused before any store is attempted, because the user name is the key
// it is saved under.
void post_smtp_save(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  auto got = read_smtp(*raw);
  if (auto* no = std::get_if<Refusal>(&got)) return refuse(ex, *no);
  const Smtp& s = std::get<Smtp>(got);
  // The configuration changes only once the password is stored.
  if (!s.password.empty() && (s.username.empty() || !nt::store_smtp_password(s.username, s.password)))
    return refuse(ex, {"password", "Password: could not be saved in the secret store; nothing was changed."}, 500);
  // The lambda is called on the spot, and its result is the section that gets persisted.
  persist_cfg_path(server, {"actions", "smtp"}, [&] {
    ordered_json section = smtp_section(s);
    section["password_env"] = "";
    return section;
  }());
  // password_set comes from looking the user name up again, so it can be true for a password saved
  // earlier even when none was typed now.
  ex.json(ordered_json{{"ok", true}, {"password_set", nt::smtp_keychain_password(s.username).has_value()}});
}

void register_mail_send_routes() {
  http::register_route("POST", "/api/setup/smtp/test", post_smtp_test);
  http::register_route("POST", "/api/setup/smtp/save", post_smtp_save);
}

}  // namespace kavio::routes::mail_send_routes
