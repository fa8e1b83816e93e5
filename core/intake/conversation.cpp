#include "intake/conversation.hpp"

#include "intake/whatsapp_servers.hpp"
#include "privacy/text.hpp"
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
bool ends_with_server(const std::string& chat, const char* server) {
  const std::string tail = std::string("@") + server;
  return chat.size() >= tail.size() && chat.compare(chat.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

std::string classify(const std::string& source, const std::optional<std::string>& chat_id) {
  namespace ws = whatsapp_servers;
  const std::string src = norm(source), chat = norm(chat_id);
  if (src == "imessage") {
    if (chat.find(";+;") != std::string::npos) return GROUP;
    if (chat.find(";-;") != std::string::npos) return DIRECT;
    return UNKNOWN;
  }
  if (src != "whatsapp") return UNKNOWN;
  if (ends_with_server(chat, ws::GroupChatServer)) return GROUP;
  if (ends_with_server(chat, ws::BroadcastListServer)) return BROADCAST;
  if (ends_with_server(chat, ws::ChannelServer)) return NEWSLETTER;
  if (ends_with_server(chat, ws::PhoneServer) || ends_with_server(chat, ws::LinkedIdServer)) return DIRECT;
  return UNKNOWN;
}

bool relationship_eligible(const std::string& source, const std::optional<std::string>& chat_id,
                           const std::optional<std::string>& stored_kind) {
  const std::string src = norm(source);
  if (src != "whatsapp" && src != "imessage") return true;
  const std::string kind = stored_kind ? *stored_kind : std::string(UNKNOWN);
  if (kind == DIRECT) return true;
  if (kind == GROUP || kind == BROADCAST || kind == NEWSLETTER) return false;
  return classify(source, chat_id) == UNKNOWN;
}

}  // namespace kavio::intake::conversation
