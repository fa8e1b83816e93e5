// The actions room's settings: one struct per section the room reads, each
// field naming the configuration key it comes from and holding that key's
// default. A reader takes a loaded configuration mapping once and never
// throws: a value of the wrong kind reads as the field's default, as the
// room has always taken it, and a value the room refuses is kept as the
// refusal it raises where the setting is used (a misconfigured gate stops
// the run that needs the gate, not the core).
//
// Structs are plain values: copy them freely across threads.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "actions/executors/code_sandbox.hpp"

namespace kavio::actions {

// actions.code_change: the self-modification lane. Every value is read only
// when the section and `actions` are mappings; whole numbers must be whole
// numbers, texts texts, argument lists lists of texts.
struct CodeChangeSettings {
  long long max_diff_lines = 400;                   // max_diff_lines
  long long max_diff_bytes = 4LL << 20;             // max_diff_bytes, at least 1
  long long daily_budget = 5;                       // daily_budget
  double cooldown_hours = 24.0;                     // cooldown_hours, any number
  long long canary_minutes = 15;                    // canary_minutes
  long long agent_timeout_seconds = 3600;           // agent_timeout_seconds, at least 1
  long long gate_timeout_seconds = 1800;            // gate_timeout_seconds, at least 1
  long long address_space_mb = 0;                   // address_space_mb, at least 0 (0: no cap)
  uid_t sandbox_uid = executors::code_sandbox::DEFAULT_BOX_UID;  // sandbox_uid
  gid_t sandbox_gid = executors::code_sandbox::DEFAULT_BOX_GID;  // sandbox_gid
  std::string work_dir;                             // work_dir, empty: ~/.quendo/selfmod; home expanded
  std::string repo_root;                            // repo_root, home expanded; empty: found from the program
  std::string sandbox;                              // sandbox: empty or "bwrap"; anything else is refused
  std::string build_dir = "build";                  // build_dir, empty: "build"
  std::string install_dir;                          // install_dir, home expanded; empty: the running build
  std::vector<std::string> agent;                   // agent; empty: the default agent
  std::vector<std::string> install_files;           // install_files; a list with a non-text item is empty
  // build_cmd (one argument list, or a list of them run in order), test_cmd
  // and lint_cmd; each argument list non-empty with a program that is not
  // blank. The first gate that is not so names gate_error.
  std::vector<std::vector<std::string>> build_cmd;
  std::vector<std::string> test_cmd, lint_cmd;
  std::optional<std::string> gate_error;            // "gate_misconfigured: build" | "...: tests" | "...: lint"
};

CodeChangeSettings read_code_change_settings(const nlohmann::ordered_json& cfg);

// calendars: the CalDAV account calendar actions write to, and the owner's
// zone (timezone) their times without an offset are read in. A text is
// trimmed; a value of another kind reads as its JSON text, as the calendar
// section's values always have.
struct CaldavWriteSettings {
  std::string url;            // calendars.caldav_url
  std::string username;       // calendars.username
  std::string password_env;   // calendars.app_password_env: the variable holding the app password
  std::string ca_file;        // calendars.ca_file
  std::string zone = "UTC";   // timezone, untrimmed; blank or not text: UTC
};

CaldavWriteSettings read_caldav_write_settings(const nlohmann::ordered_json& cfg);

// actions.smtp, the server mail is sent through, and the account of
// messages.imap whose saved app password a Gmail sender without a host
// falls back on. A text is trimmed of blanks and line ends, a value of
// another kind reads as its text, null or absent as blank; a switch is on
// only when exactly true.
struct SmtpSettings {
  std::string host;                            // actions.smtp.host
  int port = 465;                              // actions.smtp.port: 1 ... 65535, whole or as digits
  std::string username;                        // actions.smtp.username
  std::string password_env = "QUENDO_SMTP_PW"; // actions.smtp.password_env, blank: QUENDO_SMTP_PW
  bool keychain_password = false;              // actions.smtp.keychain_password
  std::string from_addr;                       // actions.smtp.from_addr
  std::string ca_file;                         // actions.smtp.ca_file
  std::string imap_auth;                       // messages.imap.auth
  std::string imap_host;                       // messages.imap.host
  std::string imap_username;                   // messages.imap.username
  bool imap_keychain_password = false;         // messages.imap.keychain_password
};

SmtpSettings read_smtp_settings(const nlohmann::ordered_json& cfg);

// actions.unsubscribe: newsletter unsubscribe offers. Whole numbers must be
// whole numbers and the switch a boolean; anything else reads as the default.
struct UnsubscribeSettings {
  bool enabled = true;                 // enabled
  long long min_messages = 8;          // min_messages
  long long lookback_days = 30;        // lookback_days
  long long max_per_run = 3;           // max_per_run
  long long grace_minutes = 120;       // grace_minutes
  // auto_senders: the standing-consent addresses, text entries trimmed and
  // lower-cased, blanks ignored; a value that is no list holds none.
  std::set<std::string> auto_senders;
  double http_timeout_seconds = 15;    // http_timeout_seconds: any number above 0
};

UnsubscribeSettings read_unsubscribe_settings(const nlohmann::ordered_json& cfg);

// The outbox's grants in `actions` (a mapping): which proposals run after a
// grace window or at once, and how long a window stays open.
struct ProposalSettings {
  // grace_scopes and taint_auto_scopes: the entries that, trimmed, name a
  // registered action type or its scope, in order; a value that is no list
  // grants none.
  std::vector<std::string> grace_scopes;
  std::vector<std::string> taint_auto_scopes;
  long long grace_minutes = 120;                // grace_minutes, a whole number
  std::optional<double> module_auto_threshold;  // module_auto_threshold, any number; none: unset
};

ProposalSettings read_proposal_settings(const nlohmann::ordered_json& cfg);

// The texts of a list as one argument vector; anything but a list, or a list
// with an item that is not text, is empty.
std::vector<std::string> argument_list(const nlohmann::ordered_json& v);

}  // namespace kavio::actions
