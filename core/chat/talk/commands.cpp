/*
 * Thin adapters between the command line and the chat: each function runs one chat operation,
 * writes its text to the stream it was given and returns the exit status. Exceptions are not
 * caught here.
 */
#include "chat/talk/commands.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

#include "chat/talk/local_answers.hpp"
#include "chat/talk/repl.hpp"
#include "chat/talk/turn.hpp"
#include "store/db.hpp"

namespace kavio::chat::commands {

int chat_ask(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& question,
             std::ostream& out, std::ostream&) {
  // The returned history is dropped, so consecutive calls share no conversation through it.
  const auto [reply, history] = turn::answer_turn(con, cfg, clock, question, {});
  out << reply << std::endl;
  return 0;
}

int chat_repl(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::istream& in,
              std::ostream& out) {
  repl(con, cfg, clock, in, out);
  return 0;
}

int why(store::Db& con, std::optional<std::int64_t> rec_id, std::ostream& out) {
  const std::string text = local_answers::explain_rec(con, rec_id);
  out << text << std::endl;
  // The status comes from comparing the text with the fixed sentence, so both must stay the same
  // constant.
  return text == local_answers::NO_RECOMMENDATION ? 1 : 0;
}

int hypothesis_list(store::Db& con, std::ostream& out) {
  out << local_answers::list_hypotheses(con) << std::endl;
  return 0;
}

}  // namespace kavio::chat::commands
