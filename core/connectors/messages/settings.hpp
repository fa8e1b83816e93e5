// The message readers' settings: one struct per section they read, each
// field naming the configuration key it comes from and holding that key's
// default. A reader takes a loaded configuration mapping once and never
// throws: a value of the wrong kind reads as the field's default, as the
// readers have always taken it.
//
// Structs are plain values: copy them freely across threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::connectors::messages {

// messages.imap, the mail account read over IMAP, and mail.backfill_days.
// A text must be text (another kind, or a level that is no mapping, reads
// as blank); a switch is on or off only when it is a boolean.
struct ImapSettings {
  std::string host;               // messages.imap.host; blank: mail is not read
  std::string username;           // messages.imap.username
  std::string auth;               // messages.imap.auth: "google" signs in with a Google token
  std::string app_password_env;   // messages.imap.app_password_env: the variable holding the password
  bool keychain_password = false; // messages.imap.keychain_password: on only when exactly true
  std::string ca_file;            // messages.imap.ca_file, as written (home not expanded)
  // messages.imap.folders: the text entries in order; a value that is no
  // list, or a list without text, reads as ["INBOX"].
  std::vector<std::string> folders{"INBOX"};
  bool include_history = true;    // messages.imap.include_history: off only when exactly false
  long long backfill_days = 3;    // mail.backfill_days: any number, its fraction dropped
};

ImapSettings read_imap_settings(const nlohmann::ordered_json& cfg);

// messages.spool_dir, the message spool's root: a text that is not empty,
// a leading "~" expanded; anything else is ~/.quendo/spool.
struct SpoolSettings {
  std::filesystem::path root;  // messages.spool_dir, default ~/.quendo/spool
};

SpoolSettings read_spool_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::connectors::messages
