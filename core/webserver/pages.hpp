// The window's pages as the server answers them: the Content-Security-Policy
// every page carries, and the sign-in explanation a page request without the
// session cookie gets instead of a bare JSON refusal.
#pragma once

#include <string>

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

using http::Exchange;

// Scripts, styles, fonts and requests from this origin only (images also as
// data: URLs, for the page's empty icon); no inline script or style, no
// framing, no plugins.
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Whether a GET of this path (without its query) asks for a page: an HTML
// entry of the static table or a retired page path that redirects to one.
bool is_page_path(const std::string& path);

// The sign-in page's policy: the page policy with its one style block
// allowed by hash instead of the origin's style files.
const std::string& sign_in_policy();

// 401 with the sign-in explanation as a page; the connection closes after it.
void send_sign_in_page(Exchange& ex);

// A page of the static table with its policy; false when the file cannot be
// read, so the request falls through like an absent entry.
bool send_page(Exchange& ex, const std::string& webui_dir, const std::string& path);

}  // namespace kavio::webserver
