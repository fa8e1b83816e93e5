// The sign-in circuit of the Claude command-line tool, shared by every
// process of a profile through <db path>.model-connection.json. Every change
// is a read-modify-write under an exclusive flock on the .lock companion; the
// file is replaced by .tmp and rename, so readers without the lock see the
// old or the new content. A database without a file has no circuit.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "llm/cli_runtime.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::model_connection {

inline constexpr int PROBE_SECONDS = 60;
// What the tool's `auth status` reports for a subscription sign-in.
inline constexpr const char* SUBSCRIPTION_AUTH_METHOD = cli_runtime::SUBSCRIPTION_AUTH_METHOD;

// Whether the owner's tool is signed in; never runs a model.
using SignInProbe = std::function<bool()>;
// Runs "<tool> auth status" in the home folder (5 s, the tool's environment):
// cli_runtime::signed_in.
bool probe_sign_in();

std::optional<std::string> connection_file(const store::Db* con);
nlohmann::ordered_json read_connection_file(const std::string& path);

// After a logged call: opens the circuit on the tool's sign-in refusal,
// closes it on a success. Operating-system failures throw std::system_error.
void record(const store::Db& con, const std::string& provider, bool ok, const std::string& error,
            const util::Clock* clock = nullptr);

// ProviderAuthenticationRequired while the circuit is open for a claude_cli
// seat; probes at most once per PROBE_SECONDS (without waiting for the lock).
void check(const store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock* clock = nullptr,
           const SignInProbe& probe = {});

// The owner's notice while open under a claude_cli mode, else none.
std::optional<nlohmann::ordered_json> status(const store::Db& con, const nlohmann::ordered_json& cfg);

}  // namespace kavio::llm::model_connection
