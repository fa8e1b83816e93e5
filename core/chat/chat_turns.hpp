// chat_turns: the one data-access module over the owner's conversation rows.
// Every writer of a row (the chat route, effect receipts, recovery, memory
// changes, send receipts, ambient turns, demo seeding) and every reader goes
// through here, so the columns mean the same everywhere.
//
// Contract: plain functions on a caller's connection (its thread). insert()
// follows the store's transaction model (it opens the implicit transaction;
// the caller commits); the reads never write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::chat::chat_turns {

inline constexpr const char* CHANNEL_WINDOW = "window";
inline constexpr const char* CHANNEL_AMBIENT = "ambient";
inline constexpr std::size_t MAX_COMPANION_REQUEST_CHARS = 100;

struct ChatTurn {
  std::int64_t id = 0;
  std::string created_at;      // YYYY-MM-DDTHH:MM:SSZ
  std::string question;
  std::string reply_aliased;   // vault aliases in place of real values
  bool model_replayable = false;
  std::optional<std::string> companion_request_id;
  std::string channel = CHANNEL_WINDOW;
};

// Inserts the row (its id is ignored) and returns the new id. No commit.
std::int64_t insert(store::Db& con, const ChatTurn& row);

// Replaces the row's reply. No commit.
void set_reply(store::Db& con, std::int64_t id, const std::string& reply_aliased);

std::optional<ChatTurn> by_id(store::Db& con, std::int64_t id);
// The first row written for a companion request id.
std::optional<ChatTurn> by_companion_request(store::Db& con, const std::string& companion_request_id);

// The newest `limit` replayable rows created at or after `since`, oldest first.
std::vector<ChatTurn> replayable_since(store::Db& con, const std::string& since, std::int64_t limit);

// Up to `limit` rows below `before` (all rows when none), newest first.
std::vector<ChatTurn> newest(store::Db& con, std::optional<std::int64_t> before, std::int64_t limit);

// The instant of the newest row, none when there is no row.
std::optional<std::string> newest_created_at(store::Db& con);

// "[Ddd HH:MM] ": the row's instant in the zone, as replayed into prompts;
// "" when the instant or the zone cannot be read.
std::string stamp(const std::string& created_at, const std::string& zone);

}  // namespace kavio::chat::chat_turns
