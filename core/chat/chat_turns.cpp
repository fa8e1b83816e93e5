/*
 * Stores conversation rows in chat_turns, reads them back, and renders a row's time as a short
 * local label. The queries that return whole rows share one column list and one row mapper, and
 * differ only in the clauses they append. Row id, not created_at, decides which row is newest;
 * created_at only sets the lower bound for replayable rows. The write functions leave the commit
 * to the caller.
 */
#include "chat/chat_turns.hpp"

#include <chrono>

#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::chat::chat_turns {

namespace {

// The trailing space lets each query append its clause directly. A column dropped here would still
// be asked for by name in chat_turn_of.
constexpr const char* CHAT_TURN_COLUMNS =
    "SELECT id, created_at, question, reply_aliased, model_replayable, companion_request_id, channel FROM chat_turns ";

ChatTurn chat_turn_of(const store::Row& row) {
  ChatTurn t;
  t.id = row.get_int("id");
  t.created_at = row.get_text("created_at");
  t.question = row.get_text("question");
  t.reply_aliased = row.get_text("reply_aliased");
  t.model_replayable = row.get_int("model_replayable") != 0;
  t.companion_request_id = row.opt_text("companion_request_id");
  t.channel = row.get_text("channel");
  return t;
}

std::vector<ChatTurn> chat_turns_of(const std::vector<store::Row>& rows) {
  std::vector<ChatTurn> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(chat_turn_of(r));
  return out;
}

}  // namespace

std::int64_t insert(store::Db& con, const ChatTurn& row) {
  // An empty channel is stored as "window", so a caller that clears the field still writes a named
  // channel.
  con.exec(
      "INSERT INTO chat_turns(created_at, question, reply_aliased, model_replayable, companion_request_id, channel) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {row.created_at, row.question, row.reply_aliased, row.model_replayable, row.companion_request_id,
       row.channel.empty() ? std::string(CHANNEL_WINDOW) : row.channel});
  // The rowid belongs to the connection's latest insert, so it is read before anything else can
  // insert on it.
  return con.last_insert_rowid();
}

void set_reply(store::Db& con, std::int64_t id, const std::string& reply_aliased) {
  // An id without a row updates nothing, and the caller is not told.
  con.exec("UPDATE chat_turns SET reply_aliased = ? WHERE id = ?", {reply_aliased, id});
}

std::optional<ChatTurn> by_id(store::Db& con, std::int64_t id) {
  auto row = con.query_one(std::string(CHAT_TURN_COLUMNS).append("WHERE id = ?"), {id});
  if (!row) return std::nullopt;
  return chat_turn_of(*row);
}

std::optional<ChatTurn> by_companion_request(store::Db& con, const std::string& companion_request_id) {
  auto row = con.query_one(std::string(CHAT_TURN_COLUMNS) + "WHERE companion_request_id = ? ORDER BY id LIMIT 1",
                           {companion_request_id});
  if (!row) return std::nullopt;
  return chat_turn_of(*row);
}

std::vector<ChatTurn> replayable_since(store::Db& con, const std::string& since, std::int64_t limit) {
  // Descending order makes LIMIT keep the newest rows: with matching ids 2, 4, 5 and a limit of 2
  // it reads 5, 4, and the reversal returns 4, 5. The date test compares text, so `since` needs
  // the same UTC format as created_at.
  auto rows = chat_turns_of(con.query(std::string(CHAT_TURN_COLUMNS) +
                                          "WHERE model_replayable = 1 AND created_at >= ? ORDER BY id DESC LIMIT ?",
                                      {since, limit}));
  return {rows.rbegin(), rows.rend()};
}

std::vector<ChatTurn> newest(store::Db& con, std::optional<std::int64_t> before, std::int64_t limit) {
  // The bound is exclusive, so passing the last id of one page yields the next page without
  // repeating a row.
  if (before)
    return chat_turns_of(
        con.query(std::string(CHAT_TURN_COLUMNS) + "WHERE id < ? ORDER BY id DESC LIMIT ?", {*before, limit}));
  return chat_turns_of(con.query(std::string(CHAT_TURN_COLUMNS) + "ORDER BY id DESC LIMIT ?", {limit}));
}

std::optional<std::string> newest_created_at(store::Db& con) {
  return con.scalar_text("SELECT created_at FROM chat_turns ORDER BY id DESC LIMIT 1");
}

std::string stamp(const std::string& created_at, const std::string& zone) {
  // Sunday comes first because c_encoding() numbers it 0.
  static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const auto t = util::parse_iso_utc(created_at);
  if (!t) return "";
  util::LocalTime local;
  try {
    local = util::to_local(*t, zone);
  } catch (const std::exception&) {
    return "";
  }
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  // Subtracting the day's midnight leaves the time of day, and flooring drops the seconds:
  // 14:05:59 shows as 14:05.
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::minutes>(local.wall - day)};
  const auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::string("[") + DAYS[std::chrono::weekday{day}.c_encoding()] + " " + two(hms.hours().count()) + ":" +
         two(hms.minutes().count()) + "] ";
}

}  // namespace kavio::chat::chat_turns
