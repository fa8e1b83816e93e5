// One-click unsubscribes, and the rule that turns a mailto: unsubscribe
// address into an ordinary email.send (mail leaves only as email.send, so a
// mailto-only list is never left by a hidden send).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kavio::actions::executors::unsubscribe {

class UnsubscribeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* ONE_CLICK_BODY = "List-Unsubscribe=One-Click";

// {to, subject, body} of an RFC 6068 address; only the address, subject and
// body survive (a header field is untrusted text and never mails a third
// party). Raises util::ValueError for an endpoint it cannot use.
nlohmann::ordered_json mailto_send_params(const nlohmann::ordered_json& params);

using OneClickPost = std::function<std::string(const std::string& endpoint)>;
std::string post_one_click(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params,
                           const OneClickPost& transport, std::optional<std::int64_t> action_id);

}  // namespace kavio::actions::executors::unsubscribe
