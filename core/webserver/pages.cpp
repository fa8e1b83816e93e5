#include "webserver/pages.hpp"

#include "webserver/http_frame.hpp"
#include "webserver/static_files.hpp"

namespace kavio::webserver {

namespace {

constexpr const char* HTML_TYPE = "text/html; charset=utf-8";

// Plain markup without script or style, so it renders under the policy and
// needs no other file (which would itself be refused without the cookie).
constexpr const char* SIGN_IN_PAGE = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Sign in to Kavio</title>
</head>
<body>
<main>
<h1>Sign in to Kavio</h1>
<p>This window is not signed in. Open the link <code>kavio-core serve</code> printed when it started; it signs this browser in.</p>
<p>The link holds the key of this start of Kavio. After a restart, use the new link.</p>
</main>
</body>
</html>
)";

// Paths answered by a redirect to the main page; kept beside the dispatcher's
// own table so a page opened by an old address also explains the sign-in.
const char* const PAGE_REDIRECTS[] = {"/field",    "/context",   "/dayline", "/workspace", "/settings",
                                      "/inside",   "/mind",      "/sessions", "/interview", "/state",
                                      "/review",   "/intray",    "/setup",   "/companion"};

}  // namespace

bool is_page_path(const std::string& path) {
  const auto& table = STATIC();
  if (auto it = table.find(path); it != table.end()) return it->second.content_type == HTML_TYPE;
  for (const char* p : PAGE_REDIRECTS) {
    if (path == p) return true;
  }
  return false;
}

void send_sign_in_page(Exchange& ex) {
  ex.mark_close();
  ex.send(401, SIGN_IN_PAGE, HTML_TYPE, {{"Content-Security-Policy", CONTENT_SECURITY_POLICY}});
}

bool send_page(Exchange& ex, const std::string& webui_dir, const std::string& path) {
  auto page = read_static(webui_dir, path);
  if (!page) return false;
  ex.send(200, page->first, page->second, {{"Content-Security-Policy", CONTENT_SECURITY_POLICY}});
  return true;
}

}  // namespace kavio::webserver
