// The protocol primitives behind the native action server's mail and
// unsubscribe tools: one plain-text mail over SMTP with implicit TLS, and one
// RFC 8058 one-click POST. Each attempts its effect once and never retries;
// every failure is a TransportError with a fixed text. The outside call of
// each has an injection point (the SMTP connection, the one-click route), so
// the core can drive a transport in its own process against a test peer.
// No state; safe from several threads.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "actions/settings.hpp"

namespace kavio::net { struct HttpRequest; }

namespace kavio::actions::native_transports {

class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* UNSAFE_HEADER = "email.send has an unsafe header value";
inline constexpr const char* NOT_PUBLIC_ENDPOINT = "unsubscribe endpoint is not a public https address";
inline constexpr const char* ONE_CLICK_BODY = "List-Unsubscribe=One-Click";
// The Gmail hosts of the two fallback sender paths.
inline constexpr const char* GMAIL_SMTP_HOST = "smtp.gmail.com";
inline constexpr const char* GMAIL_IMAP_HOST = "imap.gmail.com";

// What one SMTP session is given: the connection's settings and the whole
// message (CRLF lines, headers first).
struct SmtpEnvelope {
  std::string host;
  int port = 465;
  std::string username, password;
  std::string oauth_token;   // set on the Google path (SASL XOAUTH2)
  std::string from;
  std::vector<std::string> recipients;
  std::string message;
  std::string ca_file;       // trust anchors replacing the system's; "" keeps them
  int timeout_seconds = 15;
};
// Hands the envelope to a server and answers the server's final reply line
// (its answer to the message's end; "" when none was read); raises on any
// failure. The default speaks SMTP over implicit TLS (smtps) through
// libcurl, checking the certificate and the host name.
using SmtpConnection = std::function<std::string(const SmtpEnvelope&)>;
std::string smtps_deliver(const SmtpEnvelope& envelope);
// A reply line as the owner may see it: printable ASCII only, at most
// SERVER_REPLY_LIMIT bytes, blanks at either end removed.
inline constexpr std::size_t SERVER_REPLY_LIMIT = 200;
std::string server_reply_line(const std::string& raw);

// Recipients of a `to` value: a list's non-blank entries or a text's
// comma-separated non-blank pieces, stripped.
std::vector<std::string> recipient_list(const nlohmann::ordered_json& to);
// A plain addr-spec (local@domain, no display name, comment, blank or list).
bool plain_address(const std::string& address);
// Whether a header value holds CR, LF or NUL.
bool unsafe_header_text(const std::string& value);
// Raises TransportError(UNSAFE_HEADER) unless every recipient is a plain
// address and the subject is one safe line.
void check_headers(const std::vector<std::string>& recipients, const std::string& subject);

// A message identifier as In-Reply-To carries it: one <left@right> of
// printable ASCII without blanks, brackets, quotes or separators.
bool plain_msg_id(const std::string& id);

// The whole message: From, To, Subject (RFC 2047 when not ASCII), Date,
// Message-ID, In-Reply-To and References when it answers `in_reply_to` (a
// plain_msg_id; References carries `references`, the answered mail's own
// chain in util::msg_id_chain form, ahead of it), MIME-Version, Content-Type text/plain; charset=utf-8 and
// the body quoted-printable. now_seconds is the Unix time of the Date header.
std::string compose_message(const std::string& from, const std::vector<std::string>& to, const std::string& subject,
                            const std::string& body, long long now_seconds, const std::string& in_reply_to = "",
                            const std::string& references = "");

// Sends one mail for params {to, subject, body, in_reply_to (optional),
// references (optional, with in_reply_to)} and answers the server's final
// reply line (server_reply_line form); an in_reply_to that is not a
// plain_msg_id, or references not in util::msg_id_chain form, is refused. env replaces the process
// environment for the password variable (tests).
std::string smtp_send(const SmtpSettings& set, const nlohmann::ordered_json& params,
               const SmtpConnection& connection = {},
               const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

// The secret store's service of the SMTP password (one item per user name),
// read at each send when actions.smtp.keychain_password is true, so a saved
// password serves the next send without a restart.
inline constexpr const char* SMTP_KEYCHAIN_SERVICE = "quendo-smtp";
std::optional<std::string> smtp_keychain_password(const std::string& user);
// Adds or replaces the user's item through the platform's runner; false when the store failed.
bool store_smtp_password(const std::string& user, const std::string& password);

// The two fallback sender checks.
bool google_smtp_available(const SmtpSettings& set);
std::string gmail_password_account(const SmtpSettings& set);
bool gmail_password_available(const SmtpSettings& set);

// How a one-click POST finds its server. resolve gives a host's addresses
// (none: unresolvable); pin points the request at the checked addresses (by
// default CURLOPT_RESOLVE entries "host:443:addr,..."), so the connection
// goes where the check looked and TLS still names the host.
struct OneClickRoute {
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  std::function<void(net::HttpRequest& request, const std::string& host, const std::vector<std::string>& addresses)>
      pin;
};
// The system resolver's addresses of a host (every family), or none.
std::vector<std::string> system_resolve(const std::string& host);

// (host, its addresses) of an endpoint fit for a one-click POST: https, port
// 443, a host whose every address is public. Raises TransportError: a scheme
// other than https "one-click unsubscribe requires an https:// endpoint",
// anything else NOT_PUBLIC_ENDPOINT. Nothing is connected.
std::pair<std::string, std::vector<std::string>> check_one_click_endpoint(const std::string& endpoint,
                                                                          const OneClickRoute& route = {});

// (status code, reason phrase) of one POST (url, body, time-out seconds).
using OneClickHttp = std::function<std::pair<int, std::string>(const std::string& url, const std::string& body,
                                                               double timeout_seconds)>;
// Performs the one-click POST; the accepted text. http replaces the request
// itself; the endpoint check runs either way.
std::string unsubscribe_post(const UnsubscribeSettings& set, const std::string& endpoint,
                             const OneClickHttp& http = {}, const OneClickRoute& route = {});

}  // namespace kavio::actions::native_transports
