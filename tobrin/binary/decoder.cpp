#include <zlib.h>

#include "tobrin/binary/binary.h"
#include "tobrin/binary/token/token.h"
#include "tobrin/types/jid.h"

namespace tobrin::binary {

#define TOBRIN_SENTINEL(name, text)               \
  const tobrin::Error& name() {                   \
    static const tobrin::Error e = tobrin::Error::New(text); \
    return e;                                     \
  }
TOBRIN_SENTINEL(ErrInvalidType, "unsupported payload type")
TOBRIN_SENTINEL(ErrInvalidJIDType, "invalid JID type")
TOBRIN_SENTINEL(ErrInvalidNode, "invalid node")
TOBRIN_SENTINEL(ErrInvalidToken, "invalid token with tag")
TOBRIN_SENTINEL(ErrNonStringKey, "non-string key")
TOBRIN_SENTINEL(ErrEOF, "EOF")
#undef TOBRIN_SENTINEL

namespace {

namespace tk = token;

// A decoded value: the attribute kinds (text, JID, bytes, node list, nothing).
using Value = AttrValue;

FmtArg value_arg(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return FmtArg(*s);
  if (std::holds_alternative<std::monostate>(v)) return FmtArg();
  return FmtArg::other(std::string(type_name(v)), plain_text(v));
}

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}

  size_t remaining() const { return in_.size() - pos_; }

  tobrin::Error node(Node& out, int depth) {
    if (depth > MaxNodeDepth)
      return Errorfv("%w: nested deeper than %d levels", ErrInvalidNode(), MaxNodeDepth);
    uint8_t list_tag = 0;
    if (auto err = byte(list_tag)) return err;
    size_t size = 0;
    if (auto err = list_size(list_tag, size)) return err;
    // A size of zero is refused before anything else is read.
    if (size == 0) return ErrInvalidNode();
    Value tag;
    if (auto err = value(tag, true, depth)) return err;
    auto* tag_text = std::get_if<std::string>(&tag);
    if (!tag_text && !std::holds_alternative<std::monostate>(tag))
      return Errorfv("%w: tag must be text, but was %T", ErrInvalidNode(), value_arg(tag));
    if (!tag_text || tag_text->empty()) return ErrInvalidNode();
    out.Tag = std::move(*tag_text);
    size_t attrs = (size - 1) / 2;
    if (attrs) out.Attrs.reserve(attrs);
    for (size_t k = 0; k < attrs; ++k) {
      Value key;
      if (auto err = value(key, true, depth)) return err;
      auto* name = std::get_if<std::string>(&key);
      if (!name)
        return Errorfv("%[1]w at position %[3]d (%[2]T): %+[2]v", ErrNonStringKey(), value_arg(key), pos_);
      Value v;
      if (auto err = value(v, true, depth)) return err;
      out.Attrs.set(std::move(*name), std::move(v));
    }
    if (size % 2 == 1) return {};
    Value content;
    if (auto err = value(content, false, depth)) return err;
    if (auto* s = std::get_if<std::string>(&content)) out.Content = std::move(*s);
    else if (auto* b = std::get_if<Bytes>(&content)) out.Content = std::move(*b);
    else if (auto* j = std::get_if<types::JID>(&content)) out.Content = std::move(*j);
    else if (auto* l = std::get_if<NodeList>(&content); l && !l->empty()) out.Content = std::move(*l);
    // An empty content list is written as "nothing" and reads back so.
    return {};
  }

 private:
  tobrin::Error byte(uint8_t& b) {
    if (pos_ >= in_.size()) return ErrEOF();
    b = in_[pos_++];
    return {};
  }

  tobrin::Error int_n(int n, uint32_t& v) {
    if (remaining() < static_cast<size_t>(n)) return ErrEOF();
    v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | in_[pos_++];
    return {};
  }

  tobrin::Error list_size(uint8_t tag, size_t& size) {
    uint32_t v = 0;
    switch (tag) {
      case tk::ListEmpty: size = 0; return {};
      case tk::List8:
        if (auto err = int_n(1, v)) return err;
        size = v;
        return {};
      case tk::List16:
        if (auto err = int_n(2, v)) return err;
        size = v;
        return {};
      default:
        return Errorfv("readListSize with unknown tag %d at position %d", tag, pos_);
    }
  }

  tobrin::Error text(Value& v, std::string& out, const char* what, int depth) {
    if (auto err = value(v, true, depth)) return err;
    auto* s = std::get_if<std::string>(&v);
    if (!s) return Errorfv("%w: %s must be text, but was %T", ErrInvalidNode(), what, value_arg(v));
    out = std::move(*s);
    return {};
  }

  tobrin::Error raw(size_t len, bool as_text, Value& out) {
    if (remaining() < len) return ErrEOF();
    const uint8_t* p = in_.data() + pos_;
    pos_ += len;
    if (as_text) out.emplace<std::string>(reinterpret_cast<const char*>(p), len);
    else out.emplace<Bytes>(p, p + len);
    return {};
  }

  tobrin::Error packed(uint8_t tag, Value& out) {
    uint8_t start = 0;
    if (auto err = byte(start)) return err;
    size_t count = start & 0x7F;
    bool odd = start & 0x80;
    if (odd && count == 0) return Errorfv("%w: packed text with odd length and no bytes", ErrInvalidNode());
    if (remaining() < count) return ErrEOF();
    // Two characters per byte from a table; the nibble codes 12-14 have no character.
    static constexpr char NIBBLE[] = "0123456789-.\x01\x01\x01";
    static constexpr char HEX[] = "0123456789ABCDEF";
    const char* table = tag == tk::Nibble8 ? NIBBLE : HEX;
    char buf[2 * 127];
    const uint8_t* p = in_.data() + pos_;
    for (size_t k = 0; k < count; ++k) {
      uint8_t hi = p[k] >> 4, lo = p[k] & 15;
      if (tag == tk::Nibble8) {
        if (hi >= 12 && hi <= 14) return Errorfv("unpackNibble with value %d", hi);
        if (lo >= 12 && lo <= 14) return Errorfv("unpackNibble with value %d", lo);
        buf[2 * k] = hi == 15 ? '\0' : table[hi];
        buf[2 * k + 1] = lo == 15 ? '\0' : table[lo];
      } else {
        buf[2 * k] = table[hi];
        buf[2 * k + 1] = table[lo];
      }
    }
    pos_ += count;
    out.emplace<std::string>(buf, 2 * count - (odd ? 1 : 0));
    return {};
  }

  tobrin::Error value(Value& out, bool as_text, int depth) {
    // Addresses nest values inside values; they count towards the same limit as lists.
    if (depth > MaxNodeDepth)
      return Errorfv("%w: nested deeper than %d levels", ErrInvalidNode(), MaxNodeDepth);
    uint8_t tag = 0;
    if (auto err = byte(tag)) return err;
    switch (tag) {
      case tk::ListEmpty:
        out = std::monostate{};
        return {};
      case tk::Dictionary0:
      case tk::Dictionary1:
      case tk::Dictionary2:
      case tk::Dictionary3: {
        uint8_t index = 0;
        if (auto err = byte(index)) return err;
        out.emplace<std::string>(tk::DoubleByteTokens()[tag - tk::Dictionary0][index]);
        return {};
      }
      case tk::InteropJID: {
        types::JID j;
        Value tmp;
        if (auto err = text(tmp, j.User, "user", depth + 1)) return err;
        uint32_t device = 0, integrator = 0;
        if (auto err = int_n(2, device)) return err;
        if (auto err = int_n(2, integrator)) return err;
        std::string server;
        if (auto err = value(tmp, true, depth + 1)) return err;
        auto* s = std::get_if<std::string>(&tmp);
        if (!s || *s != types::InteropUserServer())
          return Errorfv("%w: expected %q, got %q", ErrInvalidJIDType(), types::InteropUserServer(),
                         s ? *s : Sprintf("%v", {value_arg(tmp)}));
        j.Device = static_cast<uint16_t>(device);
        j.Integrator = static_cast<uint16_t>(integrator);
        j.Server = types::InteropUserServer();
        out = std::move(j);
        return {};
      }
      case tk::FBJID: {
        types::JID j;
        Value tmp;
        if (auto err = text(tmp, j.User, "user", depth + 1)) return err;
        uint32_t device = 0;
        if (auto err = int_n(2, device)) return err;
        if (auto err = value(tmp, true, depth + 1)) return err;
        auto* s = std::get_if<std::string>(&tmp);
        if (!s || *s != types::MessengerUserServer())
          return Errorfv("%w: expected %q, got %q", ErrInvalidJIDType(), types::MessengerUserServer(),
                         s ? *s : Sprintf("%v", {value_arg(tmp)}));
        j.Device = static_cast<uint16_t>(device);
        j.Server = types::MessengerUserServer();
        out = std::move(j);
        return {};
      }
      case tk::ADJID: {
        uint8_t agent = 0, device = 0;
        if (auto err = byte(agent)) return err;
        if (auto err = byte(device)) return err;
        Value tmp;
        std::string user;
        if (auto err = text(tmp, user, "user", depth + 1)) return err;
        out.emplace<types::JID>(types::NewADJID(std::move(user), agent, device));
        return {};
      }
      case tk::List8:
      case tk::List16: {
        size_t size = 0;
        if (auto err = list_size(tag, size)) return err;
        NodeList list;
        list.reserve(std::min(size, remaining()));
        for (size_t k = 0; k < size; ++k)
          if (auto err = node(list.emplace_back(), depth + 1)) return err;
        out = std::move(list);
        return {};
      }
      case tk::JIDPair: {
        Value user, server;
        if (auto err = value(user, true, depth + 1)) return err;
        if (auto err = value(server, true, depth + 1)) return err;
        if (std::holds_alternative<std::monostate>(server)) return ErrInvalidJIDType();
        auto* s = std::get_if<std::string>(&server);
        if (!s) return Errorfv("%w: server must be text, but was %T", ErrInvalidJIDType(), value_arg(server));
        if (std::holds_alternative<std::monostate>(user)) {
          out = types::NewJID("", std::move(*s));
          return {};
        }
        auto* u = std::get_if<std::string>(&user);
        if (!u) return Errorfv("%w: user must be text, but was %T", ErrInvalidJIDType(), value_arg(user));
        out = types::NewJID(std::move(*u), std::move(*s));
        return {};
      }
      case tk::Hex8:
      case tk::Nibble8:
        return packed(tag, out);
      case tk::Binary8: {
        uint32_t len = 0;
        if (auto err = int_n(1, len)) return err;
        return raw(len, as_text, out);
      }
      case tk::Binary20: {
        uint32_t len = 0;
        if (auto err = int_n(3, len)) return err;
        return raw(len & 0xFFFFF, as_text, out);
      }
      case tk::Binary32: {
        uint32_t len = 0;
        if (auto err = int_n(4, len)) return err;
        return raw(len, as_text, out);
      }
      default:
        if (tag >= 1 && tag < tk::Dictionary0) {
          out.emplace<std::string>(tk::SingleByteTokens()[tag]);
          return {};
        }
        return Errorfv("%w %d at position %d", ErrInvalidToken(), tag, pos_);
    }
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace

Result<Node> Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data);
  Node n;
  if (auto err = d.node(n, 0)) return err;
  if (d.remaining()) return Errorfv("%d leftover bytes after decoding", d.remaining());
  return n;
}

Result<Bytes> Unpack(std::span<const uint8_t> payload) {
  if (payload.empty()) return tobrin::Error::New("empty frame payload");
  uint8_t flag = payload[0];
  std::span<const uint8_t> body = payload.subspan(1);
  if (!(flag & 2)) return Bytes(body.begin(), body.end());
  // The header is checked as a zlib reader would on creation.
  if (body.size() < 2)
    return Errorfv("failed to create zlib reader: %w",
                   tobrin::Error::New(body.empty() ? "EOF" : "unexpected EOF"));
  if ((body[0] & 0x0F) != 8 || (body[0] >> 4) > 7 || ((body[0] << 8) | body[1]) % 31 != 0)
    return Errorfv("failed to create zlib reader: %w", tobrin::Error::New("zlib: invalid header"));
  if (body[1] & 0x20)
    return Errorfv("failed to create zlib reader: %w", tobrin::Error::New("zlib: invalid dictionary"));
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return tobrin::Error::New("zlib: out of memory");
  Bytes out;
  out.resize(std::min<size_t>(std::max<size_t>(body.size() * 4, 4096), MaxInflatedSize));
  zs.next_in = const_cast<Bytef*>(body.data());
  zs.avail_in = static_cast<uInt>(body.size());
  tobrin::Error err;
  for (;;) {
    if (zs.total_out == out.size()) {
      if (out.size() >= MaxInflatedSize) {
        // One byte more would pass the cap: probe whether the stream goes on.
        uint8_t probe = 0;
        zs.next_out = &probe;
        zs.avail_out = 1;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && zs.avail_out == 1) break;
        err = Errorfv("inflated frame payload is larger than %d bytes", MaxInflatedSize);
        break;
      }
      out.resize(std::min(out.size() * 2, MaxInflatedSize));
    }
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
      err = tobrin::Error::New("unexpected EOF");
      break;
    }
    if (rc == Z_BUF_ERROR) continue;
    std::string msg = zs.msg ? zs.msg : "corrupt input";
    if (msg == "incorrect data check") err = tobrin::Error::New("zlib: invalid checksum");
    else err = Errorfv("flate: corrupt input (%s)", msg);
    break;
  }
  size_t total = zs.total_out;
  inflateEnd(&zs);
  if (err) return err;
  out.resize(total);
  return out;
}

}  // namespace tobrin::binary
