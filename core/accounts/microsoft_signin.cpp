/*
 * Turns the sign-in inputs into a row status by testing them in a fixed order, the first match
 * deciding, and derives an action connection's id by hashing the case-folded account name. Neither
 * function keeps any state.
 */
#include "accounts/microsoft_signin.hpp"

#include "accounts/accounts.hpp"
#include "accounts/microsoft_auth.hpp"
#include "util/crypto.hpp"

namespace kavio::accounts::microsoft_signin {

Status status(const Inputs& in) {
  if (in.pending) return {"pending", std::nullopt, std::string(PENDING_LINE)};
  const std::optional<std::string> account = in.account.empty() ? std::nullopt : std::optional<std::string>(in.account);
  if (in.error) return {"error", account, *in.error};
  // Tested after the error, so a failed first sign-in with no account reads "error" and not "off".
  if (!account) return {"off", std::nullopt, std::nullopt};
  if (!in.heartbeat) return {"on", account, std::string("Signed in; waiting for the first mail and calendar read")};
  // The reader's error only selects this line; its own text is dropped.
  if (in.heartbeat_error) return {"on", account, std::string("Microsoft could not refresh. Try signing in again")};
  if (in.actions_on)
    return {"on", account, std::string("Recent inbox and default calendar; email actions require your approval")};
  return {"on", account, std::string("Recent inbox and default calendar; email actions are off")};
}

}  // namespace kavio::accounts::microsoft_signin

namespace kavio::accounts::microsoft_actions {

std::string connection_id(const std::string& account) {
  return "microsoft-actions-" + util::sha256_hex(microsoft_auth::casefold(account)).substr(0, 16);
}

}  // namespace kavio::accounts::microsoft_actions
