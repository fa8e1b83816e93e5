// commands: the command line's chat verbs: `chat --ask`, `why` and `hypothesis
// list`. Each takes the caller's connection and writes its lines to the
// streams.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::commands {

// One turn with an empty history (answer_turn): the planning seam, the local
// routes, then the model. A model failure passes to the caller.
int chat_ask(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& question,
             std::ostream& out, std::ostream& err);
// The interactive terminal chat until end of input or /quit; status 0.
int chat_repl(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::istream& in,
              std::ostream& out);
// The explanation of one recommendation (the newest without an id); status
// 1 only when there is no such recommendation.
int why(store::Db& con, std::optional<std::int64_t> rec_id, std::ostream& out);
int hypothesis_list(store::Db& con, std::ostream& out);

}  // namespace kavio::chat::commands
