/*
 * Pins the envelope's observable contract: a sealed body opens again, size and field limits hold
 * at their exact edges, and altered input ends in one uniform error. Most cases seal a valid
 * envelope, change one thing in a copy and compare the text of the resulting EnvelopeError through
 * a small helper. The later tests cover base64 handling, container identifiers, and a keychain
 * store driven through a recording runner over an in-memory keychain.
 */
#include "companion/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/keys.hpp"
#include "connectors/companion_transport.hpp"
#include "keychain/keychain.hpp"

namespace kavio::companion {
namespace {

using json = nlohmann::ordered_json;

// Exactly 32 bytes, the length seal accepts; the 31-byte variant further down is refused.
const std::string KEY(32, 'k');
const std::string PAIR = "6f1c2c4e-7d8a-4b1e-9a55-0c0ffee00001";

// An empty result means nothing was thrown. Exceptions of other types are not caught here, so they
// fail the test instead of passing for an envelope error.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const EnvelopeError& e) {
    return e.what();
  }
  return "";
}

TEST(Envelope, SealAndOpenRoundTripWithTheBoundRoutingFields) {
  const json plain = {{"kind", "notification"}, {"title", "Grüße"}};
  const json env = seal(KEY, plain, PAIR, "m-1", 3, "down");
  EXPECT_EQ(env.size(), 6u);
  // ordered_json keeps insertion order, so the first key shows the wire order and not an
  // alphabetical one.
  EXPECT_EQ(env.begin().key(), "version");
  EXPECT_EQ(aad(env), "kavio:1:" + PAIR + ":m-1:3:down");
  EXPECT_EQ(open_envelope(KEY, env, PAIR, "down"), plain);
  EXPECT_EQ(plaintext_bytes(plain), "{\"kind\":\"notification\",\"title\":\"Grüße\"}");
}

TEST(Envelope, ThePlaintextBoundIsExact) {
  // {"t":"…"} is 8 bytes around the text.
  const json at_cap = {{"t", std::string(MAX_BYTES - 8, 'a')}};
  ASSERT_EQ(plaintext_bytes(at_cap).size(), MAX_BYTES);
  const json env = seal(KEY, at_cap, PAIR, "m", 1, "down");
  EXPECT_EQ(open_envelope(KEY, env, PAIR, "down"), at_cap);
  // One more letter than at_cap, so the encoded text is 512001 bytes, one past MAX_BYTES.
  const json over = {{"t", std::string(MAX_BYTES - 7, 'a')}};
  EXPECT_EQ(error_of([&] { seal(KEY, over, PAIR, "m", 1, "down"); }), MESSAGE_TOO_LARGE);
}

TEST(Envelope, RoutingFieldsOutsideTheirRules) {
  // Sealed once and copied for each case. The valid cases go through aad alone, which needs no
  // matching ciphertext; opening them would fail because the tag covers the original fields.
  const json base = seal(KEY, json::object(), PAIR, "m", 1, "down");
  struct Case {
    const char* field;
    json value;
    bool valid;
  };
  // The revisions sit on both sides of the range: 2147483647 passes and 2147483648 does not. 2.0
  // and true are refused for their JSON type, although their values could be read as whole
  // numbers.
  const std::vector<Case> cases = {
      {"revision", json(0), false},
      {"revision", 2147483648LL, false},
      {"revision", 2147483647, true},
      {"revision", 2.0, false},
      {"revision", true, false},
      {"revision", "1", false},
      {"id", "a.b", false},
      {"id", " ", false},
      {"id", std::string(101, 'a'), false},
      {"id", std::string(100, 'a'), true},
      {"id", "0c0ffee0-1234-4abc-8def-000000000001", true},
      {"pair_id", "", false},
      {"direction", "sideways", false},
      {"version", 2, false},
  };
  for (const auto& c : cases) {
    json env = base;
    env[c.field] = c.value;
    EXPECT_EQ(error_of([&] { aad(env); }).empty(), c.valid) << c.field << " " << c.value.dump();
    if (!c.valid) {
      EXPECT_EQ(error_of([&] { aad(env); }), UNSUPPORTED_ENVELOPE);
      // The specific text from aad must not come through open_envelope, which answers with its
      // single generic one.
      EXPECT_EQ(error_of([&] { open_envelope(KEY, env, PAIR, "down"); }), NOT_AUTHENTICATED);
    }
  }
  // The sealing side applies the same id rule, so an envelope that could never be opened is not
  // produced.
  EXPECT_EQ(error_of([&] { seal(KEY, json::object(), PAIR, "a.b", 1, "down"); }), UNSUPPORTED_ENVELOPE);
  EXPECT_EQ(error_of([&] { seal(std::string(31, 'k'), json::object(), PAIR, "m", 1, "down"); }), INVALID_KEY);
}

TEST(Envelope, AnyChangedFieldOrByteFailsToOpenAlike) {
  const json env = seal(KEY, json{{"a", 1}}, PAIR, "m", 5, "down");
  std::vector<json> changed;
  for (const auto& [field, value] : std::vector<std::pair<const char*, json>>{
           {"pair_id", "other-pair"}, {"id", "m2"}, {"revision", 6}, {"direction", "up"}}) {
    json e = env;
    e[field] = value;
    changed.push_back(e);
  }
  json flipped = env;
  std::string blob = *base64_decode_strict(env["ciphertext"].get<std::string>());
  // The plaintext {"a":1} is 7 bytes, so the blob is 12 + 7 + 16 = 35 bytes and the tag starts at
  // index 19. Index 20 is therefore a tag byte.
  blob[20] ^= 1;
  flipped["ciphertext"] = base64_encode(blob);
  changed.push_back(flipped);
  for (const auto& e : changed) {
    // Expecting the changed values themselves gets past a plain comparison of pair and direction,
    // so the refusal has to come from the authenticated data.
    const std::string expected_pair = e["pair_id"].get<std::string>();
    const std::string expected_dir = e["direction"].get<std::string>();
    EXPECT_EQ(error_of([&] { open_envelope(KEY, e, expected_pair, expected_dir); }), NOT_AUTHENTICATED) << e.dump();
  }
  // Here the envelope is untouched and just the caller's expectation, then the key, is wrong.
  EXPECT_EQ(error_of([&] { open_envelope(KEY, env, PAIR, "up"); }), NOT_AUTHENTICATED);
  EXPECT_EQ(error_of([&] { open_envelope(std::string(32, 'j'), env, PAIR, "down"); }), NOT_AUTHENTICATED);
}

TEST(Envelope, StrictBase64AndBlobLengths) {
  const json env = seal(KEY, json{{"a", 1}}, PAIR, "m", 1, "down");
  const std::string text = env["ciphertext"].get<std::string>();
  // Three ways to be malformed: a line break inserted, a character outside the alphabet at
  // unchanged length, and the final character dropped so the length is no longer a multiple of
  // four.
  for (const std::string& bad : {text.substr(0, 8) + "\n" + text.substr(8), text.substr(0, 8) + "*" + text.substr(9),
                                 text.substr(0, text.size() - 1)}) {
    json e = env;
    e["ciphertext"] = bad;
    EXPECT_EQ(error_of([&] { open_envelope(KEY, e, PAIR, "down"); }), NOT_AUTHENTICATED);
  }
  // Nonce and tag take 12 + 16 = 28 bytes. 27 is too short to split, while 28 leaves an empty
  // ciphertext whose tag does not verify.
  for (std::size_t n : {27u, 28u}) {
    json e = env;
    e["ciphertext"] = base64_encode(std::string(n, '\x01'));
    EXPECT_EQ(error_of([&] { open_envelope(KEY, e, PAIR, "down"); }), NOT_AUTHENTICATED) << n;
  }
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(*base64_decode_strict("YWI="), "ab");
  EXPECT_FALSE(base64_decode_strict("YWJ="));   // non-zero padding bits
  EXPECT_FALSE(base64_decode_strict("YW=I"));
  // The bits of fb ff split into 62, 63 and 60, which gives "-", "_" and "8"; the first two differ
  // from the standard alphabet.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
}

TEST(Envelope, ContainerIdentifiers) {
  namespace ct = connectors::companion_transport;
  // Up to 150 characters may follow the case-sensitive prefix, and at least one must.
  EXPECT_TRUE(ct::valid_container("iCloud." + std::string(150, 'a')));
  EXPECT_FALSE(ct::valid_container("iCloud." + std::string(151, 'a')));
  EXPECT_FALSE(ct::valid_container("iCloud."));
  EXPECT_FALSE(ct::valid_container("icloud.app.kavio"));
  EXPECT_FALSE(ct::valid_container("iCloud.app kavio"));
  EXPECT_TRUE(ct::valid_container("iCloud.app.kavio-desktop"));
}

TEST(Keys, TheKeyTravelsOnStandardInputNeverInTheArguments) {
  std::vector<platform::keychain::KeychainCommand> seen;
  auto store = std::make_shared<platform::keychain::MemoryKeychain>();
  auto inner = platform::keychain::security_compat_runner(store);
  // The runner records each command before passing it on, so the test sees exactly what the store
  // would hand to the tool.
  Keychain kc([&](const platform::keychain::KeychainCommand& cmd) {
    seen.push_back(cmd);
    return inner(cmd);
  });
  const std::string key = generate_key();
  kc.put(key_service("p1"), key);
  ASSERT_EQ(seen.size(), 1u);
  const std::string b64 = base64_encode(key);
  for (const auto& arg : seen[0].argv) EXPECT_EQ(arg.find(b64), std::string::npos);
  EXPECT_EQ(seen[0].secret, b64);
  // Service and account are spelled out here, so a change to either constant, which would orphan
  // stored keys, shows up.
  EXPECT_EQ(*store->find("app.kavio.desktop.companion.p1", std::string("kavio")), b64);
  EXPECT_EQ(kc.get(key_service("p1")), key);
  EXPECT_TRUE(kc.remove(key_service("p1")));
  EXPECT_FALSE(kc.remove(key_service("p1")));
  try {
    kc.get(key_service("p1"));
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), KEYCHAIN_UNAVAILABLE);
  }
}

TEST(Keys, AFailingRunnerIsUnavailable) {
  Keychain kc([](const platform::keychain::KeychainCommand&) { return platform::keychain::KeychainResult{1, ""}; });
  EXPECT_THROW(kc.put("s", std::string(32, 'k')), util::ValueError);
  EXPECT_THROW(kc.get("s"), util::ValueError);
}

}  // namespace
}  // namespace kavio::companion
