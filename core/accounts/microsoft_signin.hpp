// The Microsoft row's status, a pure function of the sign-in state and
// what the reader left (its heartbeat), and the id of the action connection
// bound to one account.
#pragma once

#include <optional>
#include <string>

namespace kavio::accounts::microsoft_signin {

struct Inputs {
  bool pending = false;
  std::optional<std::string> error;
  std::string account;                       // microsoft.account
  bool heartbeat = false;                    // a heartbeats row "microsoft" exists
  std::optional<std::string> heartbeat_error;
  bool actions_on = false;                   // microsoft.actions_account is this account
};

struct Status {
  std::string state;   // off, pending, on or error
  std::optional<std::string> account, detail;
};

Status status(const Inputs& in);

}  // namespace kavio::accounts::microsoft_signin

namespace kavio::accounts::microsoft_actions {

// "microsoft-actions-" and the first 16 hex digits of the SHA-256 of the
// case-folded user name: one id for every spelling that differs in case.
std::string connection_id(const std::string& account);

}  // namespace kavio::accounts::microsoft_actions
