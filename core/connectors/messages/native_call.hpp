// The seam to the core's native-source server: one tool call under the
// connection native-<source>, answering the tool's JSON result. Readers take
// it as a parameter so tests (and, later, the server's client) supply it.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::messages {

using NativeCall = std::function<nlohmann::ordered_json(
    store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& source,
    const std::string& tool, const nlohmann::ordered_json& arguments)>;

// What a call raises when the reader refused it with one of its own fixed
// texts (the server's client raises mcp::NativeRefusal, which is one).
class CallRefusal {
 public:
  virtual ~CallRefusal() = default;
  virtual const std::string& text() const noexcept = 0;
};

// The call this build has. No native-source server is built yet:
// `whatsapp_contacts` answers no contact data, and every other tool fails
// with "connection_failed".
NativeCall built_native_call();

}  // namespace kavio::connectors::messages
