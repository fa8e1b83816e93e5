// ollama_json is the one structured model call of the core for JSON answers over private
// text. It picks the route (the small local caretaker for its own purposes,
// the model gateway when the owner chose remote inference, else the local
// engine) and sends to a local engine only at a loopback address. Raw
// message bodies stay local in every mode unless the owner gave the separate
// message-body consent. Every local call with a connection leaves exactly
// one llm_calls row, without content; no model text enters an exception
// message. Holds no lock; safe from several threads, each with its own
// connection. Do not call inside an open database transaction.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::json_call {

inline constexpr const char* DEFAULT_URL = "http://localhost:11434";

// The parsed JSON value (normally an object). Raises the HTTP client's
// errors, EmptyCompletion, util::PayloadError, caretaker::Unavailable, the
// util::ValueError of a non-loopback engine or of a bad local setting, and
// from the gateway route its own failures.
// `message_bodies`: the texts carry raw message bodies; without
// inference.message_body_consent the call runs as local_only.
nlohmann::ordered_json ollama_json(const nlohmann::ordered_json& cfg, std::string_view system,
                                   std::string_view user, store::Db* con = nullptr,
                                   std::string_view purpose = "local",
                                   const std::optional<nlohmann::ordered_json>& schema = std::nullopt,
                                   const util::Clock* clock = nullptr, bool local_only = false,
                                   bool reuse_bundled_model = false, bool message_bodies = false);

}  // namespace kavio::llm::json_call
