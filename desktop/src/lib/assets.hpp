// The shell's built-in assets: the recovery page core-unavailable.html with
// its content security policy, and the 512 x 512 RGBA app icon (drawn at
// start-up, also the tray icon).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "window/window.hpp"

namespace kavio::desktop {

inline constexpr const char* APP_CSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";

// The page text as stored (style nonce placeholder in place).
const std::string& recovery_page_template();
// "'sha256-<base64>'" of each inline script.
std::vector<std::string> inline_script_hashes();
// What the app-local scheme serves: the page with a fresh style nonce and the
// CSP extended by the script hashes and that nonce; none for other paths.
std::optional<window::Asset> serve_local_asset(const std::string& path);

struct Icon {
  int width = 512, height = 512;
  std::vector<std::uint8_t> rgba;
};
const Icon& app_icon();

}  // namespace kavio::desktop
