/*
 * Builds the button objects that notices carry, and signs and checks the bodies those buttons
 * post. Each public builder hands label and signal pairs to buttons(), which reads the channel
 * from the delivery settings and, on ntfy, signs each body with the key from button_key().
 * sign_button_body and verify_button_body are two halves of one format, so a change to the
 * separator, the digest or SIGNATURE_HEX must reach both. The key is not cached here: each set of
 * ntfy buttons looks it up again.
 */
#include "intervene/feedback_actions.hpp"

#include <chrono>
#include <iostream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/channels.hpp"
#include "deliver/ntfy.hpp"
#include "keychain/keychain.hpp"
#include "privacy/text.hpp"
#include "util/crypto.hpp"

namespace kavio::intervene {

using nlohmann::ordered_json;

namespace {

namespace kc = platform::keychain;

std::string control_topic(const ordered_json& cfg) {
  // Each level is tested before it is indexed, because operator[] on a const json object must not
  // be given a missing key.
  if (!cfg.is_object() || !cfg.contains("feedback") || !cfg["feedback"].is_object()) return "";
  const ordered_json& f = cfg["feedback"];
  return f.contains("control_topic") && f["control_topic"].is_string() ? f["control_topic"].get<std::string>() : "";
}

std::optional<std::string> find_key(const kc::KeychainRunner& runner) {
  const kc::KeychainResult r = runner({{"security", "find-generic-password", "-s", BUTTON_KEY_SERVICE, "-w"}, std::nullopt});
  if (r.exit_code != 0) return std::nullopt;
  // Surrounding whitespace, such as a trailing newline in the tool's output, would otherwise
  // become part of the HMAC key and change every signature.
  std::string key = privacy::strip(r.output);
  if (key.empty()) return std::nullopt;
  return key;
}

// (label, signal[:reason]) pairs made into button objects.
ordered_json buttons(const ordered_json& cfg, std::int64_t rec_id,
                     const std::vector<std::pair<std::string, std::string>>& specs) {
  const bool ntfy = deliver::read_delivery_settings(cfg).channel == "ntfy";
  // Stays empty off ntfy, which is what sends the body out unsigned below. On ntfy an empty key
  // ends the build instead, so no unsigned button is made for that channel.
  std::optional<std::string> key;
  if (ntfy) {
    key = button_key();
    if (!key) {
      std::cerr << "quendo: feedback key unavailable; notice sent without buttons" << std::endl;
      return ordered_json::array();
    }
  }
  const std::string url = control_url(cfg);
  ordered_json out = ordered_json::array();
  for (const auto& [label, signal] : specs) {
    const std::string body = std::to_string(rec_id) + ":" + signal;
    ordered_json b = ordered_json::object();
    b["action"] = "http";
    b["label"] = label;
    b["url"] = url;
    b["method"] = "POST";
    b["body"] = key ? sign_button_body(*key, body) : body;
    b["clear"] = true;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

std::string control_url(const ordered_json& cfg) {
  const deliver::DeliverySettings delivery = deliver::read_delivery_settings(cfg);
  if (delivery.channel != "ntfy") return FEEDBACK_MARKER_URL;
  return delivery.ntfy.url + "/" + control_topic(cfg);
}

ordered_json feedback_actions(const ordered_json& cfg, std::int64_t rec_id, bool include_mute) {
  const std::pair<std::string, std::string> up{"👍", "up"}, snooze{"😴 1d", "snooze"}, dismiss{"✗", "dismiss"},
      mute{"🔇 2h", "mute"};
  if (!include_mute) return buttons(cfg, rec_id, {up, snooze, dismiss});
  // ntfy shows three buttons at most.
  if (deliver::read_delivery_settings(cfg).channel == "ntfy") return buttons(cfg, rec_id, {up, mute, dismiss});
  return buttons(cfg, rec_id, {up, snooze, dismiss, mute});
}

ordered_json hypothesis_actions(const ordered_json& cfg, std::int64_t rec_id) {
  return buttons(cfg, rec_id, {{"✅ Confirm", "confirm"}, {"❌ Reject", "reject"}});
}

ordered_json promise_actions(const ordered_json& cfg, std::int64_t rec_id) {
  return buttons(cfg, rec_id,
                 {{"Track it", "confirm:track_commitment"}, {"Too vague", "reject:too_vague"},
                  {"Not a promise", "reject:not_a_promise"}});
}

ordered_json action_actions(const ordered_json& cfg, std::int64_t rec_id) {
  return buttons(cfg, rec_id, {{"✅ Do it", "confirm"}, {"✗ Leave it", "reject"}});
}

// The signal answers the planned action, not the label: "Stop it" comes first and posts reject,
// "Do it now" posts confirm.
ordered_json unsubscribe_actions(const ordered_json& cfg, std::int64_t rec_id) {
  return buttons(cfg, rec_id, {{"✋ Stop it", "reject"}, {"✅ Do it now", "confirm"}});
}

ordered_json grace_actions(const ordered_json& cfg, std::int64_t rec_id) { return unsubscribe_actions(cfg, rec_id); }

std::optional<std::string> button_key() {
  try {
    const kc::KeychainRunner runner = kc::with_timeout(kc::default_keychain_runner(), std::chrono::seconds(5));
    if (auto key = find_key(runner)) return key;
    // Added without replacing: when another process made its key first, the
    // add is refused and the re-read below takes that one, so every button
    // of the install is signed with the same key.
    kc::KeychainCommand add;
    add.argv = {"security", "add-generic-password", "-s", BUTTON_KEY_SERVICE, "-a", "kavio", "-w"};
    // Held in its own field and not in argv, since other processes may be able to list command
    // lines.
    add.secret = util::random_hex(64);
    // The result is not looked at: the re-read decides, and yields none when no key was stored.
    runner(add);
    return find_key(runner);
  } catch (...) {
    return std::nullopt;
  }
}

std::string sign_button_body(std::string_view key, std::string_view body) {
  return std::string(body) + "." + util::hmac_sha256_hex(key, body).substr(0, SIGNATURE_HEX);
}

std::optional<std::string> verify_button_body(std::string_view key, std::string_view signed_body) {
  // The last dot is the separator. Hex digits contain none, so a body with dots of its own still
  // splits correctly.
  const auto dot = signed_body.rfind('.');
  // An empty key is refused because anyone could compute an HMAC under it.
  if (dot == std::string_view::npos || key.empty()) return std::nullopt;
  const std::string_view body = signed_body.substr(0, dot);
  const std::string expected = util::hmac_sha256_hex(key, body).substr(0, SIGNATURE_HEX);
  if (!util::constant_time_equal(signed_body.substr(dot + 1), expected)) return std::nullopt;
  return std::string(body);
}

}  // namespace kavio::intervene
