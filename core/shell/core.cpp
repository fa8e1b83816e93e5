/*
 * Asks the core on the loopback address whether it is up and whether it holds the token, and
 * builds the page and position the window uses. Both questions go through one blocking GET, which
 * gathers the status, the proof header and any transport error in a reply. The proof check adds a
 * nonce to the request and compares the answer with its own HMAC. The page and the position are
 * worked out from their arguments alone.
 */
#include "shell/core.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "shell/config.hpp"
#include "util/crypto.hpp"

namespace kavio::shell {
namespace {

struct Reply {
  bool answered = false;
  long status = 0;
  std::string proof;
  std::string error;
};

// Bodies are not needed, but the full size must be returned or libcurl aborts the transfer;
// without a callback it would write them to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl calls this once for each header line, status line included. Names are compared without
// regard to case, as HTTP requires, and a repeated proof header leaves the last value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::string line(data, size * n);
  const std::string name = std::string(PROOF_HEADER) + ":";
  if (line.size() > name.size()) {
    std::string head = line.substr(0, name.size());
    std::string want = name;
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    if (lower(head) == lower(want)) {
      std::string value = line.substr(name.size());
      auto first = value.find_first_not_of(" \t");
      auto last = value.find_last_not_of(" \t\r\n");
      // For "X-Kavio-Proof: ab\r\n" the value is " ab\r\n", first is 1 and last is 2, so "ab" is
      // kept.
      reply->proof = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
  }
  return size * n;
}

Reply get(int port, const std::string& path, double timeout, const std::optional<std::string>& nonce) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = "no HTTP client";
    return reply;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  // 0.3 s becomes 300 ms. The floor of 1 matters because libcurl takes 0 as no limit, which would
  // let a silent peer block the caller for good.
  const long ms = std::max(1L, std::lround(timeout * 1000));
  curl_slist* headers = nullptr;
  if (nonce) headers = curl_slist_append(headers, (std::string(PROOF_NONCE_HEADER) + ": " + *nonce).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Goes past any proxy named in the environment, since the request is meant for this machine.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for time-outs, which must not happen in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.answered = reply.status >= 100;
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  // The header list must stay alive until the transfer is over; freeing a null list does nothing.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace

bool daemon_up(int port, double timeout) { return get(port, "/", timeout, std::nullopt).answered; }

std::optional<std::string> core_proof_failure(int port, const std::string& token, double timeout) {
  // A new nonce for each call makes a proof recorded earlier useless. Only the nonce is sent,
  // never the token.
  const std::string nonce = util::random_hex(64);
  Reply reply = get(port, "/api/product", timeout, nonce);
  if (!reply.answered) return "the core's product handshake failed (" + reply.error + ")";
  // The status is checked before the proof, so even a right proof on a 404 is refused.
  if (reply.status != 200) return "the core's product handshake answered " + std::to_string(reply.status);
  if (reply.proof.empty()) return "the core gave no token proof";
  // Compares in constant time, so the duration does not tell how much of the proof was right.
  if (!util::constant_time_equal(reply.proof, util::hmac_sha256_hex(token, nonce)))
    return "the core's token proof does not match";
  return std::nullopt;
}

// The page polls with no-cors because it does not share the core's origin: the script cannot read
// the answer, but the fetch succeeds on any status and fails only when nothing answers. The port
// is the only run-time value put in, and as a number it needs no escaping.
std::string fallback_html(int port) {
  const std::string p = std::to_string(port);
  const std::string url = "http://127.0.0.1:" + p + "/";
  return std::string(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kavio</title>
<style>
html, body { margin: 0; height: 100%; background: #1c1c1e; color: #f2f2f7;
  font-family: system-ui, -apple-system, "Segoe UI", Cantarell, sans-serif; }
main { box-sizing: border-box; min-height: 100%; display: flex; flex-direction: column;
  justify-content: center; align-items: center; padding: 24px; text-align: center; }
h1 { font-size: 20px; font-weight: 600; margin: 0 0 16px; }
p { margin: 0 0 8px; }
code { display: block; user-select: text; -webkit-user-select: text; cursor: text;
  background: #2c2c2e; border-radius: 6px; padding: 10px 12px; margin: 4px 0 20px;
  font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 13px; word-break: break-all; }
.status { opacity: 0.55; font-size: 13px; }
</style>
</head>
<body>
<main>
<h1>Kavio's brain isn't running</h1>
<p>Start it with:</p>
<code>)") + KICKSTART_CMD + R"(</code>
<p class="status">waiting for :)" + p + R"(…</p>
</main>
<script>
(function () {
  var target = ")" + url + R"(";
  function poll() {
    fetch(target, { mode: "no-cors", cache: "no-store" })
      .then(function () { window.location.href = target; })
      .catch(function () {});
  }
  poll();
  setInterval(poll, 2000);
})();
</script>
</body>
</html>
)";
}

// The height has no name because it plays no part. A width of 1440.9 is cut to 1440 and gives x =
// 1440 - 420 - 12 = 1008; a width of 430 would give -2 and is held at 0.
Point top_right_geometry(double screen_w, double, int width, int height, int margin, int menubar_h) {
  const long w = static_cast<long>(std::trunc(screen_w));
  return {static_cast<int>(std::max(0L, w - width - margin)), std::max(0, menubar_h + margin)};
}

}  // namespace kavio::shell
