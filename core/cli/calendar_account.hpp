// `calendar connect`, `calendar set-secret` and `calendar status`: the Google
// grant from the command line. None of them opens the database, so each is
// safe while the core runs.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "accounts/google_connect.hpp"

namespace kavio::cli::calendar_account {

int connect(const nlohmann::ordered_json& cfg, const std::optional<std::string>& cfg_path, const std::string& account,
            const accounts::google_connect::Calls& calls, std::ostream& out, std::ostream& err);
// `read_hidden` prompts and reads one line without echo.
int store_client_secret(const std::function<std::string(const std::string& prompt)>& read_hidden,
                        const platform::keychain::KeychainRunner& runner, std::ostream& out, std::ostream& err);
int status(const nlohmann::ordered_json& cfg, const platform::keychain::KeychainRunner& runner,
           const accounts::google_auth::ClientReader& reader, std::ostream& out);

// The terminal's line with echo off (plain read when standard input is no terminal).
std::string read_hidden_line(const std::string& prompt);

}  // namespace kavio::cli::calendar_account
