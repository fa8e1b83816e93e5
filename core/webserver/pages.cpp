/*
 * Answers page requests for the window, either with a file from the static table or with a 401
 * page assembled from constants in memory. The sign-in policy is derived from the general page
 * policy and a hash of the embedded style, so the header follows when that style is edited. A
 * false from send_page means nothing was sent, which leaves the caller free to answer the request
 * itself.
 */
#include "webserver/pages.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "util/crypto.hpp"
#include "http/frame.hpp"
#include "webserver/static_files.hpp"
#include "webserver/window_server.hpp"

namespace kavio::webserver {

namespace {

constexpr const char* HTML_TYPE = "text/html; charset=utf-8";

// The page needs no other file (which would itself be refused without the
// cookie): its one style block is allowed by its hash, and it has no script.
constexpr const char* SIGN_IN_STYLE =
    "body{margin:0;font:16px/1.55 system-ui,sans-serif;background:#f7f5f0;color:#1d1c1a}"
    "main{max-width:34rem;margin:12vh auto;padding:0 1.5rem}"
    "h1{font:600 2rem/1.2 Georgia,serif;margin:0 0 1rem}"
    "code{font-size:.95em;padding:.1em .35em;border-radius:4px;background:#efece4}"
    ".hint{color:#5b5851}"
    "@media (prefers-color-scheme:dark){body{background:#141413;color:#ece9e2}"
    "code{background:#292825}.hint{color:#aaa59a}}";

// Head, style and body are joined with nothing between them. The browser hashes the exact text
// between the style tags, so even a newline after the opening tag would break the match and leave
// the page unstyled.
constexpr const char* SIGN_IN_HEAD = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Sign in to Kavio</title>
<style>)";

constexpr const char* SIGN_IN_BODY = R"(</style>
</head>
<body>
<main>
<h1>Sign in to Kavio</h1>
<p>This window is not signed in. Open the link <code>kavio-core serve</code> printed when it started; it signs this browser in. An older link stops working when Kavio restarts: the current one is in the file <code>window-link</code> in Kavio's profile folder while it runs.</p>
<p class="hint">The link holds the key of this start of Kavio. After a restart, use the new link.</p>
</main>
</body>
</html>
)";


// Packs three bytes into 24 bits and writes them as four 6-bit letters, with = where a letter
// would hold no input. The single byte M (0x4D) becomes 0x4D0000, indexes 19 and 16, so TQ==. A
// 32-byte digest gives 44 characters ending in one =.
std::string base64(std::string_view bytes) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? ALPHABET[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace

const std::string& sign_in_policy() {
  static const std::string policy = [] {
    const std::string page = CONTENT_SECURITY_POLICY;
    const std::string hash = "'sha256-" + base64(util::sha256_raw(SIGN_IN_STYLE)) + "'";
    const std::string self = "style-src 'self'";
    // Both cuts search for the same text, so style-src 'self' must stay spelled this way in
    // CONTENT_SECURITY_POLICY. The directives around it carry over unchanged.
    return page.substr(0, page.find(self)) + "style-src " + hash + page.substr(page.find(self) + self.size());
  }();
  return policy;
}

bool is_page_path(const std::string& path) {
  const auto& table = STATIC();
  // For a listed path the content type alone decides; the redirect check is not reached.
  if (auto it = table.find(path); it != table.end()) return it->second.content_type == HTML_TYPE;
  return is_redirect_path(path);
}

void send_sign_in_page(Exchange& ex) {
  ex.mark_close();
  const std::string page = std::string(SIGN_IN_HEAD) + SIGN_IN_STYLE + SIGN_IN_BODY;
  ex.send(401, page, HTML_TYPE, {{"Content-Security-Policy", sign_in_policy()}});
}

bool send_page(Exchange& ex, const std::string& webui_dir, const std::string& path) {
  // Only a regular file is read: anything else in its place (a pipe would
  // block the read) counts as absent.
  const auto& table = STATIC();
  auto it = table.find(path);
  std::error_code ec;
  // The error_code overload makes a failed lookup return false instead of throwing.
  if (it == table.end() || !std::filesystem::is_regular_file(std::filesystem::path(webui_dir) / it->second.file, ec))
    return false;
  auto page = read_static(webui_dir, path);
  if (!page) return false;
  ex.send(200, page->first, page->second, {{"Content-Security-Policy", CONTENT_SECURITY_POLICY}});
  return true;
}

}  // namespace kavio::webserver
