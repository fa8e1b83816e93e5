// Test support: a refresh token of the identity fake's Google face, got by
// one consent round trip with PKCE (the code read from the fake's redirect).
// The client must be registered with the fake first.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "accounts/google_auth.hpp"
#include "net/http_client.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_token.hpp"
#include "util/crypto.hpp"

namespace kavio::testing::peers {

// Makes two requests: the consent page, whose redirect carries the code, then the token exchange.
// Returns an empty string when the redirect has no code or the reply has no refresh token, so
// callers should check for that.
inline std::string google_grant(const FakeIdentity& id, const std::string& account, const std::string& client_id,
                                const std::string& client_secret, const std::string& scope) {
  // Encoding 64 bytes gives at least 86 characters, within the 43 to 128 that PKCE allows. The
  // challenge is the hash of this encoded text, and the same text goes to the token request.
  const std::string verifier = base64url(std::string(64, 'v'));
  // Nothing has to listen here, because the address is only read from the Location header and not
  // visited. Both requests must name the same one.
  const std::string redirect = "http://127.0.0.1:9/";
  net::HttpRequest auth;
  auth.method = "GET";
  auth.ca_file = id.ca_file();
  auth.timeout_seconds = 10;
  // Offline access together with the consent prompt is how Google is asked for a refresh token,
  // not just an access token.
  auth.url = id.url("/o/oauth2/v2/auth?" +
                    accounts::google_auth::form_encode({{"client_id", client_id},
                                                        {"redirect_uri", redirect},
                                                        {"response_type", "code"},
                                                        {"scope", scope},
                                                        {"code_challenge", base64url(util::sha256_raw(verifier))},
                                                        {"code_challenge_method", "S256"},
                                                        {"state", "st"},
                                                        {"access_type", "offline"},
                                                        {"prompt", "consent"},
                                                        {"login_hint", account}}));
  const net::HttpResponse r = net::http_request(auth);
  const std::string location = r.header("Location");
  const auto at = location.find("code=");
  if (at == std::string::npos) return "";
  // For "?code=abc&state=st" the length is the position of '&' less the start and the five
  // characters of "code=", here 3. With no '&' the length stays huge and substr stops at the end
  // of the text.
  const std::string code = location.substr(at + 5, location.find('&', at) - at - 5);
  // The first call builds a transport that trusts the fake's CA; the second sends the form with
  // it.
  const nlohmann::ordered_json reply = accounts::google_auth::token_transport(id.ca_file())(
      id.url("/token"), {{"client_id", client_id},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", redirect},
                         {"client_secret", client_secret}});
  return reply.value("refresh_token", std::string());
}

// Google's three calendar scopes, as a consent asks for them.
inline constexpr const char* GOOGLE_CALENDAR_SCOPES =
    "https://www.googleapis.com/auth/calendar.events https://www.googleapis.com/auth/calendar.calendarlist.readonly "
    "https://www.googleapis.com/auth/calendar.app.created";

}  // namespace kavio::testing::peers
