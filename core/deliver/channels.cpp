#include "deliver/channels.hpp"

#include <iostream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "deliver/companion_queue.hpp"
#include "deliver/ntfy.hpp"
#include "deliver/settings.hpp"
#include "privacy/text.hpp"
#include "store/deferred_sync.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::deliver {

using nlohmann::ordered_json;

namespace {

std::mutex check_mu;
std::shared_ptr<const TextCheck> installed_check;

std::shared_ptr<const TextCheck> current_check() {
  std::lock_guard lock(check_mu);
  return installed_check;
}

// The notice as it may leave. When the check fails nobody knows what the text
// claims, so none of it leaves: the phone learns that there is a notice and
// which one, as a content-free ntfy publish does.
PushNotice checked(const ordered_json& cfg, const PushNotice& notice) {
  const auto check = current_check();
  if (!check) return notice;
  PushNotice out = notice;
  try {
    // The gate's "(#<id>)" line is no prose: it is kept as it is.
    const std::string marker = ntfy::marker_line(notice.body);
    const std::string prose = marker.empty() ? notice.body : notice.body.substr(0, notice.body.size() - marker.size());
    out.title = (*check)(cfg, notice.title);
    out.body = (*check)(cfg, prose);
    if (!marker.empty()) {
      if (!out.body.empty() && out.body.back() != '\n') out.body += '\n';
      out.body += marker;
    }
  } catch (...) {
    std::cerr << "quendo: the notice's text check failed; its text stays in the window." << std::endl;
    const std::string marker = ntfy::marker_line(notice.body);
    out.title = ntfy::CONTENT_FREE_TITLE;
    out.body = std::string(ntfy::CONTENT_FREE_BODY) + (marker.empty() ? "" : "\n" + marker);
  }
  return out;
}

}  // namespace

void set_text_check(TextCheck check) {
  std::lock_guard lock(check_mu);
  installed_check = check ? std::make_shared<const TextCheck>(std::move(check)) : nullptr;
}

bool text_check_installed() { return current_check() != nullptr; }
KAVIO_SEAM("deliver.text_check", text_check_installed());

void push(const ordered_json& cfg, const PushNotice& notice) {
  store::sync_deferred_commits();   // what the notice tells of is on disk before it leaves
  const std::string channel = read_delivery_settings(cfg).channel;
  if (channel != "ntfy" && channel != "companion") throw DeliveryError();
  const PushNotice out = checked(cfg, notice);
  if (channel == "ntfy") return ntfy::push(cfg, out);
  return companion_queue::push(cfg, out);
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
