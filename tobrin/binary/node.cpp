#include "tobrin/binary/node.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "tobrin/util/base64/base64.h"

namespace tobrin::binary {

// ---- values ----------------------------------------------------------------

std::string_view type_name(const AttrValue& v) {
  static constexpr std::string_view names[] = {"<nil>",  "string", "types.JID", "int32",         "int64", "uint32",
                                               "uint64", "bool",   "[]uint8",   "[]binary.Node", ""};
  if (auto* o = std::get_if<OpaqueValue>(&v)) return o->type;
  return names[v.index()];
}

std::string plain_text(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) return "<nil>";
        else if constexpr (std::is_same_v<X, std::string>) return x;
        else if constexpr (std::is_same_v<X, types::JID>) return x.String();
        else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
        else if constexpr (std::is_integral_v<X>) return std::to_string(x);
        else if constexpr (std::is_same_v<X, Bytes>) return Sprintf("%v", {FmtArg(x)});
        else if constexpr (std::is_same_v<X, NodeList>) {
          std::string out = "[";
          for (size_t k = 0; k < x.size(); ++k) out += (k ? " " : "") + x[k].String();
          return out + "]";
        } else return x.text;
      },
      v);
}

// ---- attributes ------------------------------------------------------------

Attrs::Attrs(std::initializer_list<value_type> init) {
  for (const auto& [k, v] : init) (*this)[k] = v;
}

AttrValue& Attrs::operator[](std::string_view name) {
  auto it = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const value_type& a, std::string_view n) { return a.first < n; });
  if (it != items_.end() && it->first == name) return it->second;
  return items_.insert(it, value_type(std::string(name), AttrValue{}))->second;
}

void Attrs::set(std::string&& name, AttrValue&& value) {
  if (items_.empty() || items_.back().first < name) {
    items_.emplace_back(std::move(name), std::move(value));
    return;
  }
  (*this)[name] = std::move(value);
}

const AttrValue* Attrs::find(std::string_view name) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const value_type& a, std::string_view n) { return a.first < n; });
  if (it != items_.end() && it->first == name) return &it->second;
  return nullptr;
}

bool Attrs::erase(std::string_view name) {
  auto it = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const value_type& a, std::string_view n) { return a.first < n; });
  if (it == items_.end() || it->first != name) return false;
  items_.erase(it);
  return true;
}

// ---- children --------------------------------------------------------------

NodeList Node::GetChildren() const {
  if (auto* l = std::get_if<NodeList>(&Content)) return *l;
  return {};
}

NodeList Node::GetChildrenByTag(std::string_view tag) const {
  NodeList out;
  if (auto* l = std::get_if<NodeList>(&Content))
    for (const Node& c : *l)
      if (c.Tag == tag) out.push_back(c);
  return out;
}

std::pair<Node, bool> Node::GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const {
  const Node* cur = this;
  for (std::string_view tag : tags) {
    const Node* found = nullptr;
    if (auto* l = std::get_if<NodeList>(&cur->Content))
      for (const Node& c : *l)
        if (c.Tag == tag) {
          found = &c;
          break;
        }
    if (!found) return {*cur, false};
    cur = found;
  }
  return {*cur, true};
}

Node Node::GetChildByTag(std::initializer_list<std::string_view> tags) const {
  return GetOptionalChildByTag(tags).first;
}

// ---- rendering ---------------------------------------------------------------

namespace {

bool printable(const Bytes& b) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(b.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(b.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n < 0) return false;
    if (cp != ' ') {
      switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
          break;
        default:
          return false;
      }
    }
    p += n;
    left -= n;
  }
  return true;
}

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find('\n', start);
    if (k == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, k - start));
    start = k + 1;
  }
}

std::string attribute_text(const Attrs& attrs) {
  if (attrs.empty()) return "";
  std::vector<std::string> parts{""};
  for (const auto& [k, v] : attrs) parts.push_back(k + "=\"" + plain_text(v) + "\"");
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? " " : "") + parts[k];
  return out;
}

std::vector<std::string> content_lines(const Node& n) {
  std::vector<std::string> lines;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, std::monostate>) {
        } else if constexpr (std::is_same_v<C, NodeList>) {
          for (const Node& child : c)
            for (auto& l : split_lines(child.String())) lines.push_back(std::move(l));
        } else if constexpr (std::is_same_v<C, Bytes>) {
          if (printable(c)) {
            lines.emplace_back(c.begin(), c.end());
          } else if (c.size() > static_cast<size_t>(MaxBytesToPrintAsHex)) {
            lines.push_back(Format("<!-- %d bytes -->", c.size()));
          } else if (!IndentXML) {
            lines.push_back(hex(c));
          } else {
            std::string h = hex(c);
            for (size_t k = 0; k < h.size(); k += 80) lines.push_back(h.substr(k, 80));
          }
        } else {
          std::string text;
          if constexpr (std::is_same_v<C, std::string>) text = c;
          else text = c.String();
          if (IndentXML) {
            for (auto& l : split_lines(text)) lines.push_back(std::move(l));
          } else {
            std::string out;
            for (char ch : text) {
              if (ch == '\n') out += "\\n";
              else out += ch;
            }
            lines.push_back(std::move(out));
          }
        }
      },
      n.Content);
  return lines;
}

}  // namespace

std::string Node::String() const {
  std::string attrs = attribute_text(Attrs);
  std::vector<std::string> lines = content_lines(*this);
  if (lines.empty()) return "<" + Tag + attrs + "/>";
  std::string sep = IndentXML && lines.size() > 1 ? "\n" : "";
  std::string body;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) body += sep;
    if (IndentXML && lines.size() > 1) body += "  ";
    body += lines[k];
  }
  return "<" + Tag + attrs + ">" + sep + body + sep + "</" + Tag + ">";
}

// ---- attribute reader ------------------------------------------------------

tobrin::Error MakeErrorList(std::vector<tobrin::Error> errors) {
  std::string msg = "[";
  for (size_t k = 0; k < errors.size(); ++k) msg += (k ? " " : "") + errors[k].message();
  msg += "]";
  return tobrin::Error::WithPayload(std::move(msg), ErrorList{std::move(errors)});
}

tobrin::Error AttrUtility::Error() const {
  if (OK()) return {};
  return MakeErrorList(Errors);
}

namespace {

FmtArg kind_arg(const AttrValue& v) { return FmtArg::other(std::string(type_name(v)), plain_text(v)); }

tobrin::Error syntax_error(std::string_view fn, std::string_view text) {
  return Errorfv("strconv.%s: parsing %q: invalid syntax", fn, text);
}
tobrin::Error range_error(std::string_view fn, std::string_view text) {
  return Errorfv("strconv.%s: parsing %q: value out of range", fn, text);
}

}  // namespace

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const AttrValue* v = Attrs.find(key);
  if (!v) {
    if (require) Errors.push_back(Errorfv("didn't find required JID attribute '%s'", key));
    return {{}, false};
  }
  if (auto* j = std::get_if<types::JID>(v)) return {*j, true};
  Errors.push_back(Errorfv("expected attribute '%s' to be JID, but was %T", key, kind_arg(*v)));
  return {{}, false};
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  const AttrValue* v = Attrs.find(key);
  if (!v) {
    if (require) Errors.push_back(Errorfv("didn't find required attribute '%s'", key));
    return {{}, false};
  }
  if (auto* s = std::get_if<std::string>(v)) return {*s, true};
  Errors.push_back(Errorfv("expected attribute '%s' to be string, but was %T", key, kind_arg(*v)));
  return {{}, false};
}

std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  bool bad = d.empty();
  for (char c : d) bad |= c < '0' || c > '9';
  tobrin::Error err;
  uint64_t u = 0;
  if (bad) err = syntax_error("ParseInt", s);
  else {
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), u);
    if (ec != std::errc() || u > (neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1)) err = range_error("ParseInt", s);
  }
  if (err) {
    Errors.push_back(Errorfv("failed to parse int in attribute '%s': %w", key, err));
    return {0, false};
  }
  return {neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u), true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  bool bad = s.empty();
  for (char c : s) bad |= c < '0' || c > '9';
  tobrin::Error err;
  uint64_t u = 0;
  if (bad) err = syntax_error("ParseUint", s);
  else if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u); ec != std::errc())
    err = range_error("ParseUint", s);
  if (err) {
    Errors.push_back(Errorfv("failed to parse uint in attribute '%s': %w", key, err));
    return {0, false};
  }
  return {u, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {false, false};
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return {true, true};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {false, true};
  Errors.push_back(Errorfv("failed to parse bool in attribute '%s': %w", key, syntax_error("ParseBool", s)));
  return {false, false};
}

std::pair<types::Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [v, ok] = GetInt64(key, require);
  if (!ok) return {{}, false};
  if (v == 0) return {{}, true};
  return {types::Time::Unix(v), true};
}

std::pair<types::Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [v, ok] = GetInt64(key, require);
  if (!ok) return {{}, false};
  if (v == 0) return {{}, true};
  return {types::Time::UnixMilli(v), true};
}

std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [j, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return j;
}

// ---- JSON --------------------------------------------------------------------

namespace {

using json = nlohmann::json;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An exact key wins over a key that differs only in case.
const json* member(const json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (iequals(it.key(), name)) found = &it.value();
  return found;
}

std::string_view json_kind(const json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "interface {}";
}

tobrin::Error node_from_json(const json& j, Node& out, int depth) {
  if (depth > 1000) return tobrin::Error::New("node JSON nested too deeply");
  if (!j.is_object())
    return Errorfv("json: cannot unmarshal %s into Go value of type binary.Node", std::string(j.type_name()));
  Node n;
  if (const json* tag = member(j, "Tag"); tag && !tag->is_null()) {
    if (!tag->is_string()) return tobrin::Error::New("json: cannot unmarshal non-string into Go struct field Node.Tag of type string");
    n.Tag = tag->get<std::string>();
  }
  if (const json* attrs = member(j, "Attrs"); attrs && !attrs->is_null()) {
    if (!attrs->is_object())
      return tobrin::Error::New("json: cannot unmarshal non-object into Go struct field Node.Attrs of type binary.Attrs");
    for (auto it = attrs->begin(); it != attrs->end(); ++it) {
      const json& v = it.value();
      AttrValue av;
      if (v.is_number_integer()) av = v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
      else if (v.is_number_float()) av = static_cast<int64_t>(v.get<double>());
      else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        auto parsed = types::ParseJID(s);
        if (parsed.ok() && (parsed->Server == types::PhoneServer() || parsed->Server == types::ChannelServer() ||
                            parsed->Server == types::GroupChatServer() ||
                            parsed->Server == types::BroadcastListServer()))
          av = *parsed;
        else
          av = s;
      } else if (v.is_boolean()) av = v.get<bool>();
      else if (v.is_null()) av = std::monostate{};
      else av = OpaqueValue{std::string(json_kind(v)), v.dump()};
      n.Attrs[it.key()] = std::move(av);
    }
  }
  if (const json* content = member(j, "Content")) {
    if (content->is_array()) {
      NodeList list;
      list.reserve(content->size());
      for (const json& c : *content) {
        Node child;
        if (auto err = node_from_json(c, child, depth + 1)) return err;
        list.push_back(std::move(child));
      }
      n.Content = std::move(list);
    } else if (content->is_string()) {
      auto bytes = util::base64::Decode(content->get_ref<const std::string&>());
      if (!bytes) return tobrin::Error::New("illegal base64 data in node content");
      n.Content = std::move(*bytes);
    } else {
      return tobrin::Error::New("node content must be an array of nodes or a base64 string");
    }
  }
  out = std::move(n);
  return {};
}

}  // namespace

namespace {

nlohmann::ordered_json node_to_json(const Node& n, int depth) {
  if (depth > 1000) throw std::length_error("node nested too deeply for JSON");
  nlohmann::ordered_json out;
  out["Tag"] = n.Tag;
  if (!n.Attrs.empty()) {
    nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
    for (const auto& item : n.Attrs) {
      // Named references: clang does not let the visitor capture structured bindings.
      const std::string& k = item.first;
      const AttrValue& v = item.second;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) attrs[k] = nullptr;
            else if constexpr (std::is_same_v<T, std::string>) attrs[k] = x;
            else if constexpr (std::is_same_v<T, types::JID>) attrs[k] = x.String();
            else if constexpr (std::is_same_v<T, bool>) attrs[k] = x;
            else if constexpr (std::is_integral_v<T>) attrs[k] = x;
            else attrs[k] = plain_text(v);
          },
          v);
    }
    out["Attrs"] = std::move(attrs);
  }
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NodeList>) {
          nlohmann::ordered_json list = nlohmann::ordered_json::array();
          for (const auto& child : c) list.push_back(node_to_json(child, depth + 1));
          out["Content"] = std::move(list);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out["Content"] = util::base64::Encode(c.data(), c.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
          out["Content"] = util::base64::Encode(reinterpret_cast<const uint8_t*>(c.data()), c.size());
        } else if constexpr (std::is_same_v<T, types::JID>) {
          const std::string s = c.String();
          out["Content"] = util::base64::Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        }
      },
      n.Content);
  return out;
}

}  // namespace

std::string Node::MarshalJSON() const { return node_to_json(*this, 0).dump(); }

tobrin::Error Node::UnmarshalJSON(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return tobrin::Error::New("invalid JSON for node");
  return node_from_json(j, *this, 0);
}

}  // namespace tobrin::binary
