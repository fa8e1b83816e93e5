/*
 * Finds what is stored for a resumable turn: the request key is hashed into a work key, which
 * leads to the work item's state and, with ":turn" added, to the id of the finished chat_turns
 * row.
 */
#include "chat/talk_continuation.hpp"

#include "store/db.hpp"
#include "util/crypto.hpp"

namespace kavio::chat::talk_continuation {

std::string work_key(const std::string& request_key) { return WORK_PREFIX + util::sha256_hex(request_key); }

std::optional<std::string> state(store::Db& con, const std::string& request_key) {
  return con.scalar_text("SELECT state FROM work_items WHERE work_key = ?", {work_key(request_key)});
}

std::optional<CompletedTurn> completed_turn(store::Db& con, const std::string& request_key,
                                            const std::string& question) {
  const auto bound = store::kv_get(con, work_key(request_key) + ":turn");
  // An id that is missing, empty or not plain digits counts as no completed turn, so std::stoll
  // meets no sign or letter.
  if (!bound || bound->empty() || bound->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto row = con.query_one("SELECT id, question, reply_aliased FROM chat_turns WHERE id = ?", {std::stoll(*bound)});
  // The id is not enough: a row that holds another question is treated as none.
  if (!row || row->get_text("question") != question) return std::nullopt;
  CompletedTurn t;
  t.id = row->get_int("id");
  t.question = row->get_text("question");
  t.reply_aliased = row->get_text("reply_aliased");
  t.grounded = store::kv_get(con, GROUNDED_PREFIX + std::to_string(t.id)).has_value();
  return t;
}

}  // namespace kavio::chat::talk_continuation
