// The client face of the local model engine: the four HTTP operations the
// core relies on (tags, pull, show, chat), always over HTTP to the engine's
// own address (default http://localhost:11434). A connection failure, a
// time-out or a failure status reaches the caller as HttpError, HttpTimeout
// or HttpStatusError (transport_errors.hpp); nothing here retries. Stateless
// and safe to call from several threads at once; the pull callback runs on
// the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/http_client.hpp"

namespace kavio::llm::local_engine {

inline constexpr double TAGS_TIMEOUT_SECONDS = 2.0;
inline constexpr double SHOW_TIMEOUT_SECONDS = 5.0;
// A model description larger than this is refused, not parsed.
inline constexpr std::size_t SHOW_MAX_BYTES = 1024 * 1024;
// A pull moves whole model files: a day bounds it, the connection gets 10 s.
inline constexpr double PULL_TIMEOUT_SECONDS = 86400.0;
inline constexpr double PULL_CONNECT_TIMEOUT_SECONDS = 10.0;

// A pull step the engine reported as failed. what() is the engine's own
// error text, at most 300 characters ("model pull failed" when it gave none).
class PullFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The published engine's port (KAVIO_BUNDLED_MODEL_URL) is held by another
// user's listener: nothing was sent. A connection failure to the callers.
class EngineNotOurs : public net::HttpError {
 public:
  EngineNotOurs() : net::HttpError("model_unavailable") {}
};

// The engine's address without trailing slashes; empty gives the default.
std::string base_of(const std::string& base_url);

// GET /api/tags: whether the engine answered at all (any status counts).
bool engine_up(const std::string& base_url, double timeout_seconds = TAGS_TIMEOUT_SECONDS);
// GET /api/tags: the engine's list of local models, parsed.
nlohmann::ordered_json tags(const std::string& base_url, double timeout_seconds = TAGS_TIMEOUT_SECONDS);

// One progress line of a pull (a JSON object: `status`, `digest`,
// `completed`, `total` as the engine gives them). Returns false to stop.
using PullLine = std::function<bool(const nlohmann::ordered_json& line)>;
// POST /api/pull {"model", "stream": true}, read line by line. Returns true
// when the stream ended, false when on_line stopped it. A line carrying
// `error` throws PullFailed; a line that is not a JSON object throws
// HttpError. Blank lines are skipped.
bool pull(const std::string& base_url, const std::string& model, const PullLine& on_line,
          double timeout_seconds = PULL_TIMEOUT_SECONDS);

// POST /api/show {"model"}: the engine's description of one model, parsed.
// `resolve` pins the connection (loopback::pin).
nlohmann::ordered_json show(const std::string& base_url, const std::string& model,
                            double timeout_seconds = SHOW_TIMEOUT_SECONDS,
                            const std::vector<std::string>& resolve = {});
// The largest whole value among the reply's `model_info` entries whose key
// ends in ".parameter_count"; 0 when there is none.
std::int64_t parameter_count(const nlohmann::ordered_json& show_reply);
// The texts of the reply's `capabilities` list, in order.
std::vector<std::string> capabilities(const nlohmann::ordered_json& show_reply);

// The chat body: model, the system and user messages, `stream` false,
// `options`, then `think` and `format` only when given (non-null pointers).
nlohmann::ordered_json chat_payload(const std::string& model, const std::string& system, const std::string& user,
                                    const nlohmann::ordered_json& options,
                                    const nlohmann::ordered_json* think = nullptr,
                                    const nlohmann::ordered_json* format = nullptr);
// POST /api/chat with the caller's body (`stream` is always sent false).
// Reports the reply's token counts to the open usage receipt and returns the
// reply body, which is checked to hold a `message` object. `resolve` pins
// the connection (loopback::pin).
nlohmann::ordered_json chat(const std::string& base_url, const nlohmann::ordered_json& payload,
                            double timeout_seconds, const std::vector<std::string>& resolve = {});

}  // namespace kavio::llm::local_engine
