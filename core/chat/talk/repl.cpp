/*
 * Runs a blocking loop that tries the cheaper routes before the model: planning first, then local
 * answers, then a full turn. The first route that answers ends the round, so their order decides
 * who gets a line that several could handle.
 */
#include "chat/talk/repl.hpp"

#include <nlohmann/json.hpp>

#include <istream>
#include <ostream>
#include <string>

#include "chat/talk/local_answers.hpp"
#include "chat/talk/turn.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/text.hpp"

namespace kavio::chat {

void repl(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::istream& in,
          std::ostream& out, const llm::gateway::AskCall& ask) {
  turn::History history;
  std::string raw;
  while (true) {
    out << REPL_PROMPT << std::flush;
    // End of input leaves the loop just like "/quit".
    if (!std::getline(in, raw)) break;
    const std::string line = util::trim(raw);
    if (line.empty()) continue;
    if (line == "/quit") break;
    const auto planned = local_answers::answer_planning(con, cfg, clock, line);
    if (planned.handled) {
      out << planned.reply << std::endl;
      continue;
    }
    if (auto local = local_answers::answer_locally(con, cfg, clock, line)) {
      out << *local << std::endl;
      continue;
    }
    // Background local-model work yields while a model turn runs.
    scheduler::foreground::claim(con, clock);
    turn::AskOptions options;
    options.ask = ask;
    auto result = turn::ask_once(con, cfg, clock, line, history, options);
    // The turn hands back the updated history, which replaces the old one so that the next
    // question sees this exchange.
    history = std::move(result.history);
    out << result.reply << std::endl;
  }
}

}  // namespace kavio::chat
