// Prose the owner reads: answers held to the owner's writing policy, with
// one local retry of a failed cloud call when the packet fits the local
// model's window, and narration streamed from the command-line tool block
// by block, publishing only text that passed the leak check, the policy and
// the caller's own evidence check. Everything runs on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::gateway {

// A model call (normally `ask`); the purpose is none for a call that takes
// none.
using AskCall = std::function<std::string(store::Db& con, const std::string& system, const std::string& user,
                                          const nlohmann::ordered_json& cfg, const std::optional<std::string>& purpose)>;
// A shorter user text within a character budget.
using Compact = std::function<std::string(std::size_t budget)>;

AskCall gateway_ask(const util::Clock* clock = nullptr);

// The configuration with local_model as the model seat (provider "ollama"
// unless it names one); none in a remote mode or without a local model name.
std::optional<nlohmann::ordered_json> local_fallback_cfg(const nlohmann::ordered_json& cfg);
// The local window in characters (num_ctx / 2 x 3.2), none when unknown.
std::optional<double> local_window(const nlohmann::ordered_json& cfg);
bool fits_local_window(const nlohmann::ordered_json& cfg, std::string_view system, std::string_view user);

std::string ask_user_facing(const AskCall& ask, store::Db& con, const std::string& system, const std::string& user,
                            const nlohmann::ordered_json& cfg, const std::string& purpose = "cloud",
                            const Compact& compact = {});

inline constexpr std::size_t NARRATION_LIMIT = 16000;

class NarrationCancelled : public std::runtime_error {
 public:
  NarrationCancelled() : std::runtime_error("Narration was cancelled") {}
};

class NarrationRejected : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

class NarrationGroundingRejected : public NarrationRejected {
 public:
  NarrationGroundingRejected(const std::string& message, bool final_text)
      : NarrationRejected(message), final_(final_text) {}
  bool final() const noexcept { return final_; }

 private:
  bool final_;
};

bool supports_narration_stream(const nlohmann::ordered_json& cfg);

std::string ask_narration_stream(store::Db& con, const std::string& system, const std::string& user,
                                 const nlohmann::ordered_json& cfg,
                                 const std::function<void(const std::string&)>& on_text,
                                 const std::function<bool()>& is_cancelled,
                                 const std::function<bool(const std::string&)>& allow_partial,
                                 const std::string& purpose = "chat_public_narration",
                                 const util::Clock* clock = nullptr, bool complete_blocks = false);

// Ends of publishable pieces in text, from byte `from` onwards, in order:
// each is the byte length of the candidate piece (text up to the boundary).
std::vector<std::size_t> narration_boundaries(const std::string& text, std::size_t from, bool complete_blocks);

}  // namespace kavio::llm::gateway
