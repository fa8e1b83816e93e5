// The mail executor: an approved email.send leaves through the native action
// client, or through an injected SMTP transport in this process (tests).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "actions/settings.hpp"

namespace kavio::actions::executors::email {

using SmtpSend =
    std::function<void(const std::vector<std::string>&, const std::string&, const std::string&, std::int64_t)>;

// Whether email.send can be carried out with the present settings; env
// defaults to the process environment.
bool available(const SmtpSettings& set,
               const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

// Recipients of `to`: a list's non-blank entries or a text's comma-separated
// pieces, stripped.
std::vector<std::string> recipients(const nlohmann::ordered_json& to);

// The server's final reply line when the transport read one (the private
// action server's receipt), else none; raises when the mail did not go.
std::optional<std::string> send_email(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params,
                                      const SmtpSend& smtp, std::optional<std::int64_t> action_id);

}  // namespace kavio::actions::executors::email
