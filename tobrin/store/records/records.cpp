/*
 * Converts Signal session and sender key records between the library's protobuf form and a JSON
 * text with Base64 byte strings. Going out, the parsed record is walked and appended to one
 * Writer; coming in, a Reader pulls values straight into protobuf messages on an arena and stops
 * at the first error. SessionToJSON also hands its text, with the record that text reads back as,
 * to a process-wide ReadBack, where SessionFromJSON looks before parsing. So the session write,
 * read and as_read_back functions must change together, or a kept record would differ from a
 * parsed one.
 */
#include "tobrin/store/records/records.h"

#include <signal/sender_key.h>
#include <signal/signal_protocol.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/arena.h>

#include "local_storage.pb.h"
#include "tobrin/util/base64/base64.h"
#include "tobrin/util/keys/signal_context.h"

namespace tobrin::store::records {
namespace {

namespace pb = tobrin_signal_storage;

// Leading type byte of a public key in the library's form: 1 type byte and 32 key bytes make the
// 33 that public_key and plain_public ask for.
constexpr uint8_t kKeyType = 5;

// ---- writing ------------------------------------------------------------------

class Writer {
 public:
  // The reserve is only a hint to save reallocations; the text still grows past it when needed.
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  // Names are appended without escaping, so pass only names free of quotes, backslashes and
  // control characters. The writer is returned so that the value can be chained on, and each key
  // must be followed by exactly one value.
  Writer& key(std::string_view k) {
    if (!first_) put(',');
    first_ = false;
    put('"');
    append(k);
    append("\":");
    return *this;
  }
  void open(char c) {
    put(c);
    // One flag is enough for any depth. Opening sets it, so the first member inside gets no comma;
    // closing clears it, because the container just closed is itself a member of its parent. In
    // {"A":{"B":1},"C":2} the comma before "C" comes from the inner close.
    first_ = true;
  }
  void close(char c) {
    put(c);
    first_ = false;
  }
  // An array element separator.
  void element() {
    if (!first_) put(',');
    first_ = false;
  }
  void u32(uint32_t v) {
    char buf[16];
    int n = 0;
    // Digits come out lowest first and are then put in reverse: 305 fills buf with 5, 0, 3. The
    // do-while makes 0 print as one digit instead of nothing. The largest value has 10 digits, so
    // buf has room.
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put(buf[--n]);
  }
  void flag(bool v) { append(v ? "true" : "false"); }
  void null() { append("null"); }
  // Base64 straight into the text.
  void bytes(std::string_view b) {
    put('"');
    const size_t at = out_.size();
    // The gap is sized first and then filled in place, with no temporary string for the key
    // material. EncodedSize and EncodeTo must agree to the byte, or the closing quote would land
    // in the wrong place.
    out_.resize(at + util::base64::EncodedSize(b.size()));
    util::base64::EncodeTo(reinterpret_cast<const uint8_t*>(b.data()), b.size(),
                           reinterpret_cast<char*>(out_.data() + at));
    put('"');
  }
  // Keeps "absent" apart from "present but empty": the first becomes null, the second a quoted
  // string. Reader::bytes turns null back into an unset field.
  void bytes_or_null(bool has, std::string_view b) {
    if (has) bytes(b);
    else null();
  }

  // Moves the text out, so this has to be the last call on a Writer.
  Bytes take() { return std::move(out_); }

 private:
  void put(char c) { out_.push_back(static_cast<uint8_t>(c)); }
  void append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  Bytes out_;
  bool first_ = true;
};

// Serves both the sender chain and the receiver chains. Optional byte fields keep their absence as
// null, but an unset index is written as 0, so the text can't tell an unset index from a zero one.
void write_chain(Writer& w, const pb::SessionStructure::Chain& c) {
  w.open('{');
  w.key("SenderRatchetKeyPublic").bytes_or_null(c.has_senderratchetkey(), c.senderratchetkey());
  w.key("SenderRatchetKeyPrivate").bytes_or_null(c.has_senderratchetkeyprivate(), c.senderratchetkeyprivate());
  w.key("ChainKey");
  if (c.has_chainkey()) {
    w.open('{');
    w.key("Key").bytes_or_null(c.chainkey().has_key(), c.chainkey().key());
    w.key("Index").u32(c.chainkey().index());
    w.close('}');
  } else {
    w.null();
  }
  w.key("MessageKeys").open('[');
  for (const auto& k : c.messagekeys()) {
    w.element();
    w.open('{');
    w.key("CipherKey").bytes_or_null(k.has_cipherkey(), k.cipherkey());
    w.key("MacKey").bytes_or_null(k.has_mackey(), k.mackey());
    w.key("IV").bytes_or_null(k.has_iv(), k.iv());
    w.key("Index").u32(k.index());
    w.close('}');
  }
  w.close(']');
  w.close('}');
}

// The library keeps the pending exchange's public keys with their type byte;
// the stored form keeps them bare.
void write_bare_public(Writer& w, bool has, const std::string& key) {
  // A 33-byte key starting with 5 is written as its last 32 bytes, and bare_public puts the 5 back
  // on reading. A key of any other shape is written unchanged.
  if (has && key.size() == 33 && static_cast<uint8_t>(key[0]) == kKeyType) w.bytes(std::string_view(key).substr(1));
  else w.bytes_or_null(has, key);
}

// Writes each key whether or not its field is set: missing numbers and flags go out as their
// protobuf defaults, missing messages and byte strings as null. as_read_back relies on this when
// it marks those numbers and flags as set.
void write_state(Writer& w, const pb::SessionStructure& s) {
  w.open('{');
  w.key("LocalIdentityPublic").bytes_or_null(s.has_localidentitypublic(), s.localidentitypublic());
  w.key("LocalRegistrationID").u32(s.localregistrationid());
  w.key("NeedsRefresh").flag(s.needsrefresh());
  w.key("PendingKeyExchange");
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    w.open('{');
    w.key("Sequence").u32(p.sequence());
    w.key("LocalBaseKeyPublic");
    write_bare_public(w, p.has_localbasekey(), p.localbasekey());
    w.key("LocalBaseKeyPrivate").bytes_or_null(p.has_localbasekeyprivate(), p.localbasekeyprivate());
    w.key("LocalRatchetKeyPublic");
    write_bare_public(w, p.has_localratchetkey(), p.localratchetkey());
    w.key("LocalRatchetKeyPrivate").bytes_or_null(p.has_localratchetkeyprivate(), p.localratchetkeyprivate());
    w.key("LocalIdentityKeyPublic");
    write_bare_public(w, p.has_localidentitykey(), p.localidentitykey());
    w.key("LocalIdentityKeyPrivate").bytes_or_null(p.has_localidentitykeyprivate(), p.localidentitykeyprivate());
    w.close('}');
  } else {
    w.null();
  }
  w.key("PendingPreKey");
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    w.open('{');
    // The one number whose absence is kept: no pre-key id gives Value 0 with IsEmpty true, while a
    // real id of 0 gives Value 0 with IsEmpty false.
    w.key("PreKeyID").open('{');
    w.key("Value").u32(p.prekeyid());
    w.key("IsEmpty").flag(!p.has_prekeyid());
    w.close('}');
    // The field is signed but the text holds only unsigned numbers. A value of -1 goes out as
    // 4294967295, and read_pending_pre_key casts it back to -1.
    w.key("SignedPreKeyID").u32(static_cast<uint32_t>(p.signedprekeyid()));
    w.key("BaseKey").bytes_or_null(p.has_basekey(), p.basekey());
    w.close('}');
  } else {
    w.null();
  }
  w.key("PreviousCounter").u32(s.previouscounter());
  w.key("ReceiverChains").open('[');
  for (const auto& c : s.receiverchains()) {
    w.element();
    write_chain(w, c);
  }
  w.close(']');
  w.key("RemoteIdentityPublic").bytes_or_null(s.has_remoteidentitypublic(), s.remoteidentitypublic());
  w.key("RemoteRegistrationID").u32(s.remoteregistrationid());
  w.key("RootKey").bytes_or_null(s.has_rootkey(), s.rootkey());
  w.key("SenderBaseKey").bytes_or_null(s.has_alicebasekey(), s.alicebasekey());
  w.key("SenderChain");
  if (s.has_senderchain()) write_chain(w, s.senderchain());
  else w.null();
  w.key("SessionVersion").u32(s.sessionversion());
  w.close('}');
}

// IV and cipher key of a kept sender message key, derived from its seed.
struct DerivedKey {
  std::string iv, cipher;
};

// Lets the Signal library compute the two values, since the record holds only the seed and
// iteration. The result owns copies of them and keeps no tie to library objects.
Result<DerivedKey> derive_sender_message_key(uint32_t iteration, const std::string& seed) {
  signal_buffer* seed_buf = signal_buffer_create(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  if (!seed_buf) return Error::New("out of memory");
  sender_message_key* key = nullptr;
  int rc = sender_message_key_create(&key, iteration, seed_buf, keys::SignalContext());
  // Wiped and freed before the result is checked, so the seed buffer is released on failure as
  // well as on success.
  signal_buffer_bzero_free(seed_buf);
  if (rc < 0) return Errorfv("sender message key derivation failed (signal library error %d)", rc);
  signal_buffer* iv = sender_message_key_get_iv(key);
  signal_buffer* cipher = sender_message_key_get_cipher_key(key);
  // Both buffers belong to the key, so their bytes must be copied before the key's reference is
  // dropped below.
  DerivedKey out{std::string(reinterpret_cast<const char*>(signal_buffer_data(iv)), signal_buffer_len(iv)),
                 std::string(reinterpret_cast<const char*>(signal_buffer_data(cipher)), signal_buffer_len(cipher))};
  SIGNAL_UNREF(key);
  return out;
}

// ---- reading ------------------------------------------------------------------

// A pull reader over one JSON text: each step reads one value of the kind the
// caller expects, so a record is built as it is read, without a tree.
class Reader {
 public:
  // Only pointers into the text are kept, so the text must outlive the reader and stay unchanged
  // while it is read.
  explicit Reader(const Bytes& text)
      : p_(reinterpret_cast<const char*>(text.data())), end_(p_ + text.size()), begin_(p_) {}

  bool failed() const { return static_cast<bool>(err_); }
  const Error& error() const { return err_; }

  // The field path, for error texts.
  void push(std::string_view name) { path_.emplace_back(name); }
  void pop() { path_.pop_back(); }

  bool fail_kind(std::string_view want) {
    return fail(std::string(want) + " expected");
  }
  bool fail(const std::string& what) {
    // Only the first failure is recorded. Callers further out may return false or fail again while
    // unwinding, and the innermost cause stays. The result is always false, so a caller can write
    // "return fail(...)".
    if (!err_) {
      std::string where;
      for (const auto& n : path_) {
        if (!where.empty()) where += '.';
        where += n;
      }
      // With a path the text names the field, as in "invalid record: SessionState.RootKey: want 32
      // bytes, got 31"; the offset appears only when no field is open. List positions are not part
      // of the path.
      err_ = where.empty() ? Errorfv("invalid record: %s at offset %d", what, offset())
                           : Errorfv("invalid record: %s: %s", where, what);
    }
    return false;
  }

  // The whole text is one value followed by nothing but whitespace.
  bool finish() {
    // object() stops right after its closing brace, so without this check a text such as "{} x"
    // would be accepted.
    ws();
    if (p_ != end_) return fail("trailing data");
    return true;
  }

  // True (and consumed) when the next value is null.
  bool null() {
    ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    // Whitespace has been skipped even when the answer is false. bytes() and array() depend on
    // that, as they look at the next character without skipping again. No error is set here, so
    // the caller must go on to read the value or fail.
    return false;
  }

  // Calls `on_key(name)` for each member; on_key reads the value (or skips it).
  template <class F>
  bool object(F&& on_key) {
    // A null is not an object here; callers that allow it test null() first. A repeated name calls
    // on_key again: a repeated number replaces the earlier one, while repeated lists add their
    // elements. on_key must consume exactly one value.
    ws();
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ != '{') return fail_kind("object");
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Holds a decoded name only when it has escapes. It lives as long as this call, so the view
    // given to on_key, and pushed on the path by member(), stays valid while the member is read.
    std::string name;
    for (;;) {
      ws();
      // A name without escapes is read where it lies.
      std::string_view key;
      // A false here consumed nothing, so string() starts again at the same character and either
      // decodes the escapes or reports the real error.
      if (!plain_string(key)) {
        if (!string(name)) return false;
        key = name;
      }
      ws();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ != ':') return fail("':' expected");
      ++p_;
      if (!on_key(key)) return false;
      ws();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        // The loop then demands another name, so a trailing comma as in {"A":1,} fails with "text
        // expected".
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail("',' or '}' expected");
    }
  }

  // A list or null (no elements).
  template <class F>
  bool array(F&& on_element) {
    if (null()) return true;
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ != '[') return fail_kind("list");
    ++p_;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // on_element must consume one value or fail. After a trailing comma it meets the closing
      // bracket and has to reject it, as the element readers here do.
      if (!on_element()) return false;
      ws();
      if (p_ == end_) return fail("unexpected end of input");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail("',' or ']' expected");
    }
  }

  bool u32(uint32_t& out) {
    ws();
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ < '0' || *p_ > '9') return fail_kind("unsigned 32-bit integer");
    const char* start = p_;
    uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p_ - '0');
      // Checked after each digit, so v is at most 4294967295 before the next step and the 64-bit
      // product can't overflow. 4294967295 passes; 4294967296 fails on its last digit.
      if (v > UINT32_MAX) return fail("integer out of range");
      ++p_;
    }
    // A single 0 is fine, but 007 is refused. The next line refuses 12.0 and 1e3, which would
    // otherwise stop at the point or the e and give a misleading error about a missing comma.
    if (p_ - start > 1 && *start == '0') return fail("invalid number");
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail_kind("unsigned 32-bit integer");
    out = static_cast<uint32_t>(v);
    return true;
  }

  bool flag(bool& out) {
    ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      out = true;
      return true;
    }
    if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
      p_ += 5;
      out = false;
      return true;
    }
    return fail_kind("flag");
  }

  // A Base64 byte string; null leaves `present` false.
  bool bytes(std::string& out, bool& present) {
    // Cleared first, so a null or a failure never leaves a stale true from an earlier read.
    present = false;
    if (null()) return true;
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ != '"') return fail_kind("byte string");
    // Base64 needs no escapes: such a text is decoded where it lies.
    std::string_view text;
    if (!plain_string(text)) {
      // Reached for texts with escapes, such as a writer that puts \/ for the Base64 character /.
      // Sharing scratch_ with skip() works because its content is used up before the next value is
      // read.
      if (!string(scratch_)) return false;
      text = scratch_;
    }
    if (!util::base64::DecodeTo(text, out)) return fail("invalid Base64");
    present = true;
    return true;
  }

  // Any value, for unknown keys.
  bool skip() {
    ws();
    if (p_ == end_) return fail("unexpected end of input");
    switch (*p_) {
      case '{':
        // Nested values come back to skip(), so what lies under an unknown key is still parsed,
        // and malformed text there fails the record.
        return object([this](std::string_view) { return skip(); });
      case '[':
        return array([this] { return skip(); });
      case '"':
        return string(scratch_);
      case 't':
      case 'f': {
        bool b;
        return flag(b);
      }
      case 'n':
        if (null()) return true;
        // null() reports a mismatch without an error, so one has to be set here; otherwise the
        // caller would get false with an empty error.
        return fail("invalid literal");
      default:
        return number();
    }
  }

 private:
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Steps over a number by its shape without computing it: -12.5e3 passes, while "1." and "1e"
  // fail because digits must follow.
  bool number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    auto digits = [&] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > d;
    };
    // skip() sends any character it doesn't know here, so this error also covers things that are
    // no number at all, such as a stray letter.
    if (!digits()) return fail("invalid value");
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return fail("invalid number");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("invalid number");
    }
    return p_ > start;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& out) {
    // The length is checked up front so that the loop can index four characters freely; p_ moves
    // only once all four are valid.
    if (end_ - p_ < 4) return fail("unexpected end of input");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return fail("invalid escape");
      out = out * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Appends one code point in 1 to 4 bytes. For 0x20AC the third branch gives E2 82 AC: the top 4
  // bits, then two groups of 6. string() has already refused lone surrogates, so they don't get
  // here.
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string with no escape and no control character, as a view of the
  // text past its closing quote; false (nothing consumed) for any other.
  bool plain_string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    // The scan below compares as unsigned char because bytes of 0x80 and above may be negative as
    // plain char and would then pass for control characters.
    const char* q = p_ + 1;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q == end_ || *q != '"') return false;
    out = std::string_view(p_ + 1, size_t(q - p_ - 1));
    p_ = q + 1;
    return true;
  }

  // The full decoder: copies plain runs whole and handles one escape between them. On failure the
  // output may hold a partial text, so callers use it only after true.
  bool string(std::string& out) {
    out.clear();
    if (p_ == end_) return fail("unexpected end of input");
    if (*p_ != '"') return fail_kind("text");
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ == end_) return fail("unexpected end of input");
      // The run stopped at a quote, a backslash or a control character, and the two tests below
      // sort these out in that order.
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return fail("control character in text");
      if (p_ == end_) return fail("unexpected end of input");
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("invalid escape");
            p_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo >= 0xE000) return fail("invalid escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return fail("invalid escape");
          }
          utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Must stay declared before end_ and begin_: members are initialised in declaration order, and
  // both of those are computed from p_.
  const char* p_;
  const char* end_;
  const char* begin_;
  Error err_;
  // Views, not copies, of the open field names. fail() turns them into text at the moment of
  // failure, while the names they point to still exist.
  std::vector<std::string_view> path_;
  std::string scratch_;
};

// Reads one named member with the field path kept for errors.
template <class F>
bool member(Reader& r, std::string_view name, F&& read) {
  r.push(name);
  bool ok = read();
  // On failure the name stays on the path. That does no harm, since the error text is already
  // built and reading stops.
  if (ok) r.pop();
  return ok;
}

// Byte strings with a required length when present.
bool fixed_bytes(Reader& r, size_t want, std::string& out, bool& present) {
  if (!r.bytes(out, present)) return false;
  // A null passes as absent; a present value of any other length is an error, not a field left
  // out.
  if (present && out.size() != want)
    return r.fail("want " + std::to_string(want) + " bytes, got " + std::to_string(out.size()));
  return true;
}

bool public_key(Reader& r, std::string& out, bool& present) {
  if (!fixed_bytes(r, 33, out, present)) return false;
  // Reading the first byte is valid because the length was already checked to be 33.
  if (present && static_cast<uint8_t>(out[0]) != kKeyType) return r.fail("public key without type byte 5");
  return true;
}

// Each setter below runs only when the value was present.
#define READ_BYTES(reader, check, setter) \
  [&] {                                   \
    std::string v;                        \
    bool present = false;                 \
    if (!(check)) return false;           \
    if (present) setter(std::move(v));    \
    return true;                          \
  }()

// Fills one chain and skips names it doesn't know. The checks handed to READ_BYTES refer to v and
// present, which the macro itself declares, so those names can't be changed at one place alone.
bool read_chain(Reader& r, pb::SessionStructure::Chain& c) {
  return r.object([&](std::string_view k) {
    if (k == "SenderRatchetKeyPublic")
      return member(r, k, [&] { return READ_BYTES(r, public_key(r, v, present), c.set_senderratchetkey); });
    if (k == "SenderRatchetKeyPrivate")
      return member(r, k, [&] {
        std::string v;
        bool present = false;
        if (!r.bytes(v, present)) return false;
        // Any other length means the chain has no private key.
        if (present && v.size() == 32) c.set_senderratchetkeyprivate(std::move(v));
        return true;
      });
    if (k == "ChainKey")
      return member(r, k, [&] {
        // Tested before mutable_chainkey(), because that call alone marks the chain key as
        // present. Null must leave it unset so that it is written as null again.
        if (r.null()) return true;
        auto* ck = c.mutable_chainkey();
        return r.object([&](std::string_view k2) {
          if (k2 == "Key")
            return member(r, k2, [&] { return READ_BYTES(r, fixed_bytes(r, 32, v, present), ck->set_key); });
          if (k2 == "Index")
            return member(r, k2, [&] {
              uint32_t n = 0;
              if (!r.u32(n)) return false;
              ck->set_index(n);
              return true;
            });
          return r.skip();
        });
      });
    if (k == "MessageKeys")
      return member(r, k, [&] {
        return r.array([&] {
          // Refused before the add below, so a null element can't become an empty message key.
          if (r.null()) return r.fail_kind("object");
          auto* mk = c.add_messagekeys();
          return r.object([&](std::string_view k2) {
            // These fields are read without member(), so an error in a message key names the path
            // only down to MessageKeys.
            if (k2 == "CipherKey") return READ_BYTES(r, r.bytes(v, present), mk->set_cipherkey);
            if (k2 == "MacKey") return READ_BYTES(r, r.bytes(v, present), mk->set_mackey);
            if (k2 == "IV") return READ_BYTES(r, r.bytes(v, present), mk->set_iv);
            if (k2 == "Index") {
              uint32_t n = 0;
              if (!r.u32(n)) return false;
              mk->set_index(n);
              return true;
            }
            return r.skip();
          });
        });
      });
    return r.skip();
  });
}

// A pending exchange's bare 32-byte public key gets the library's type byte.
bool bare_public(Reader& r, const std::function<void(std::string)>& set) {
  std::string v;
  bool present = false;
  if (!fixed_bytes(r, 32, v, present)) return false;
  // Undoes write_bare_public: 32 stored bytes become 33 with the 5 in front. A null never reaches
  // the setter.
  if (present) set(std::string(1, static_cast<char>(kKeyType)) + v);
  return true;
}

bool read_pending_key_exchange(Reader& r, pb::SessionStructure::PendingKeyExchange& p) {
  return r.object([&](std::string_view k) {
    return member(r, k, [&] {
      if (k == "Sequence") {
        uint32_t n = 0;
        if (!r.u32(n)) return false;
        p.set_sequence(n);
        return true;
      }
      if (k == "LocalBaseKeyPublic") return bare_public(r, [&](std::string v) { p.set_localbasekey(std::move(v)); });
      if (k == "LocalRatchetKeyPublic")
        return bare_public(r, [&](std::string v) { p.set_localratchetkey(std::move(v)); });
      if (k == "LocalIdentityKeyPublic")
        return bare_public(r, [&](std::string v) { p.set_localidentitykey(std::move(v)); });
      if (k == "LocalBaseKeyPrivate")
        return READ_BYTES(r, fixed_bytes(r, 32, v, present), p.set_localbasekeyprivate);
      if (k == "LocalRatchetKeyPrivate")
        return READ_BYTES(r, fixed_bytes(r, 32, v, present), p.set_localratchetkeyprivate);
      if (k == "LocalIdentityKeyPrivate")
        return READ_BYTES(r, fixed_bytes(r, 32, v, present), p.set_localidentitykeyprivate);
      return r.skip();
    });
  });
}

bool read_pending_pre_key(Reader& r, pb::SessionStructure::PendingPreKey& p) {
  return r.object([&](std::string_view k) {
    return member(r, k, [&] {
      if (k == "PreKeyID") {
        if (r.null()) return true;
        uint32_t value = 0;
        bool empty = false;
        // Value and IsEmpty may come in either order, so both are collected first and the choice
        // is made after the object ends.
        if (!r.object([&](std::string_view k2) {
              if (k2 == "Value") return member(r, k2, [&] { return r.u32(value); });
              if (k2 == "IsEmpty") return member(r, k2, [&] { return r.flag(empty); });
              return r.skip();
            }))
          return false;
        // IsEmpty wins over whatever Value holds. Without an IsEmpty member the flag stays false,
        // so {"Value":7} sets the id to 7.
        if (!empty) p.set_prekeyid(value);
        return true;
      }
      if (k == "SignedPreKeyID") {
        uint32_t n = 0;
        if (!r.u32(n)) return false;
        p.set_signedprekeyid(static_cast<int32_t>(n));
        return true;
      }
      if (k == "BaseKey") return READ_BYTES(r, public_key(r, v, present), p.set_basekey);
      return r.skip();
    });
  });
}

// The value has to be a number; null is refused. A field whose name is missing from the text just
// stays unset.
bool read_u32_into(Reader& r, const std::function<void(uint32_t)>& set) {
  uint32_t n = 0;
  if (!r.u32(n)) return false;
  set(n);
  return true;
}

bool read_state(Reader& r, pb::SessionStructure& s) {
  return r.object([&](std::string_view k) {
    return member(r, k, [&] {
      if (k == "LocalIdentityPublic") return READ_BYTES(r, public_key(r, v, present), s.set_localidentitypublic);
      if (k == "LocalRegistrationID") return read_u32_into(r, [&](uint32_t n) { s.set_localregistrationid(n); });
      if (k == "NeedsRefresh") {
        bool b = false;
        if (!r.flag(b)) return false;
        s.set_needsrefresh(b);
        return true;
      }
      if (k == "PendingKeyExchange") {
        if (r.null()) return true;
        return read_pending_key_exchange(r, *s.mutable_pendingkeyexchange());
      }
      if (k == "PendingPreKey") {
        // As with the other nested messages, null returns before the mutable_ call, which would
        // make the message present.
        if (r.null()) return true;
        return read_pending_pre_key(r, *s.mutable_pendingprekey());
      }
      if (k == "PreviousCounter") return read_u32_into(r, [&](uint32_t n) { s.set_previouscounter(n); });
      if (k == "ReceiverChains")
        return r.array([&] {
          if (r.null()) return r.fail_kind("object");
          return read_chain(r, *s.add_receiverchains());
        });
      if (k == "RemoteIdentityPublic") return READ_BYTES(r, public_key(r, v, present), s.set_remoteidentitypublic);
      if (k == "RemoteRegistrationID") return read_u32_into(r, [&](uint32_t n) { s.set_remoteregistrationid(n); });
      if (k == "RootKey") return READ_BYTES(r, fixed_bytes(r, 32, v, present), s.set_rootkey);
      if (k == "SenderBaseKey") return READ_BYTES(r, public_key(r, v, present), s.set_alicebasekey);
      if (k == "SenderChain") {
        if (r.null()) return true;
        return read_chain(r, *s.mutable_senderchain());
      }
      if (k == "SessionVersion") return read_u32_into(r, [&](uint32_t n) { s.set_sessionversion(n); });
      return r.skip();
    });
  });
}

Bytes serialize(const google::protobuf::MessageLite& m) {
  // ByteSizeLong has to come first: it stores the sizes that the next call relies on, and the
  // message must not change between the two.
  Bytes out(m.ByteSizeLong());
  m.SerializeWithCachedSizesToArray(out.data());
  return out;
}

// ---- the record a written text reads back as ----------------------------------
//
// A session is loaded right after it was stored, and the text read is the
// text just written. For a record whose every value goes out and comes back
// plainly, the record SessionFromJSON builds from that text is the parsed
// record with every number and flag the text always carries set: that record
// is kept with the text, and reading the same text again takes it instead of
// parsing. Anything else (a key of another length, a pending exchange, a field
// our messages do not know) keeps nothing, and its text is read as any other.

bool plain_public(bool has, const std::string& key) {
  // True when public_key would accept the key as it is written, or when there is no key, which
  // goes out and comes back as null.
  return !has || (key.size() == 33 && static_cast<uint8_t>(key[0]) == kKeyType);
}

// Edits the chain into what read_chain would build from its text, or returns false when that isn't
// certain. After false the chain may be half edited and is of no further use. Unknown fields rule
// it out because the writer never puts them in the text.
bool as_read_back(pb::SessionStructure::Chain& c) {
  if (!c.unknown_fields().empty() || !plain_public(c.has_senderratchetkey(), c.senderratchetkey())) return false;
  // read_chain drops a private key of another length without an error, so the same is done here
  // and the record can still be kept.
  if (c.has_senderratchetkeyprivate() && c.senderratchetkeyprivate().size() != 32) c.clear_senderratchetkeyprivate();
  if (c.has_chainkey()) {
    auto* ck = c.mutable_chainkey();
    if (!ck->unknown_fields().empty() || (ck->has_key() && ck->key().size() != 32)) return false;
    // Not a no-op: setting an index to its own value marks it as present. An unset index is
    // written as "Index":0, and reading that sets it explicitly, which changes the serialized
    // bytes. The other self-assignments in these functions do the same.
    ck->set_index(ck->index());
  }
  for (auto& k : *c.mutable_messagekeys()) {
    // Message key bytes have no length rule on reading, so only unknown fields can rule one out.
    if (!k.unknown_fields().empty()) return false;
    k.set_index(k.index());
  }
  return true;
}

bool as_read_back(pb::SessionStructure& s) {
  if (!s.unknown_fields().empty() || s.has_pendingkeyexchange()) return false;
  if (!plain_public(s.has_localidentitypublic(), s.localidentitypublic()) ||
      !plain_public(s.has_remoteidentitypublic(), s.remoteidentitypublic()) ||
      !plain_public(s.has_alicebasekey(), s.alicebasekey()) || (s.has_rootkey() && s.rootkey().size() != 32))
    return false;
  s.set_localregistrationid(s.localregistrationid());
  s.set_needsrefresh(s.needsrefresh());
  if (s.has_pendingprekey()) {
    auto* p = s.mutable_pendingprekey();
    if (!p->unknown_fields().empty() || !plain_public(p->has_basekey(), p->basekey())) return false;
    // prekeyid is left alone on purpose: IsEmpty carries its absence through the text, so it comes
    // back unset if it was unset.
    p->set_signedprekeyid(p->signedprekeyid());
  }
  s.set_previouscounter(s.previouscounter());
  for (auto& c : *s.mutable_receiverchains())
    if (!as_read_back(c)) return false;
  s.set_remoteregistrationid(s.remoteregistrationid());
  if (s.has_senderchain() && !as_read_back(*s.mutable_senderchain())) return false;
  s.set_sessionversion(s.sessionversion());
  return true;
}

bool as_read_back(pb::RecordStructure& rec) {
  if (!rec.unknown_fields().empty()) return false;
  if (rec.has_currentsession() && !as_read_back(*rec.mutable_currentsession())) return false;
  for (auto& s : *rec.mutable_previoussessions())
    if (!as_read_back(s)) return false;
  return true;
}

// The last texts written with the records they read back as, a few: one
// message's fan-out stores and loads its sessions one peer after another.
// Key material, so a record leaving is wiped.
class ReadBack {
 public:
  // Takes the record by value so it can be moved in, while the text is copied. A text already kept
  // gets its record replaced and keeps its place in the queue.
  void keep(const Bytes& text, Bytes record) {
    std::lock_guard lock(mu_);
    // The hash only spares most of the long comparisons; a match still needs the whole text to be
    // equal, so a collision can't return another session's record.
    const std::size_t h = hash(text);
    for (auto& e : entries_)
      if (e.hash == h && e.text == text) {
        wipe(e.record);
        e.record = std::move(record);
        return;
      }
    // New entries go to the back, so the front is the one added first: with 16 kept, a 17th
    // distinct text pushes out the first. A find() doesn't renew an entry.
    if (entries_.size() == kEntries) {
      wipe(entries_.front().text);
      wipe(entries_.front().record);
      entries_.erase(entries_.begin());
    }
    entries_.push_back({h, text, std::move(record)});
  }
  // Returns a copy made under the lock and leaves the entry in place, so the same text can be
  // found again and a later eviction can't touch the caller's record.
  std::optional<Bytes> find(const Bytes& text) {
    std::lock_guard lock(mu_);
    const std::size_t h = hash(text);
    for (const auto& e : entries_)
      if (e.hash == h && e.text == text) return e.record;
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kEntries = 16;
  struct Entry {
    std::size_t hash;
    Bytes text, record;
  };
  static std::size_t hash(const Bytes& b) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  // explicit_bzero is used because a plain memset on memory about to be released may be optimised
  // away. The size stays as it was; the caller then replaces or erases the buffer.
  static void wipe(Bytes& b) { explicit_bzero(b.data(), b.size()); }
  // Guards entries_; keep() and find() hold it for their whole run.
  std::mutex mu_;
  std::vector<Entry> entries_;
};

ReadBack& read_back() {
  static ReadBack* kept = new ReadBack();   // never destroyed: used from any thread until exit
  return *kept;
}

}  // namespace

// Records are built on an arena: a worst-case record holds hundreds of
// thousands of small messages, made and dropped together.
template <class T>
T& on_arena(google::protobuf::Arena& arena) {
  // The arena owns the message: never delete it, and don't use the reference once the arena is
  // gone.
  return *google::protobuf::Arena::CreateMessage<T>(&arena);
}

Result<Bytes> SessionFromJSON(const Bytes& json) {
  // Hits only when the text is byte for byte one that SessionToJSON wrote. Even a change in
  // whitespace leads to a full parse, which gives the same record.
  if (auto kept = read_back().find(json)) return std::move(*kept);
  google::protobuf::Arena arena;
  auto& rec = on_arena<pb::RecordStructure>(arena);
  Reader r(json);
  bool ok = r.object([&](std::string_view k) {
    return member(r, k, [&] {
      if (k == "SessionState") {
        // A null leaves the record without a current session, which SessionToJSON writes as null
        // again.
        if (r.null()) return true;
        return read_state(r, *rec.mutable_currentsession());
      }
      if (k == "PreviousStates")
        return r.array([&] {
          if (r.null()) return r.fail_kind("object");
          return read_state(r, *rec.add_previoussessions());
        });
      return r.skip();
    });
  });
  // Runs only after a good read, so the check for trailing data isn't made on a text already
  // refused.
  if (ok) ok = r.finish();
  if (!ok) return r.error();
  return serialize(rec);
}

Result<Bytes> SessionToJSON(const Bytes& record) {
  google::protobuf::Arena arena;
  auto& rec = on_arena<pb::RecordStructure>(arena);
  if (!rec.ParseFromArray(record.data(), static_cast<int>(record.size())))
    return Error::New("session record is not in the library's form");
  // Base64 turns 3 bytes into 4 characters and the field names add more, so the text comes out
  // longer than the record.
  Writer w(record.size() * 2 + 64);
  w.open('{');
  w.key("SessionState");
  if (rec.has_currentsession()) write_state(w, rec.currentsession());
  else w.null();
  w.key("PreviousStates").open('[');
  for (const auto& s : rec.previoussessions()) {
    w.element();
    write_state(w, s);
  }
  w.close(']');
  w.close('}');
  Bytes text = w.take();
  // Must come after the text is written, because as_read_back edits rec. Run earlier, it could
  // drop a private key of another length from the text itself.
  if (as_read_back(rec)) read_back().keep(text, serialize(rec));
  return text;
}

Result<Bytes> SenderKeyFromJSON(const Bytes& json) {
  google::protobuf::Arena arena;
  auto& rec = on_arena<pb::SenderKeyRecordStructure>(arena);
  Reader r(json);
  auto read_key = [&](pb::SenderKeyStateStructure::SenderMessageKey& mk) {
    return r.object([&](std::string_view k) {
      return member(r, k, [&] {
        if (k == "Iteration") return read_u32_into(r, [&](uint32_t n) { mk.set_iteration(n); });
        if (k == "Seed") return READ_BYTES(r, r.bytes(v, present), mk.set_seed);
        return r.skip();  // IV and CipherKey follow from the seed
      });
    });
  };
  // A local reader for sender key states that hides the session read_state inside this function.
  auto read_state = [&](pb::SenderKeyStateStructure& s) {
    // Held aside until the whole object is read, because the adjustment below must happen even
    // when the text has no SigningKeyPrivate member.
    std::string priv;
    bool has_priv = false;
    bool ok = r.object([&](std::string_view k) {
      return member(r, k, [&] {
        if (k == "Keys")
          return r.array([&] {
            if (r.null()) return r.fail_kind("object");
            return read_key(*s.add_sendermessagekeys());
          });
        if (k == "KeyID") return read_u32_into(r, [&](uint32_t n) { s.set_senderkeyid(n); });
        if (k == "SenderChainKey") {
          if (r.null()) return true;
          auto* ck = s.mutable_senderchainkey();
          return r.object([&](std::string_view k2) {
            return member(r, k2, [&] {
              if (k2 == "Iteration") return read_u32_into(r, [&](uint32_t n) { ck->set_iteration(n); });
              if (k2 == "ChainKey") return READ_BYTES(r, fixed_bytes(r, 32, v, present), ck->set_seed);
              return r.skip();
            });
          });
        }
        if (k == "SigningKeyPrivate") return r.bytes(priv, has_priv);
        if (k == "SigningKeyPublic")
          return READ_BYTES(r, public_key(r, v, present), s.mutable_sendersigningkey()->set_public_);
        return r.skip();
      });
    });
    if (!ok) return false;
    // Always a private key: the first 32 stored bytes, zero-padded.
    if (!has_priv) priv.clear();
    // A longer value is cut, not refused: of 64 stored bytes the first 32 stay. This is looser
    // than the chain key and the public key, where a wrong length is an error.
    priv.resize(32, '\0');
    s.mutable_sendersigningkey()->set_private_(std::move(priv));
    return true;
  };
  bool ok = r.object([&](std::string_view k) {
    return member(r, k, [&] {
      if (k == "SenderKeyStates")
        return r.array([&] {
          if (r.null()) return r.fail_kind("object");
          return read_state(*rec.add_senderkeystates());
        });
      return r.skip();
    });
  });
  if (ok) ok = r.finish();
  if (!ok) return r.error();
  return serialize(rec);
}

Result<Bytes> SenderKeyToJSON(const Bytes& record) {
  google::protobuf::Arena arena;
  auto& rec = on_arena<pb::SenderKeyRecordStructure>(arena);
  if (!rec.ParseFromArray(record.data(), static_cast<int>(record.size())))
    return Error::New("sender key record is not in the library's form");
  // Each message key also gets a derived IV and cipher key that the record doesn't hold, so the
  // text grows more than a session's does.
  Writer w(record.size() * 3 + 64);
  w.open('{');
  w.key("SenderKeyStates").open('[');
  for (const auto& s : rec.senderkeystates()) {
    w.element();
    w.open('{');
    w.key("Keys").open('[');
    for (const auto& k : s.sendermessagekeys()) {
      w.element();
      w.open('{');
      w.key("Iteration").u32(k.iteration());
      if (k.has_seed()) {
        // Runs for each message key that has a seed. One failure gives up the whole record and
        // returns the error, so no partly written text gets out.
        auto derived = derive_sender_message_key(k.iteration(), k.seed());
        if (!derived) return derived.error();
        w.key("IV").bytes(derived->iv);
        w.key("CipherKey").bytes(derived->cipher);
      } else {
        w.key("IV").null();
        w.key("CipherKey").null();
      }
      w.key("Seed").bytes_or_null(k.has_seed(), k.seed());
      w.close('}');
    }
    w.close(']');
    w.key("KeyID").u32(s.senderkeyid());
    w.key("SenderChainKey");
    if (s.has_senderchainkey()) {
      w.open('{');
      w.key("Iteration").u32(s.senderchainkey().iteration());
      w.key("ChainKey").bytes_or_null(s.senderchainkey().has_seed(), s.senderchainkey().seed());
      w.close('}');
    } else {
      w.null();
    }
    // If the signing key is unset this refers to protobuf's default instance, so it is valid to
    // read; the has_ checks below decide whether null is written.
    const auto& sk = s.sendersigningkey();
    w.key("SigningKeyPrivate").bytes_or_null(s.has_sendersigningkey() && sk.has_private_(), sk.private_());
    w.key("SigningKeyPublic").bytes_or_null(s.has_sendersigningkey() && sk.has_public_(), sk.public_());
    w.close('}');
  }
  w.close(']');
  w.close('}');
  // Nothing is handed to ReadBack here, so a sender key text is parsed in full each time it is
  // read.
  return w.take();
}

}  // namespace tobrin::store::records
