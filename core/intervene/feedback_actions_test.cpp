/*
 * Checks the button builders and the signing pair against a file-backed keychain in a temporary
 * directory. The fixture holds one config for the companion channel and one for ntfy, and the
 * tests compare the labels, bodies and urls built from each.
 */
#include "intervene/feedback_actions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/testing.hpp"

namespace kavio::intervene {
namespace {

using json = nlohmann::ordered_json;

// Members are built in declaration order, so dir exists before env takes a path from it, and env
// is torn down before dir.
class Buttons : public ::testing::Test {
 protected:
  kavio::util::testing::TempDir dir;
  kavio::util::testing::ScopedEnv env{{"KAVIO_KEYCHAIN", "file"}, {"KAVIO_KEYCHAIN_FILE", (dir / "items.json").string()}};
  json companion = config::deep_merge(config::DEFAULTS(), json{{"delivery", {{"channel", "companion"}}}});
  // No channel is set here, so the defaults have to supply ntfy. The url ends in two slashes to
  // show that both are trimmed before the topic is appended.
  json ntfy = config::deep_merge(config::DEFAULTS(), json{{"ntfy", {{"url", "https://push.example//"}, {"topic", "t"}}},
                                                     {"feedback", {{"control_topic", "ctl-9f2"}}}});
};

std::vector<std::string> field(const json& buttons, const char* name) {
  std::vector<std::string> out;
  for (const auto& b : buttons) out.push_back(b[name].get<std::string>());
  return out;
}

TEST_F(Buttons, EachBuilderOffTheNtfyChannel) {
  struct Case {
    json buttons;
    std::vector<std::string> labels, bodies;
  };
  const Case cases[] = {
      {feedback_actions(companion, 12), {"👍", "😴 1d", "✗"}, {"12:up", "12:snooze", "12:dismiss"}},
      {feedback_actions(companion, 12, true), {"👍", "😴 1d", "✗", "🔇 2h"}, {"12:up", "12:snooze", "12:dismiss", "12:mute"}},
      {hypothesis_actions(companion, 3), {"✅ Confirm", "❌ Reject"}, {"3:confirm", "3:reject"}},
      {promise_actions(companion, 4),
       {"Track it", "Too vague", "Not a promise"},
       {"4:confirm:track_commitment", "4:reject:too_vague", "4:reject:not_a_promise"}},
      {action_actions(companion, 5), {"✅ Do it", "✗ Leave it"}, {"5:confirm", "5:reject"}},
      {unsubscribe_actions(companion, 6), {"✋ Stop it", "✅ Do it now"}, {"6:reject", "6:confirm"}},
      {grace_actions(companion, 7), {"✋ Stop it", "✅ Do it now"}, {"7:reject", "7:confirm"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field(c.buttons, "label"), c.labels);
    EXPECT_EQ(field(c.buttons, "body"), c.bodies);
    for (const auto& b : c.buttons) {
      // Whole objects are compared, so an extra or missing member fails too. Label and body are
      // copied from the button because the two lists above have already checked them.
      EXPECT_EQ(b, (json{{"action", "http"}, {"label", b["label"]}, {"url", "kavio:feedback"}, {"method", "POST"},
                         {"body", b["body"]}, {"clear", true}}));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "items.json"));   // nothing to sign, no key made
}

TEST_F(Buttons, OnNtfyBodiesAreSignedWithOneInstallKeyAndMuteReplacesSnooze) {
  // Building the buttons creates the key as a side effect; button_key() below must then return
  // that same key for the bodies to verify.
  const json buttons = feedback_actions(ntfy, 12, true);
  EXPECT_EQ(field(buttons, "label"), (std::vector<std::string>{"👍", "🔇 2h", "✗"}));
  for (const auto& b : buttons) EXPECT_EQ(b["url"], "https://push.example/ctl-9f2");
  const auto key = button_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(button_key(), key);   // made once, read afterwards
  std::vector<std::string> plain;
  for (const auto& body : field(buttons, "body")) {
    const auto dot = body.rfind('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(body.size() - dot - 1, SIGNATURE_HEX);
    // A failed check puts "refused" in the list, so the comparison below shows which button broke.
    plain.push_back(verify_button_body(*key, body).value_or("refused"));
  }
  EXPECT_EQ(plain, (std::vector<std::string>{"12:up", "12:mute", "12:dismiss"}));
  // Signing has no random part: the same key and body give the same text, even for a button built
  // in a separate call.
  EXPECT_EQ(field(action_actions(ntfy, 13), "body")[0], sign_button_body(*key, "13:confirm"));
}

TEST_F(Buttons, ForgedOrAlteredBodiesAreRefused) {
  const std::string key = "k1";
  const std::string good = sign_button_body(key, "5:confirm");
  EXPECT_EQ(verify_button_body(key, good), "5:confirm");
  std::string other_id = good;
  other_id[0] = '6';
  // In order: no signature at all, the id changed from 5 to 6 under the old signature, the last
  // hex digit cut off, another key, and a dot put in front of the signed body.
  for (const std::string& forged : {std::string("5:confirm"), other_id, good.substr(0, good.size() - 1),
                                    sign_button_body("k2", "5:confirm"), std::string(".") + good}) {
    EXPECT_FALSE(verify_button_body(key, forged)) << forged;
  }
  EXPECT_FALSE(verify_button_body("", good));
}

TEST_F(Buttons, WithoutAUsableKeyNtfyNoticesCarryNoButtons) {
  // Overrides the fixture's keychain setting within this test, so neither reading nor adding a key
  // can succeed.
  kavio::util::testing::ScopedEnv broken{{"KAVIO_KEYCHAIN", "no-such-store"}};
  ::testing::internal::CaptureStderr();
  const json buttons = feedback_actions(ntfy, 12);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quendo: feedback key unavailable; notice sent without buttons\n");
  EXPECT_TRUE(buttons.is_array());
  EXPECT_TRUE(buttons.empty());
}

}  // namespace
}  // namespace kavio::intervene
