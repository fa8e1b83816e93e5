/*
 * Sorts a chat into one of five kinds from its source and the shape of its chat id, and says
 * whether a message may count as evidence of a one-to-one relationship. Source and chat id are
 * trimmed and lower-cased before they are compared. A stored kind that names a known kind decides
 * before the id is looked at.
 */
#include "intake/conversation.hpp"

#include "privacy/text.hpp"
#include "tobrin/types/constants.h"
#include "util/text.hpp"

namespace kavio::intake::conversation {

const std::vector<std::string>& KINDS() {
  static const std::vector<std::string> k = {DIRECT, GROUP, BROADCAST, NEWSLETTER, UNKNOWN};
  return k;
}

namespace {
std::string norm(const std::optional<std::string>& s) {
  return s ? privacy::to_lower(privacy::strip(*s)) : std::string();
}
// Server parts come from the client library's one table of service constants,
// so chats the bridge writes classify by the same values it used.
bool ends_with_server(const std::string& chat, tobrin::types::ServiceRole role) {
  const std::string tail = "@" + tobrin::types::service_constant(role);
  return chat.size() >= tail.size() && chat.compare(chat.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

std::string classify(const std::string& source, const std::optional<std::string>& chat_id) {
  using R = tobrin::types::ServiceRole;
  const std::string src = norm(source), chat = norm(chat_id);
  if (src == "imessage") {
    if (chat.find(";+;") != std::string::npos) return GROUP;
    if (chat.find(";-;") != std::string::npos) return DIRECT;
    return UNKNOWN;
  }
  if (src != "whatsapp") return UNKNOWN;
  if (ends_with_server(chat, R::GroupChatServer)) return GROUP;
  if (ends_with_server(chat, R::BroadcastListServer)) return BROADCAST;
  if (ends_with_server(chat, R::ChannelServer)) return NEWSLETTER;
  if (ends_with_server(chat, R::PhoneServer) || ends_with_server(chat, R::LinkedIdServer)) return DIRECT;
  return UNKNOWN;
}

bool relationship_eligible(const std::string& source, const std::optional<std::string>& chat_id,
                           const std::optional<std::string>& stored_kind) {
  const std::string src = norm(source);
  // Other sources, such as mail, have no chat kinds here, so their rows are eligible whatever the
  // id says.
  if (src != "whatsapp" && src != "imessage") return true;
  const std::string kind = stored_kind ? *stored_kind : std::string(UNKNOWN);
  if (kind == DIRECT) return true;
  if (kind == GROUP || kind == BROADCAST || kind == NEWSLETTER) return false;
  return classify(source, chat_id) == UNKNOWN;
}

}  // namespace kavio::intake::conversation
