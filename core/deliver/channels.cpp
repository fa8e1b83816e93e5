#include "deliver/channels.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "deliver/companion_queue.hpp"
#include "deliver/ntfy.hpp"
#include "privacy/text.hpp"
#include "store/deferred_sync.hpp"
#include "util/json_values.hpp"

namespace kavio::deliver {

using nlohmann::ordered_json;

std::string delivery_channel(const ordered_json& cfg) {
  std::string channel;
  if (cfg.is_object()) {
    auto s = cfg.find("delivery");
    if (s != cfg.end() && s->is_object()) {
      auto v = s->find("channel");
      if (v != s->end() && !v->is_null()) channel = v->is_string() ? v->get<std::string>() : v->dump();
    }
  }
  if (channel.empty()) channel = "auto";
  if (channel != "auto") return channel;
  const bool ntfy = !privacy::strip(util::text_at(cfg, {"ntfy", "url"})).empty() &&
                    !privacy::strip(util::text_at(cfg, {"ntfy", "topic"})).empty();
  return ntfy ? "ntfy" : "companion";
}

void push(const ordered_json& cfg, const PushNotice& notice) {
  store::sync_deferred_commits();   // what the notice tells of is on disk before it leaves
  const std::string channel = delivery_channel(cfg);
  if (channel == "ntfy") return ntfy::push(cfg, notice);
  if (channel == "companion") return companion::push(cfg, notice);
  throw DeliveryError();
}

Push channel_router() { return Push(&push, true); }

std::string plain_title(const std::string& title) {
  std::string ascii;
  for (unsigned char c : title)
    if (c < 0x80) ascii += static_cast<char>(c);
  std::string out = privacy::strip(ascii);
  return out.empty() ? "Kavio" : out;
}

bool try_push(const Push& push, const ordered_json& cfg, const PushNotice& notice) {
  try {
    push(cfg, notice);
    return true;
  } catch (...) {
    std::cerr << "Kavio: push failed; saving a plain reminder." << std::endl;
  }
  PushNotice plain = notice;
  plain.actions = nullptr;
  plain.title = plain_title(notice.title);
  try {
    push(cfg, plain);
    return true;
  } catch (...) {
    std::cerr << "Kavio: degraded push failed. Open connection settings." << std::endl;
  }
  return false;
}

}  // namespace kavio::deliver
