// The stored JSON form against the Signal library's own record serialisers.
#include "tobrin/store/records/records.h"

#include <gtest/gtest.h>
#include <signal/sender_key_record.h>
#include <signal/session_record.h>
#include <signal/signal_protocol.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "local_storage.pb.h"
#include "tobrin/util/keys/signal_context.h"

namespace tobrin::store::records {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads the whole file in binary mode, so the text compares byte for byte on every platform. A
// file that cannot be opened gives an empty string, which is why the first test checks for that
// before using it.
std::string golden() {
  std::ifstream f(std::string(TOBRIN_RECORDS_TESTDATA) + "/session_golden.json", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The library reads the bytes and writes them again.
Bytes through_library_session(const Bytes& lib) {
  // Failures throw rather than assert, because the ASSERT macros of GoogleTest need a function
  // returning void and this one returns bytes.
  session_record* rec = nullptr;
  int rc = session_record_deserialize(&rec, lib.data(), lib.size(), keys::SignalContext());
  if (rc < 0) throw std::runtime_error("deserialize " + std::to_string(rc));
  signal_buffer* buf = nullptr;
  rc = session_record_serialize(&buf, rec);
  // The record is released before the serialise result is checked, so the throwing path does not
  // leak it. The buffer is separate memory and stays valid after this.
  SIGNAL_UNREF(rec);
  if (rc < 0) throw std::runtime_error("serialize " + std::to_string(rc));
  Bytes out(signal_buffer_data(buf), signal_buffer_data(buf) + signal_buffer_len(buf));
  signal_buffer_free(buf);
  return out;
}

// Follows one text around the full circle: JSON to a library record, through the library's own
// reader and writer, and back to JSON. Comparing with the starting text at the end pins key order,
// spacing, padding and nulls all at once.
TEST(SessionRecordJSON, GoldenReloadsAndWritesBackByteForByte) {
  const std::string g = golden();
  ASSERT_FALSE(g.empty());
  auto lib = SessionFromJSON(bytes(g));
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  auto again = through_library_session(*lib);
  // Our copy of the library's messages knows every field it writes.
  tobrin_signal_storage::RecordStructure parsed;
  ASSERT_TRUE(parsed.ParseFromArray(again.data(), static_cast<int>(again.size())));
  EXPECT_EQ(parsed.SerializeAsString(), std::string(again.begin(), again.end()));
  // The golden text must carry two previous states, otherwise the list conversion would go through
  // this test with little to prove.
  EXPECT_EQ(parsed.previoussessions_size(), 2);
  auto written = SessionToJSON(again);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(text(*written), g);
}

TEST(SessionRecordJSON, ReaderTakesAnyKeyOrderAndSkipsUnknownKeys) {
  const std::string g = golden();
  // Unknown members of every kind, and the two top-level keys swapped.
  const std::string state_end = ",\"SessionVersion\":3}";
  // This is the comma between the two top-level members, so the text can be cut there and put
  // together in the other order.
  const auto cut = g.find(",\"PreviousStates\":");
  ASSERT_NE(cut, std::string::npos);
  std::string current = g.substr(std::string("{\"SessionState\":").size(),
                                 cut - std::string("{\"SessionState\":").size());
  // Starts after the comma and drops the record's closing brace. With a text of 100 characters and
  // the comma at 60, it takes 38 characters, positions 61 to 98, and leaves the brace at 99.
  std::string previous = g.substr(cut + 1, g.size() - cut - 2);
  // The unknown member nests a list in an object and holds a negative number with fraction and
  // exponent, a Unicode escape and an escaped quote. A reader that took the escaped quote for the
  // end of the string would lose its place. The added spaces check that whitespace between tokens
  // is accepted.
  std::string shuffled = "{ " + previous + " , \"Extra\" : {\"a\":[1,-2.5e3,\"x\\u00e9\\\"\",null,true]} ,"
                         "\"SessionState\":" + current + "}";
  auto lib = SessionFromJSON(bytes(shuffled));
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  // Writing restores the fixed key order and leaves out the unknown member, so the result is the
  // golden text again.
  EXPECT_EQ(text(*SessionToJSON(*lib)), g);
}

TEST(SessionRecordJSON, ReaderIsStrictOnKindsAndKeyLengths) {
  const std::string g = golden();
  // Throws when the pattern is absent. Otherwise a changed golden file would leave the text
  // unedited, and the case would fail for a misleading reason.
  auto replace_first = [&](const std::string& from, const std::string& to) {
    std::string s = g;
    auto at = s.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    return s.replace(at, from.size(), to);
  };
  // The value has 44 Base64 characters with one padding sign: 11 groups of 3 bytes, less 1, make
  // 32 bytes. Several cases below swap this whole member for a malformed one.
  const std::string root = "\"RootKey\":\"AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISI=\"";
  // Each case breaks one thing and names the path and reason expected in the error. The type byte
  // case alters a single Base64 character and keeps 33 bytes, so the length check cannot answer
  // first. Four more characters in front of a chain key add 3 bytes, hence 35. The number
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit integer can hold.
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"truncated", g.substr(0, g.size() / 2), "unexpected end of input"},
      {"empty", "", "unexpected end of input"},
      {"trailing data", g + "x", "trailing data"},
      {"public key without type byte",
       replace_first("\"LocalIdentityPublic\":\"BQ", "\"LocalIdentityPublic\":\"BA"),
       "SessionState.LocalIdentityPublic: public key without type byte 5"},
      {"public key of 32 bytes",
       replace_first("\"RemoteIdentityPublic\":\"BQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh\"",
                     "\"RemoteIdentityPublic\":\"BQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\""),
       "SessionState.RemoteIdentityPublic: want 33 bytes, got 32"},
      {"root key of 31 bytes",
       replace_first(root, "\"RootKey\":\"AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==\""),
       "SessionState.RootKey: want 32 bytes, got 31"},
      {"chain key of 35 bytes",
       replace_first("\"ChainKey\":{\"Key\":\"", "\"ChainKey\":{\"Key\":\"AAAA"),
       "SessionState.ReceiverChains.ChainKey.Key: want 32 bytes, got 35"},
      {"fraction for an integer", replace_first("\"PreviousCounter\":0", "\"PreviousCounter\":0.0"),
       "SessionState.PreviousCounter: unsigned 32-bit integer expected"},
      {"text for an integer", replace_first("\"PreviousCounter\":0", "\"PreviousCounter\":\"0\""),
       "SessionState.PreviousCounter: unsigned 32-bit integer expected"},
      {"negative integer", replace_first("\"PreviousCounter\":0", "\"PreviousCounter\":-1"),
       "SessionState.PreviousCounter: unsigned 32-bit integer expected"},
      {"integer above 32 bits", replace_first("\"PreviousCounter\":0", "\"PreviousCounter\":4294967296"),
       "SessionState.PreviousCounter: integer out of range"},
      {"number for a flag", replace_first("\"NeedsRefresh\":false", "\"NeedsRefresh\":0"),
       "SessionState.NeedsRefresh: flag expected"},
      {"flag for a byte string", replace_first(root, "\"RootKey\":true"),
       "SessionState.RootKey: byte string expected"},
      {"unpadded Base64", replace_first(root, "\"RootKey\":\"AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISI\""),
       "SessionState.RootKey: invalid Base64"},
      {"object for a list", replace_first("\"PreviousStates\":[", "\"PreviousStates\":{"),
       "PreviousStates: list expected"},
      {"list for the record", "[]", "object expected"},
  };
  for (const auto& c : cases) {
    auto got = SessionFromJSON(bytes(c.json));
    ASSERT_FALSE(got.ok()) << c.name;
    // Only a part of the message has to match, so context may be put around the path and reason
    // without breaking the cases.
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
    // The searched text is how the golden root key begins in Base64, so an error that quoted the
    // rejected value would be caught here.
    EXPECT_EQ(got.error().message().find("AwQF"), std::string::npos) << "no key material in errors";
  }
}

// Unlike root and chain keys, a sending ratchet private key of the wrong length is not an error.
// It is read as absent and written back as null.
TEST(SessionRecordJSON, RatchetPrivateKeyOfAnotherLengthMeansNone) {
  const std::string g = golden();
  const std::string from = "\"SenderRatchetKeyPrivate\":\"";
  auto at = g.find(from);  // the current state's sending chain is the first with one
  ASSERT_NE(at, std::string::npos);
  // Finds the closing quote, so the length of the old value is the distance from the end of the
  // searched prefix to here.
  auto end = g.find('"', at + from.size());
  std::string odd = g;
  odd.replace(at + from.size(), end - at - from.size(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g");  // 33 bytes
  auto lib = SessionFromJSON(bytes(odd));
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  std::string out = text(*SessionToJSON(*lib));
  std::string want = g;
  // The prefix ends with the opening quote. Starting one character earlier and taking two more
  // removes both quotes, so a value of 44 characters gives up 46 and a bare null takes their
  // place.
  want.replace(at + from.size() - 1, end - at - from.size() + 2, "null");
  EXPECT_EQ(out, want);
}

// A text just written reads back as the record kept with it: the same
// record, or the same error, as reading that text anew (a trailing space
// makes another text, which is read).
TEST(SessionRecordJSON, AWrittenTextReadsBackAsReadingItAnew) {
  namespace pb = tobrin_signal_storage;
  // The lengths matter here, not the contents: 32 bytes is a valid private, root or chain key, 31
  // is one short, and the type byte plus 32 makes a valid public key of 33.
  const std::string key32(32, '\x07'), key31(31, '\x07'), pub(std::string(1, '\x05') + std::string(32, '\x09'));
  // Parses a new message on each call, so the edit of one case cannot reach the next.
  auto golden_record = [] {
    auto lib = SessionFromJSON(bytes(golden()));
    if (!lib.ok()) throw std::runtime_error(lib.error().message());
    pb::RecordStructure r;
    r.ParseFromArray(lib->data(), static_cast<int>(lib->size()));
    return r;
  };
  // The edits cover absent fields, wrong lengths and a field unknown to the messages. Where the
  // written text does not carry an edit, the record kept with that text must not show it either.
  const struct Case {
    const char* name;
    std::function<void(pb::RecordStructure&)> edit;
  } cases[] = {
      {"the golden record", [](pb::RecordStructure&) {}},
      {"an empty record", [](pb::RecordStructure& r) { r.Clear(); }},
      {"an empty state",
       [](pb::RecordStructure& r) {
         r.Clear();
         // Calling the accessor is enough to mark the state as present, although no field in it is
         // set. That differs from the record without any state in the case above.
         r.mutable_currentsession();
       }},
      {"numbers left out",
       [](pb::RecordStructure& r) {
         auto* s = r.mutable_currentsession();
         s->clear_localregistrationid();
         s->clear_previouscounter();
         s->clear_sessionversion();
         s->clear_needsrefresh();
         // The check is needed because the mutable accessor would otherwise create a sending
         // chain, and the case would test more than missing numbers.
         if (s->has_senderchain()) s->mutable_senderchain()->mutable_chainkey()->clear_index();
       }},
      {"a ratchet private key of 31 bytes",
       [&](pb::RecordStructure& r) { r.mutable_currentsession()->mutable_senderchain()->set_senderratchetkeyprivate(key31); }},
      {"a chain without its key and message keys of any length",
       [&](pb::RecordStructure& r) {
         auto* c = r.mutable_currentsession()->add_receiverchains();
         c->set_senderratchetkey(pub);
         auto* k = c->add_messagekeys();
         k->set_cipherkey(key31);
         k->set_iv("");
       }},
      {"a pending pre-key without its ID",
       [&](pb::RecordStructure& r) {
         auto* p = r.mutable_currentsession()->mutable_pendingprekey();
         p->clear_prekeyid();
         p->set_signedprekeyid(-3);
         p->set_basekey(pub);
       }},
      {"a pending pre-key with its ID",
       [&](pb::RecordStructure& r) { r.mutable_currentsession()->mutable_pendingprekey()->set_prekeyid(9); }},
      {"a pending key exchange",
       [&](pb::RecordStructure& r) {
         auto* p = r.mutable_currentsession()->mutable_pendingkeyexchange();
         p->set_sequence(2);
         p->set_localbasekey(pub);
         p->set_localratchetkey(key32);
         p->set_localidentitykeyprivate(key32);
       }},
      {"a root key of 31 bytes", [&](pb::RecordStructure& r) { r.mutable_currentsession()->set_rootkey(key31); }},
      {"a public key without its type byte",
       [&](pb::RecordStructure& r) { r.mutable_previoussessions(0)->set_remoteidentitypublic(key32); }},
      {"a field our messages do not know",
       [](pb::RecordStructure& r) { r.mutable_currentsession()->mutable_unknown_fields()->AddVarint(40, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::RecordStructure r = golden_record();
    c.edit(r);
    const std::string lib = r.SerializeAsString();
    auto written = SessionToJSON(bytes(lib));
    // Writing must succeed even for records that reading then rejects, such as the one with a
    // short root key. The strict length checks belong to the reader.
    ASSERT_TRUE(written.ok()) << written.error().message();
    Bytes spaced = *written;
    spaced.push_back(' ');
    const auto anew = SessionFromJSON(spaced);
    // Reads the same text twice, so a kept record that is used up or changed by the first read is
    // noticed on the second.
    for (int i = 0; i < 2; ++i) {
      const auto kept = SessionFromJSON(*written);
      ASSERT_EQ(kept.ok(), anew.ok());
      if (anew.ok()) EXPECT_EQ(*kept, *anew);
      else EXPECT_EQ(kept.error().message(), anew.error().message());
    }
  }
}

TEST(SenderKeyRecordJSON, SigningPrivateKeyReadsAsItsFirst32BytesZeroPadded) {
  const std::string pub = "\"BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\"";
  const std::string chain = "{\"Iteration\":3,\"ChainKey\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"}";
  // Builds the text in the writer's own key order and without spaces, so the output can be
  // compared as a whole.
  auto record = [&](const std::string& priv) {
    return "{\"SenderKeyStates\":[{\"Keys\":[],\"KeyID\":7,\"SenderChainKey\":" + chain +
           ",\"SigningKeyPrivate\":" + priv + ",\"SigningKeyPublic\":" + pub + "}]}";
  };
  const std::string zeros = "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"";
  struct Case {
    std::string stored, written;
  } cases[] = {
      {"null", zeros},
      {"\"AQI=\"", "\"AQIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\""},
      // 33 bytes: the last one is dropped.
      {"\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh\"", "\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\""},
  };
  for (const auto& c : cases) {
    auto lib = SenderKeyFromJSON(bytes(record(c.stored)));
    ASSERT_TRUE(lib.ok()) << lib.error().message();
    sender_key_record* rec = nullptr;
    // The library has to accept the padded key and write it again, so the expected text holds for
    // its own serialisation and not only for the converter's output.
    ASSERT_GE(sender_key_record_deserialize(&rec, lib->data(), lib->size(), keys::SignalContext()), 0);
    signal_buffer* buf = nullptr;
    ASSERT_GE(sender_key_record_serialize(&buf, rec), 0);
    SIGNAL_UNREF(rec);
    Bytes again(signal_buffer_data(buf), signal_buffer_data(buf) + signal_buffer_len(buf));
    signal_buffer_free(buf);
    auto out = SenderKeyToJSON(again);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(text(*out), record(c.written)) << c.stored;
  }
  // Both calls build equal texts, so a position found in one fits the other. The first match is at
  // the start of the signing public key, and replacing two characters by two keeps its length, so
  // the type byte is what fails.
  auto bad = SenderKeyFromJSON(bytes(record("null").replace(record("null").find("BQ"), 2, "BA")));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("SigningKeyPublic: public key without type byte 5"), std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace tobrin::store::records
