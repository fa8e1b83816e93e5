// repl: the interactive terminal chat: reads owner lines from `in`, answers
// each through the planning seam, the local routes or a model turn, and writes
// the prompt and replies to `out`. The model history lives for the loop only;
// local replies carry real names and never enter it.
//
// Contract: runs on the caller's thread and connection until end of input
// or "/quit"; a failure of a turn (model, database) propagates.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>

#include "llm/user_facing.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat {

inline constexpr const char* REPL_PROMPT = "you> ";

void repl(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::istream& in,
          std::ostream& out, const llm::gateway::AskCall& ask = {});

}  // namespace kavio::chat
