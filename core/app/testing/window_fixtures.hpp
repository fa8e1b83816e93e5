// Window fixtures: owner work the browser suites cannot make through a route
// of their own, written into a running profile's database through the rooms
// that own it (the reply room prepares the options, the preparation room
// takes the basis), so that what the window then shows is current. Each
// writes with its own connection, commits and prints nothing itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kavio::app::testing {

struct ReplyCaseIds {
  std::int64_t case_id = 0, message_id = 0;
};
// A mail from `sender_raw` asking `body`, a task that concerns it and a reply
// case whose two reviewed options ("Confirm Friday" and "Ask for a time")
// wait for the owner. The configuration is the profile's (QUENDO_CONFIG).
ReplyCaseIds write_reply_case(const std::string& db_path, const std::string& sender_raw, const std::string& subject,
                              const std::string& body);

struct DraftIds {
  std::int64_t case_id = 0, draft_id = 0;
};
// A prepared draft with a next step whose basis is the current one, so it
// can be approved; its case waits for the owner with no action yet.
DraftIds write_current_draft(const std::string& db_path, const std::string& title, const std::string& body,
                             const std::string& next_step);

// A fresh test CA and leaf for 127.0.0.1 in `dir` (created 0700): ca.pem,
// leaf chain and key, for a TLS peer a browser suite starts itself.
struct CaFiles {
  std::filesystem::path ca, chain, key;
};
CaFiles write_test_ca(const std::filesystem::path& dir);

}  // namespace kavio::app::testing
