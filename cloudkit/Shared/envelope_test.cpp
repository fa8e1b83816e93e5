/*
 * Pins the JSON form of an envelope and the fixed numbers and texts of the sync errors. A table
 * feeds texts to decode_envelope and checks acceptance alone; a second test sends an envelope
 * through decode and encode and compares the exact text. The last walks the SyncError cases in
 * order through sync_failure.
 */
#include "Shared/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavio::cloudkit {
namespace {

// The plain valid message; many of the refused rows below differ from it in one member.
const char* const GOOD = R"({"version":1,"pair_id":"p1","id":"m1","revision":3,"direction":"down","ciphertext":"QUJD"})";

// The accepted rows show what is not checked: member order, extra members, the words in direction
// and the form of ciphertext. The revision rows mark the signed 64-bit edges: ...807 passes,
// ...808 fails, and -...808 passes. 3.0 and 1e40 fail because the parser holds them as floats,
// even where the value is whole.
TEST(WireEnvelope, DecodeTable) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {GOOD, true},
      {R"({"ciphertext":"QUJD","direction":"down","revision":3,"id":"m1","pair_id":"p1","version":1,"future":[1]})", true},
      {R"({"version":2,"pair_id":"p1","id":"m1","revision":3,"direction":"sideways","ciphertext":"not base64!"})", true},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":-9223372036854775808,"direction":"up","ciphertext":""})", true},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":9223372036854775807,"direction":"up","ciphertext":""})", true},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":9223372036854775808,"direction":"up","ciphertext":""})", false},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":"3","direction":"down","ciphertext":"QUJD"})", false},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":1.5,"direction":"down","ciphertext":"QUJD"})", false},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":3.0,"direction":"down","ciphertext":"QUJD"})", false},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":1e40,"direction":"down","ciphertext":"QUJD"})", false},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":null,"direction":"down","ciphertext":"QUJD"})", false},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":true,"direction":"down","ciphertext":"QUJD"})", false},
      {R"({"version":1,"pair_id":7,"id":"m1","revision":3,"direction":"down","ciphertext":"QUJD"})", false},
      {R"({"version":"1","pair_id":"p1","id":"m1","revision":3,"direction":"down","ciphertext":"QUJD"})", false},
      {R"({"pair_id":"p1","id":"m1","revision":3,"direction":"down","ciphertext":"QUJD"})", false},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":3,"direction":"down"})", false},
      {R"({"version":1,"pair_id":"p1","id":"m1","revision":3,"direction":"down","ciphertext":null})", false},
      {R"([1,2])", false},
      {R"(not json)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_envelope(c.json).has_value(), c.ok) << c.json;
}

// Version 2 must come through unchanged, while the extra member "future" must be gone from the
// output. The comparison is on the full text, so a change of member order or added white space
// fails it too.
TEST(WireEnvelope, EncodingWritesExactlyTheSixCompactAndDropsOthers) {
  const auto e = decode_envelope(
      R"({"future":"x","version":2,"pair_id":"p1","id":"m1","revision":3,"direction":"down","ciphertext":"QUJD"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, 2);
  EXPECT_EQ(encode(*e), R"({"version":2,"pair_id":"p1","id":"m1","revision":3,"direction":"down","ciphertext":"QUJD"})");
  EXPECT_EQ(decode_envelope(encode(*e)), e);
}

// The table follows the order of the enumerators and code counts up from 0 beside it, so inserting
// or moving a SyncError case fails here. That matters because the enumerator's value is the number
// a Failure carries.
TEST(SyncErrorTest, CodesDomainAndTexts) {
  const std::pair<SyncError, const char*> table[] = {
      {SyncError::invalidMessage, "This message could not be verified. Reconnect your phone."},
      {SyncError::notPaired, "Connect to Kavio on your Mac."},
      {SyncError::noICloud, "Sign in to iCloud in Settings to connect Kavio."},
      {SyncError::unavailable, "Kavio is not reachable. Your changes are saved on this phone."},
      {SyncError::invalidCode, "That code is not a Kavio pairing code. Try a new code from your Mac."},
      {SyncError::timedOut, "iCloud took too long. Your changes remain saved on this phone. Try Sync now again."},
  };
  int code = 0;
  for (const auto& [e, text] : table) {
    const Failure f = sync_failure(e);
    EXPECT_EQ(f.domain(), "KavioCloudKit.SyncError");
    EXPECT_EQ(f.code(), code++);
    EXPECT_EQ(f.description(), text);
    EXPECT_FALSE(f.cloudkit());
    EXPECT_TRUE(is_sync_error(f, e));
  }
  // Same domain, different code (3 against 5), so a match on the domain alone is not enough.
  EXPECT_FALSE(is_sync_error(sync_failure(SyncError::unavailable), SyncError::timedOut));
}

}  // namespace
}  // namespace kavio::cloudkit
