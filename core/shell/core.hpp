// The presence shell's probe, fallback page, window placement and sign-in
// proof. No graphical library. Probes block for at most their time-out and
// never throw; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace kavio::shell {

// Any HTTP answer to GET / on 127.0.0.1:<port> (401, 404 and 500 included)
// within the time-out; false when refused, timed out or unreadable.
bool daemon_up(int port, double timeout = 1.0);

// The self-contained page shown while the core is down; it polls the core
// every 2000 ms and moves to it on any answer.
std::string fallback_html(int port);

struct Point {
  int x = 0, y = 0;
};
// Top-left corner in top-left-origin screen coordinates.
Point top_right_geometry(double screen_w, double screen_h, int width = 420, int height = 680, int margin = 12,
                         int menubar_h = 24);

// Request and answer headers of the token proof on GET /api/product: the
// answer carries hex HMAC-SHA-256(token, nonce).
inline constexpr const char* PROOF_NONCE_HEADER = "X-Kavio-Nonce";
inline constexpr const char* PROOF_HEADER = "X-Kavio-Proof";

// Whether the core on the port holds the token: none when it proved it, else
// the reason (fixed words, never the token).
std::optional<std::string> core_proof_failure(int port, const std::string& token, double timeout = 1.0);

}  // namespace kavio::shell
