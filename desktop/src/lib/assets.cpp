/*
 * Builds the desktop's built-in assets in memory: a waiting page and the app icon. A request for
 * the page fills a fresh nonce into a copy of the template and pairs it with a content security
 * policy carrying that nonce and the hashes of the inline scripts. The template and the icon are
 * each created once and shared by reference.
 */
#include "lib/assets.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <cstring>

namespace kavio::desktop {
namespace {

// Must match the placeholder in PAGE exactly, or the style tag keeps the literal text and its
// nonce no longer agrees with the policy.
constexpr const char* NONCE_MARK = "__KAVIO_STYLE_NONCE__";

const char* PAGE = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="theme-color" content="#f8f6f1">
<meta name="color-scheme" content="light">
<title>Kavio</title>
<style nonce="__KAVIO_STYLE_NONCE__">
html,body{height:100%;margin:0}
body{display:grid;place-items:center;background:#f8f6f1;color:#29313d;font-family:Arial,Helvetica,sans-serif;-webkit-font-smoothing:antialiased;color-scheme:light}
main{display:flex;flex-direction:column;align-items:center;gap:24px;padding:32px}
.mark{font-size:44px;font-weight:600;letter-spacing:-2.6px;line-height:1}
.status{display:flex;align-items:center;gap:10px;font-size:13px;color:#666b73}
.spinner{width:15px;height:15px;box-sizing:border-box;border-radius:50%;border:2px solid #dedbd3;border-top-color:#4d659a;animation:spin .9s linear infinite}
@keyframes spin{to{transform:rotate(360deg)}}
@media (prefers-reduced-motion:reduce){.spinner{animation:none}}
@media (forced-colors:active){.spinner{border-color:GrayText;border-top-color:CanvasText}}
</style>
</head>
<body>
<main aria-label="Kavio">
<div class="mark" aria-hidden="true">kavio</div>
<div class="status" role="status" aria-live="polite"><span class="spinner"></span><span id="status-text">Warming up</span></div>
</main>
<script>
(function(){var t=document.getElementById('status-text');
if(new URLSearchParams(location.search).get('state')==='unavailable'){t.textContent='Reconnecting';}
setTimeout(function(){t.textContent='Kavio is still starting and will switch over on its own.';},120000);})();
</script>
</body>
</html>
)HTML";

// Base64 turns every 3 bytes, or part of 3, into 4 characters, and EVP_EncodeBlock adds a NUL. For
// 16 bytes the buffer is 4 * 6 + 1 = 25, and the resize to 24 drops the NUL.
std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

const std::string& recovery_page_template() {
  static const std::string page(PAGE);
  return page;
}

std::vector<std::string> inline_script_hashes() {
  std::vector<std::string> out;
  const std::string& page = recovery_page_template();
  size_t at = 0;
  while ((at = page.find("<script>", at)) != std::string::npos) {
    // 8 is the length of "<script>". The hash must cover the exact bytes between the tags,
    // newlines included, and a tag with attributes would not be found.
    size_t start = at + 8, end = page.find("</script>", start);
    if (end == std::string::npos) break;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(page.data() + start, end - start, digest, &len, EVP_sha256(), nullptr);
    out.push_back("'sha256-" + base64(digest, len) + "'");
    at = end;
  }
  return out;
}

std::optional<window::Asset> serve_local_asset(const std::string& path) {
  if (path != "/core-unavailable.html") return std::nullopt;
  unsigned char raw[16];
  // Without random bytes there is no nonce, so the page is withheld.
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string nonce = base64(raw, sizeof raw);
  std::string body = recovery_page_template();
  // Each search restarts at the beginning, yet the loop ends because base64 has no underscore and
  // so cannot recreate the mark.
  for (size_t at; (at = body.find(NONCE_MARK)) != std::string::npos;) body.replace(at, std::strlen(NONCE_MARK), nonce);
  std::string scripts;
  // The hashes come from the unfilled template, which works only while the mark stays outside the
  // scripts.
  for (const auto& h : inline_script_hashes()) scripts += " " + h;
  // Browsers that support nonces and hashes ignore 'unsafe-inline' when one is present; it applies
  // only in older ones.
  std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + nonce +
                    "'; script-src 'self' 'unsafe-inline'" + scripts;
  return window::Asset{"text/html", std::move(body), std::move(csp)};
}

const Icon& app_icon() {
  static const Icon icon = [] {
    Icon i;
    i.rgba.resize(static_cast<size_t>(i.width) * i.height * 4);
    // 255.5 is the midpoint of pixel indexes 0 to 511, so the circles are centred only on a 512 by
    // 512 icon.
    const double c = 255.5, r_out = 240, r_in = 150;
    for (int y = 0; y < i.height; ++y)
      for (int x = 0; x < i.width; ++x) {
        double d = std::hypot(x - c, y - c);
        std::uint8_t* p = &i.rgba[(static_cast<size_t>(y) * i.width + x) * 4];
        // The smaller radius is tested first: a distance of 200 fails here and falls into the
        // ring.
        if (d <= r_in) {
          p[0] = 0xf8, p[1] = 0xf6, p[2] = 0xf1, p[3] = 255;  // warm off-white core
        } else if (d <= r_out) {
          p[0] = 0x4d, p[1] = 0x65, p[2] = 0x9a, p[3] = 255;  // blue ring
        } else {
          p[0] = p[1] = p[2] = p[3] = 0;
        }
      }
    return i;
  }();
  return icon;
}

}  // namespace kavio::desktop
