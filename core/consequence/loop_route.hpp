// The judgement's investigation-loop route: with remote inference the
// installed loop judges a row in place of the local judge, and each of its
// answers carries the evidence receipt of the reads it made.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "consequence/consequence.hpp"

namespace kavio::consequence::loop_route {

// The wrapped call: an answer whose reads no longer hold becomes null; the
// reads test is registered once with the row's trace, successful reads and
// their references join the trace, a receipt the model wrote is dropped and
// the captured one stored as `_assistant_handoff` (a capture error raises).
struct Call {
  Ask ask;
  std::function<std::string()> route;
};

// None for local-only and phone-conversation sources, and when no loop is
// installed or it is not enabled.
std::optional<Call> make(const nlohmann::ordered_json& cfg, const JudgeInput& in, const std::string& opportunity);

}  // namespace kavio::consequence::loop_route
