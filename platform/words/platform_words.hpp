// Words for the owner that name parts of the machine: which computer, how
// its disk is protected, what schedules background work and where secrets
// are kept. Texts written for the Mac say "this Mac", "FileVault", "launchd"
// and "Keychain"; on other platforms `localize` puts this platform's words
// in their place, so no text sends the owner to a tool that is not there.
// Header-only and free of state: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kavio::platform::words {

#ifdef __APPLE__
inline constexpr const char* THIS_COMPUTER = "this Mac";
inline constexpr const char* COMPUTER = "Mac";
inline constexpr const char* SECRET_STORE = "the Keychain";
inline constexpr const char* SCHEDULER = "launchd";
#else
inline constexpr const char* THIS_COMPUTER = "this computer";
inline constexpr const char* COMPUTER = "Computer";
inline constexpr const char* SECRET_STORE = "the secret store";
inline constexpr const char* SCHEDULER = "the scheduler";
#endif

// The text with the Mac's words replaced by this platform's; unchanged on the Mac.
inline std::string localize(std::string text) {
#ifndef __APPLE__
  static constexpr std::pair<std::string_view, std::string_view> SWAPS[] = {
      {"this FileVault-protected disk", "this disk; keep it encrypted"},
      {"FileVault-protected disk", "encrypted disk"},
      {"(launchd parity)", "(the embedded scheduler)"},
      {"(env var or Keychain)", "(env var or the secret store)"},
      {"no Keychain entry", "no entry in the secret store"},
      {"Keychain check crashed", "secret store check crashed"},
      {"restart the packaged app", "restart Kavio"},
      {"a Mac with", "a computer with"},
      {"Only this Mac and the phone", "Only this computer and the phone"},
      {"On this Mac", "On this computer"},
      {"this Mac", "this computer"},
      {"Read Mac activity", "Read this computer's activity"},
      {"Read Mac availability sensors", "Read this computer's availability sensors"},
      {"the Mac screen-lock", "this computer's screen-lock"},
      {"Away from the Mac", "Away from the computer"},
      {"At the Mac", "At the computer"},
      {"at the Mac", "at the computer"},
      {"Mac activity", "Computer activity"},
      {"Mac in use", "Computer in use"},
      {"Mac screen", "Computer screen"},
      {"Mac time since input", "Time since input"},
      {"Mac app switches", "App switches"},
      {"leaves the Mac", "leaves this computer"},
      {"leave the Mac", "leave this computer"},
      {"Keychain credentials", "credentials kept in the secret store"},
  };
  for (const auto& [from, to] : SWAPS) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
#endif
  return text;
}

}  // namespace kavio::platform::words
