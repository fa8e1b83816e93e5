/*
 * An error is a handle on an immutable record of message, causes, payload and match function, and
 * the searches walk the tree formed by the causes. The formatter is a small printf with Go-style
 * verbs: arguments are first turned into tagged FmtArg values, then run() scans the format and
 * render() prints one argument for each placeholder. Errorf joins the two halves, since the errors
 * printed with %w become the causes of the new error. Mistakes in a format throw std::logic_error
 * instead of yielding an error value.
 */
#include "tobrin/util/errors/errors.h"

#include <charconv>
#include <cstdio>

namespace tobrin {

// Held through a shared pointer to const, so copies of an Error can share it without one changing
// another. An empty `match` means the error has no matching rule of its own.
struct Error::Impl {
  std::string message;
  std::vector<Error> causes;
  std::any payload;
  std::function<bool(const Error&)> match;
};

Error Error::make(std::string message, std::vector<Error> causes, std::any payload,
                  std::function<bool(const Error&)> match) {
  // The limit counts null causes as well, because they are removed only afterwards: two errors and
  // a null still throw.
  if (causes.size() > 2) throw std::logic_error("an error wraps at most two causes");
  // With nulls gone, the searches below meet only real errors among the causes.
  std::erase_if(causes, [](const Error& e) { return !e; });
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(causes), std::move(payload), std::move(match)});
  return e;
}

Error Error::New(std::string message) { return make(std::move(message), {}, {}, {}); }

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  return make(std::move(message), std::move(causes), {}, {});
}

const std::string& Error::message() const {
  // A null error has no record to refer to, so the returned reference needs an object that
  // outlives the call.
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

const std::vector<Error>& Error::causes() const {
  static const std::vector<Error> none;
  return impl_ ? impl_->causes : none;
}

const std::any* Error::payload() const {
  return impl_ && impl_->payload.has_value() ? &impl_->payload : nullptr;
}

// Depth first: the error itself, then its match function, then its causes in order. Only the match
// function of `err` is asked, not that of `target`.
bool Is(const Error& err, const Error& target) {
  // A null matches only another null. This must come first, as the lines below dereference impl_.
  if (!err || !target) return err == target;
  if (err == target) return true;
  if (err.impl_->match && err.impl_->match(target)) return true;
  for (const Error& c : err.impl_->causes)
    if (Is(c, target)) return true;
  return false;
}

namespace detail {
// Visits errors in the same order as Is() and returns the first payload that `pred` accepts. The
// pointer leads into the record of the error that holds it, so it is valid only while that record
// lives.
const std::any* find_payload(const Error& err, const std::function<bool(const std::any&)>& pred) {
  if (!err) return nullptr;
  if (const std::any* p = err.payload(); p && pred(*p)) return p;
  for (const Error& c : err.causes())
    if (const std::any* p = find_payload(c, pred)) return p;
  return nullptr;
}
}  // namespace detail

// ---- formatting -----------------------------------------------------------

std::string_view type_name(FmtArg::Kind kind) {
  switch (kind) {
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::Text: return "string";
    case FmtArg::Kind::Signed: return "int";
    case FmtArg::Kind::Unsigned: return "uint";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bytes: return "[]uint8";
    case FmtArg::Kind::Error: return "*errors.errorString";
    // The name for this kind is supplied by the caller of FmtArg::other().
    case FmtArg::Kind::Other: return "";
  }
  return "";
}

const char* FmtArg::type_name_of_integer(size_t size, bool is_signed) {
  switch (size) {
    case 1: return is_signed ? "int8" : "uint8";
    case 2: return is_signed ? "int16" : "uint16";
    case 4: return is_signed ? "int32" : "uint32";
    default: return is_signed ? "int64" : "uint64";
  }
}

// A null pointer is turned into empty text first, since a string_view cannot be built from null.
FmtArg::FmtArg(const char* s) : FmtArg(std::string_view(s ? s : "")) {}
FmtArg::FmtArg(std::string_view s) : kind(Kind::Text), text(s), type(type_name(Kind::Text)) {}
FmtArg::FmtArg(bool v) : kind(Kind::Bool), b(v), type(type_name(Kind::Bool)) {}
FmtArg::FmtArg(double v) : kind(Kind::Float), f(v), type(type_name(Kind::Float)) {}
// A null error becomes Nil and prints as "<nil>". The type is looked up from the member `kind`,
// which therefore has to be declared before `type`.
FmtArg::FmtArg(const tobrin::Error& e) : kind(e ? Kind::Error : Kind::Nil), err(e), type(type_name(kind)) {}
// The raw bytes share the `text` field with strings; `kind` tells render() which of the two it
// has.
FmtArg::FmtArg(const std::vector<uint8_t>& bytes)
    : kind(Kind::Bytes), text(bytes.begin(), bytes.end()), type(type_name(Kind::Bytes)) {}

FmtArg FmtArg::other(std::string type, std::string plain, std::string detail, std::string gostr) {
  FmtArg a;
  a.kind = Kind::Other;
  a.type = std::move(type);
  // Must precede the next line, which moves `plain` away while it may still be needed as the
  // fallback.
  a.detail = detail.empty() ? plain : std::move(detail);
  a.text = std::move(plain);
  a.gostr = std::move(gostr);
  return a;
}

namespace {

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable; a control byte without
// a short escape, such as 1, becomes \x01.
std::string quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  // Unsigned, so that the shift below gives a table index from 0 to 15 for bytes above 0x7f too.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double f) {
  char buf[64];
  // %g keeps six significant digits: 1234567 prints as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", f);
  return buf;
}

std::string plain(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Kind::Nil: return "<nil>";
    case FmtArg::Kind::Text: return a.text;
    case FmtArg::Kind::Signed: return std::to_string(a.i);
    case FmtArg::Kind::Unsigned: return std::to_string(a.u);
    case FmtArg::Kind::Bool: return a.b ? "true" : "false";
    case FmtArg::Kind::Float: return float_text(a.f);
    // Printed as decimal numbers, so the bytes 1 and 2 give "[1 2]".
    case FmtArg::Kind::Bytes: {
      std::string out = "[";
      for (size_t k = 0; k < a.text.size(); ++k) {
        if (k) out += ' ';
        out += std::to_string(static_cast<unsigned char>(a.text[k]));
      }
      return out + "]";
    }
    case FmtArg::Kind::Error: return a.err.message();
    case FmtArg::Kind::Other: return a.text;
  }
  return {};
}

std::string hex_of(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The flags affect only %v, where `sharp` is tested before `plus` and so wins if both are given.
std::string render(const FmtArg& a, char verb, bool plus, bool sharp) {
  switch (verb) {
    case 's':
      if (a.kind == FmtArg::Kind::Bytes) return a.text;
      return plain(a);
    case 'd':
      return plain(a);
    case 'x':
    case 'X': {
      bool upper = verb == 'X';
      if (a.kind == FmtArg::Kind::Signed || a.kind == FmtArg::Kind::Unsigned) {
        char buf[32];
        bool neg = a.kind == FmtArg::Kind::Signed && a.i < 0;
        // The magnitude is formed in unsigned arithmetic because negating the smallest signed
        // value would overflow. For -255 it is 255, printed as "-ff".
        uint64_t v = a.kind == FmtArg::Kind::Signed ? (neg ? 0 - static_cast<uint64_t>(a.i) : a.i) : a.u;
        std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
        std::string text = neg ? "-" : "";
        text += buf;
        return text;
      }
      // Text is dumped byte by byte, so "hi" gives 6869. The remaining kinds are turned into their
      // plain text first.
      if (a.kind == FmtArg::Kind::Text || a.kind == FmtArg::Kind::Bytes) return hex_of(a.text, upper);
      return hex_of(plain(a), upper);
    }
    case 'v':
      if (sharp) {
        if (a.kind == FmtArg::Kind::Other && !a.gostr.empty()) return a.gostr;
        if (a.kind == FmtArg::Kind::Text) return quote(a.text);
        return plain(a);
      }
      if (plus && a.kind == FmtArg::Kind::Other) return a.detail;
      return plain(a);
    case 'q':
      if (a.kind == FmtArg::Kind::Text || a.kind == FmtArg::Kind::Bytes) return quote(a.text);
      return quote(plain(a));
    case 'T':
      return a.type;
    case 'w':
      if (a.kind == FmtArg::Kind::Nil) return "%!w(<nil>)";
      return plain(a);
    default:
      throw std::logic_error(std::string("unknown format verb %") + verb);
  }
}

// `wrapped` keeps the errors in the order in which their %w placeholders appear.
struct Parsed {
  std::string text;
  std::vector<Error> wrapped;
};

// Arguments beyond those the format uses are ignored.
Parsed run(std::string_view f, const std::vector<FmtArg>& args) {
  Parsed out;
  size_t next = 0;
  for (size_t k = 0; k < f.size(); ++k) {
    char c = f[k];
    if (c != '%') {
      out.text += c;
      continue;
    }
    if (++k >= f.size()) throw std::logic_error("format ends with %");
    if (f[k] == '%') {
      out.text += '%';
      continue;
    }
    bool plus = false, sharp = false;
    // Flags are accepted both before and after an argument index, hence the same loop again below.
    for (; k < f.size() && (f[k] == '+' || f[k] == '#'); ++k) (f[k] == '+' ? plus : sharp) = true;
    size_t index = next;
    if (k < f.size() && f[k] == '[') {
      size_t close = f.find(']', k);
      if (close == std::string_view::npos) throw std::logic_error("unclosed argument index in format");
      int n = 0;
      // Indexes count from 1, and the number must reach exactly to the bracket, so "[]", "[0]" and
      // "[1x]" all throw.
      auto [p, ec] = std::from_chars(f.data() + k + 1, f.data() + close, n);
      if (ec != std::errc() || p != f.data() + close || n < 1) throw std::logic_error("bad argument index in format");
      index = static_cast<size_t>(n - 1);
      k = close + 1;
    }
    for (; k < f.size() && (f[k] == '+' || f[k] == '#'); ++k) (f[k] == '+' ? plus : sharp) = true;
    if (k >= f.size()) throw std::logic_error("format ends inside a placeholder");
    if (index >= args.size()) throw std::logic_error("too few arguments for format");
    const FmtArg& a = args[index];
    char verb = f[k];
    out.text += render(a, verb, plus, sharp);
    // A null error has kind Nil and is printed but not collected.
    if (verb == 'w' && a.kind == FmtArg::Kind::Error) out.wrapped.push_back(a.err);
    // An explicit index also moves the cursor: after "%[2]s" a plain "%s" reads the third
    // argument.
    next = index + 1;
  }
  return out;
}

}  // namespace

// Here %w prints the message like %v, and the collected errors are dropped.
std::string Sprintf(std::string_view format, const std::vector<FmtArg>& args) { return run(format, args).text; }

Error Errorf(std::string_view format, const std::vector<FmtArg>& args) {
  Parsed p = run(format, args);
  // The limit on causes applies here too, so a format with three %w of real errors throws.
  return Error::Wrap(std::move(p.text), std::move(p.wrapped));
}

}  // namespace tobrin
