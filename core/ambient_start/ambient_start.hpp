// Hearing the room at start-up: the retry loop that brings the microphone
// listener up without holding the web server, and the listener's callback
// that records every transcript as a transparency observation and answers
// what was meant for the assistant. Room speech is never proven to be the
// owner's: the answer comes only from the deterministic local answers and
// the loopback local turn, and a writing request is sent to the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "voice/ambient.hpp"

namespace kavio::store { class Db; }

namespace kavio::ambient_start {

inline constexpr double AMBIENT_RETRY_SECONDS = 60.0;
inline constexpr double WARM_SPOKEN_DELAY_SECONDS = 180.0;
inline constexpr const char* HOLDER_AMBIENT = "ambient";
inline constexpr const char* NOT_ANSWERING =
    "I heard you, but the part of me that answers out loud isn't responding. Open the window and ask me there.";

inline constexpr const char* PUT_IN_WINDOW = "I've put that in the window for you to confirm.";
inline constexpr const char* NEEDS_TAP = "ambient_request_needs_tap";

// A writing request heard in the room as a proposal of its typed action,
// never approved by policy: it waits for a tap in the window. None when no
// action type covers the request or the owner's policy forbids that type.
std::optional<std::int64_t> propose_heard_request(store::Db& con, const nlohmann::ordered_json& cfg,
                                                  const util::Clock& clock, const std::string& request,
                                                  const std::string& record_id);

// What the callback stands on; each empty member takes the real one.
struct Hooks {
  std::function<bool(store::Db&, const nlohmann::ordered_json& cfg, const util::Clock&, const std::string& text,
                     const std::string& kind, int level)>
      speak;
  std::function<std::string(const nlohmann::ordered_json& cfg, const std::string& transcript, store::Db&,
                            const util::Clock&, const std::optional<std::string>& system)>
      turn;
  std::function<bool(const std::string& earcon)> play;
};

// The transcript observation's record id: "<stamp>:<first 16 hex of
// sha256(stamp, NUL, transcript)>".
std::string record_id(const std::string& stamp, const std::string& transcript);

// The spoken persona text with its "## Examples" section cut out.
std::string cut_examples(const std::string& text);
std::optional<std::string> spoken_persona_system(const nlohmann::ordered_json& cfg);

class Listener {
 public:
  Listener(nlohmann::ordered_json cfg, std::string db_path, std::shared_ptr<const util::Clock> clock, Hooks hooks = {});
  // One utterance, on a connection of its own; never raises.
  void on_heard(const voice::ambient::Heard& heard);
  voice::ambient::ConversationContext& context() { return context_; }

 private:
  void handle(const voice::ambient::Heard& heard);
  nlohmann::ordered_json cfg_;
  std::string db_path_;
  std::shared_ptr<const util::Clock> clock_;
  Hooks hooks_;
  voice::ambient::ConversationContext context_;
};

struct Handle {
  std::shared_ptr<Listener> listener;
  std::unique_ptr<voice::ambient::Monitor> monitor;
};

// One start attempt; nothing when not configured or the microphone is not held.
std::unique_ptr<Handle> start_ambient_listener(const nlohmann::ordered_json& cfg, const std::string& db_path,
                                               std::shared_ptr<const util::Clock> clock, Hooks hooks = {},
                                               voice::ambient::Transcriber transcriber = {});
// Retries every retry_seconds until started or stopped; nothing when not
// configured (at once) or stopped first.
std::unique_ptr<Handle> ambient_listener_loop(const nlohmann::ordered_json& cfg, const std::string& db_path,
                                              std::shared_ptr<const util::Clock> clock, double retry_seconds,
                                              const std::atomic<bool>& stop, Hooks hooks = {},
                                              voice::ambient::Transcriber transcriber = {});

}  // namespace kavio::ambient_start
