// talk_continuation, the read side: the recovery work item of a resumable
// Talk turn and the conversation row bound to it. A turn is claimed for
// recovery only while the agent loop runs; these readers let the chat route
// refuse a second live attempt and answer a finished turn again.
//
// Contract: reads only, on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavio::store { class Db; }

namespace kavio::chat::talk_continuation {

inline constexpr const char* WORK_PREFIX = "talk.recovery:";
inline constexpr const char* GROUNDED_PREFIX = "talk.grounded_turn:";

// "talk.recovery:" + SHA-256 hex of the request key.
std::string work_key(const std::string& request_key);

// The recovery item's state (ready, running, blocked, done, cancelled), or none.
std::optional<std::string> state(store::Db& con, const std::string& request_key);

struct CompletedTurn {
  std::int64_t id = 0;
  std::string question;
  std::string reply_aliased;
  bool grounded = false;
};

// The chat_turns row bound to the request whose question is exactly `question`.
std::optional<CompletedTurn> completed_turn(store::Db& con, const std::string& request_key, const std::string& question);

}  // namespace kavio::chat::talk_continuation
