#include "tobrin/binary/binary.h"
#include "tobrin/binary/leaf.h"
#include "tobrin/binary/token/token.h"
#include "tobrin/types/jid.h"

namespace tobrin::binary {
namespace {

namespace tk = token;

class Encoder {
 public:
  explicit Encoder(Bytes& out) : out_(out) {}

  tobrin::Error node(const Node& n) {
    if (n.Tag == "0") {
      push(tk::List8);
      push(0);
      return {};
    }
    size_t count = 0;
    for (const auto& [k, v] : n.Attrs)
      if (present(v)) ++count;
    bool has_content = !std::holds_alternative<std::monostate>(n.Content);
    list_start(2 * count + 1 + (has_content ? 1 : 0));
    if (auto err = string(n.Tag)) return err;
    for (const auto& [k, v] : n.Attrs) {
      if (!present(v)) continue;
      if (auto err = string(k)) return err;
      if (auto err = value(v)) return err;
    }
    if (!has_content) return {};
    return std::visit(
        [&](const auto& c) -> tobrin::Error {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, std::monostate>) return {};
          else if constexpr (std::is_same_v<C, NodeList>) return list(c);
          else if constexpr (std::is_same_v<C, Bytes>) return bytes(c.data(), c.size());
          else if constexpr (std::is_same_v<C, std::string>) return string(c);
          else return jid(c);
        },
        n.Content);
  }

  tobrin::Error leaf(std::string_view tag, std::span<const LeafAttr> attrs) {
    if (tag == "0") {
      push(tk::List8);
      push(0);
      return {};
    }
    size_t count = 0;
    for (const auto& [k, v] : attrs)
      if (v && present(*v)) ++count;
    list_start(2 * count + 1);
    if (auto err = string(tag)) return err;
    for (const auto& [k, v] : attrs) {
      if (!v || !present(*v)) continue;
      if (auto err = string(k)) return err;
      if (auto err = value(*v)) return err;
    }
    return {};
  }

 private:
  static bool present(const AttrValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return false;
    if (auto* s = std::get_if<std::string>(&v)) return !s->empty();
    return true;
  }

  void push(uint8_t b) { out_.push_back(b); }

  void list_start(size_t size) {
    if (size == 0) push(tk::ListEmpty);
    else if (size < 256) {
      push(tk::List8);
      push(static_cast<uint8_t>(size));
    } else {
      push(tk::List16);
      push(static_cast<uint8_t>(size >> 8));
      push(static_cast<uint8_t>(size));
    }
  }

  tobrin::Error list(const NodeList& l) {
    list_start(l.size());
    for (const Node& c : l)
      if (auto err = node(c)) return err;
    return {};
  }

  tobrin::Error value(const AttrValue& v) {
    return std::visit(
        [&](const auto& x) -> tobrin::Error {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>) {
            push(tk::ListEmpty);
            return {};
          } else if constexpr (std::is_same_v<X, std::string>) return string(x);
          else if constexpr (std::is_same_v<X, types::JID>) return jid(x);
          else if constexpr (std::is_same_v<X, bool>) return string(x ? "true" : "false");
          else if constexpr (std::is_integral_v<X>) return string(std::to_string(x));
          else if constexpr (std::is_same_v<X, Bytes>) return bytes(x.data(), x.size());
          else if constexpr (std::is_same_v<X, NodeList>) return list(x);
          else return Errorfv("%w: %T", ErrInvalidType(), FmtArg::other(x.type, x.text));
        },
        v);
  }

  tobrin::Error byte_length(size_t len) {
    if (len < 256) {
      push(tk::Binary8);
      push(static_cast<uint8_t>(len));
    } else if (len < (size_t(1) << 20)) {
      push(tk::Binary20);
      push(static_cast<uint8_t>((len >> 16) & 0x0F));
      push(static_cast<uint8_t>(len >> 8));
      push(static_cast<uint8_t>(len));
    } else if (len < 2147483647) {
      push(tk::Binary32);
      push(static_cast<uint8_t>(len >> 24));
      push(static_cast<uint8_t>(len >> 16));
      push(static_cast<uint8_t>(len >> 8));
      push(static_cast<uint8_t>(len));
    } else {
      return Errorfv("length is too large: %d", len);
    }
    return {};
  }

  tobrin::Error bytes(const uint8_t* p, size_t n) {
    if (auto err = byte_length(n)) return err;
    out_.insert(out_.end(), p, p + n);
    return {};
  }

  static int nibble_code(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '-') return 10;
    if (c == '.') return 11;
    return -1;
  }
  static int hex_code(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void packed(std::string_view s, uint8_t tag, int (*code)(char)) {
    push(tag);
    size_t len = s.size();
    uint8_t start = static_cast<uint8_t>((len + 1) / 2);
    if (len % 2) start |= 0x80;
    push(start);
    for (size_t k = 0; k + 1 < len; k += 2) push(static_cast<uint8_t>(code(s[k]) << 4 | code(s[k + 1])));
    if (len % 2) push(static_cast<uint8_t>(code(s[len - 1]) << 4 | 15));
  }

  tobrin::Error string(std::string_view s) {
    if (uint16_t t = tk::Lookup(s)) {
      if (t < 0x100) push(static_cast<uint8_t>(t));
      else {
        t -= 0x100;
        push(static_cast<uint8_t>(tk::Dictionary0 + t / 256));
        push(static_cast<uint8_t>(t % 256));
      }
      return {};
    }
    if (s.size() <= static_cast<size_t>(tk::PackedMax)) {
      bool nib = true, hex = true;
      for (char c : s) {
        nib &= nibble_code(c) >= 0;
        hex &= hex_code(c) >= 0;
      }
      if (nib) {
        packed(s, tk::Nibble8, nibble_code);
        return {};
      }
      if (hex) {
        packed(s, tk::Hex8, hex_code);
        return {};
      }
    }
    return bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  void u16(uint16_t v) {
    push(static_cast<uint8_t>(v >> 8));
    push(static_cast<uint8_t>(v));
  }

  tobrin::Error jid(const types::JID& j) {
    const std::string& server = j.Server;
    if (((server == types::PhoneServer() || server == types::LinkedIdServer()) && j.Device != 0) ||
        server == types::HostedPhoneServer() || server == types::HostedLinkedIdServer()) {
      push(tk::ADJID);
      push(j.ActualAgent());
      push(static_cast<uint8_t>(j.Device));
      return string(j.User);
    }
    if (server == types::MessengerUserServer()) {
      push(tk::FBJID);
      if (auto err = string(j.User)) return err;
      u16(j.Device);
      return string(server);
    }
    if (server == types::InteropUserServer()) {
      push(tk::InteropJID);
      if (auto err = string(j.User)) return err;
      u16(j.Device);
      u16(j.Integrator);
      return string(server);
    }
    push(tk::JIDPair);
    if (j.User.empty()) push(tk::ListEmpty);
    else if (auto err = string(j.User)) return err;
    return string(server);
  }

  Bytes& out_;
};

}  // namespace

tobrin::Error MarshalTo(const Node& n, Bytes& out) {
  size_t mark = out.size();
  Encoder e(out);
  if (auto err = e.node(n)) {
    out.resize(mark);  // no partial node
    return err;
  }
  return {};
}

Result<Bytes> MarshalLeaf(std::string_view tag, std::span<const LeafAttr> attrs) {
  Bytes out;
  out.reserve(256);
  out.push_back(0);
  Encoder e(out);
  if (auto err = e.leaf(tag, attrs)) return err;
  return out;
}

Result<Bytes> Marshal(const Node& n) {
  Bytes out;
  out.reserve(256);
  out.push_back(0);
  if (auto err = MarshalTo(n, out)) return err;
  return out;
}

}  // namespace tobrin::binary
