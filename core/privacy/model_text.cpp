#include "privacy/model_text.hpp"

#include <atomic>

#include "privacy/scrub.hpp"
#include "privacy/text.hpp"

namespace kavio::privacy {

namespace {

std::atomic<bool> g_byte_form{false};

// JSON held in JSON held in JSON is as deep as any caller writes; past this
// a literal's content is scrubbed as plain text.
constexpr int MAX_LEVELS = 6;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view t, std::size_t at, char32_t& out) {
  if (at + 4 > t.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int v = hex_value(t[at + k]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<char32_t>(v);
  }
  return true;
}

struct Literal {
  std::size_t end = 0;        // past the closing quote
  bool escapes = false;       // any backslash escape inside
  bool escaped_wide = false;  // a \u escape of a character beyond ASCII
  bool raw_wide = false;      // a byte beyond ASCII written as it is
  bool lone = false;          // a surrogate escape without its partner
  std::string decoded;
};

// Reads the string literal whose opening quote is at t[i]. False when it is
// not well-formed JSON (an unknown escape, a raw control character, no
// closing quote): that quote is then plain text. A lone surrogate escape is
// reported, not ill-formed, so it can be refused.
bool read_literal(std::string_view t, std::size_t i, Literal& lit, bool decode) {
  std::size_t k = i + 1;
  while (k < t.size()) {
    const char c = t[k];
    if (c == '"') {
      lit.end = k + 1;
      return true;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return false;
    if (c != '\\') {
      if (u >= 0x80) lit.raw_wide = true;
      if (decode) lit.decoded.push_back(c);
      ++k;
      continue;
    }
    if (k + 1 >= t.size()) return false;
    lit.escapes = true;
    const char e = t[k + 1];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (e != 'u') {
      if (decode) lit.decoded.push_back(plain);
      k += 2;
      continue;
    }
    char32_t cp = 0;
    if (!read_hex4(t, k + 2, cp)) return false;
    k += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (k + 1 < t.size() && t[k] == '\\' && t[k + 1] == 'u' && read_hex4(t, k + 2, low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        k += 6;
      } else {
        lit.lone = true;
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      lit.lone = true;
      cp = 0xFFFD;
    }
    if (cp >= 0x80) lit.escaped_wide = true;
    if (decode) lit.decoded += encode(cp);
  }
  return false;
}

void append_u(char32_t unit, std::string& out) {
  static const char* digits = "0123456789abcdef";
  out += "\\u";
  for (int s = 12; s >= 0; s -= 4) out.push_back(digits[(unit >> s) & 0xF]);
}

// The literal of `s`, escaping what JSON needs and, when `ascii`, every
// character beyond ASCII (as surrogate pairs past the first plane).
void encode_literal(std::string_view s, bool ascii, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t cp = next_cp(s, i);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u(cp, out);
    } else if (ascii && cp >= 0x80) {
      if (cp >= 0x10000) {
        append_u(0xD800 + ((cp - 0x10000) >> 10), out);
        append_u(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
      } else {
        append_u(cp, out);
      }
    } else {
      out.append(s, at, i - at);
    }
  }
  out.push_back('"');
}

bool valid_utf8_bytes(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (static_cast<unsigned char>(t[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    // next_cp skips a byte that starts no valid sequence alone; a real
    // U+FFFD takes three.
    if (next_cp(t, i) == 0xFFFD && i - at != 3) return false;
  }
  return true;
}

// Outside the literals a JSON body holds only its punctuation, numbers and
// white space: a stretch of ASCII without a letter, or a short number, holds
// nothing the vault or a mask could match and goes out as it is.
bool inert(std::string_view s) {
  std::size_t digits = 0;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@' || c == '_') return false;
    if (c >= '0' && c <= '9') ++digits;
  }
  return digits < 6;
}

// What keeps the pieces of one batch apart: U+FFFC is neither a word
// character nor a joiner, and no mask runs across it.
constexpr std::string_view PIECE_SEP = "\xEF\xBF\xBC";

std::string scrub_level(const Scrubber& scrub, std::string_view text, int level) {
  if (g_byte_form.load(std::memory_order_relaxed) || text.find('"') == std::string_view::npos) return scrub(text);
  struct Piece {
    std::string text;   // plain text, or a literal's decoded content
    bool literal = false, ascii = false, done = false;
  };
  std::vector<Piece> pieces;
  std::size_t plain_from = 0, i = 0;
  auto plain = [&](std::size_t from, std::size_t to) {
    if (to <= from) return;
    Piece p{std::string(text.substr(from, to - from))};
    p.done = inert(p.text);
    pieces.push_back(std::move(p));
  };
  while ((i = text.find('"', i)) != std::string_view::npos) {
    Literal lit;
    if (!read_literal(text, i, lit, true)) {
      ++i;
      continue;
    }
    plain(plain_from, i);
    Piece p{std::move(lit.decoded), true, lit.escaped_wide && !lit.raw_wide};
    // JSON held in this literal is read a level deeper, on its own.
    if (level < MAX_LEVELS && p.text.find('"') != std::string::npos) {
      p.text = scrub_level(scrub, p.text, level + 1);
      p.done = true;
    }
    pieces.push_back(std::move(p));
    i = plain_from = lit.end;
  }
  plain(plain_from, text.size());
  // The rest in one scrub: one normalisation and one scan for the whole
  // text instead of one per literal.
  std::string batch;
  std::vector<Piece*> batched;
  for (auto& p : pieces) {
    if (p.done) continue;
    if (p.text.find(PIECE_SEP) != std::string::npos) {
      p.text = scrub(p.text);
      p.done = true;
      continue;
    }
    batch += p.text;
    batch += PIECE_SEP;
    batched.push_back(&p);
  }
  if (!batched.empty()) {
    const std::string scrubbed = scrub(batch);
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
      const std::size_t sep = scrubbed.find(PIECE_SEP, at);
      if (sep == std::string::npos) break;
      parts.emplace_back(std::string_view(scrubbed).substr(at, sep - at));
      at = sep + PIECE_SEP.size();
    }
    if (parts.size() == batched.size()) {
      for (std::size_t k = 0; k < parts.size(); ++k) batched[k]->text = std::string(parts[k]);
    } else {
      for (Piece* p : batched) p->text = scrub(p->text);
    }
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const auto& p : pieces) {
    if (p.literal) encode_literal(p.text, p.ascii, out);
    else out += p.text;
  }
  return out;
}

// The reading with literals decoded; `escaped` tells whether any literal
// held an escape (else the reading is the text itself).
std::string reading_level(std::string_view text, int level, bool& escaped) {
  std::string out;
  std::size_t plain_from = 0, i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    Literal lit;
    if (!read_literal(text, i, lit, true)) {
      ++i;
      continue;
    }
    out.append(text, plain_from, i - plain_from);
    out.push_back('"');
    if (lit.escapes) escaped = true;
    if (level < MAX_LEVELS) out += reading_level(lit.decoded, level + 1, escaped);
    else out += lit.decoded;
    out.push_back('"');
    i = plain_from = lit.end;
  }
  out.append(text, plain_from, std::string_view::npos);
  return out;
}

}  // namespace

void set_byte_form_for_testing(bool on) { g_byte_form.store(on, std::memory_order_relaxed); }

void check_model_text(std::string_view text) {
  if (text.size() > MODEL_TEXT_MAX_BYTES) throw PayloadInvalid(PAYLOAD_TOO_LARGE);
  if (!valid_utf8_bytes(text)) throw PayloadInvalid(PAYLOAD_INVALID_UTF8);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      Literal lit;
      if (read_literal(text, i, lit, false)) {
        if (lit.lone) throw PayloadInvalid(PAYLOAD_LONE_SURROGATE);
        i = lit.end;
        continue;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > MODEL_TEXT_MAX_NESTING) throw PayloadInvalid(PAYLOAD_TOO_DEEP);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
}

std::string scrub_model_text(const Scrubber& scrub, std::string_view text) { return scrub_level(scrub, text, 0); }

std::string decoded_reading(std::string_view text) {
  bool escaped = false;
  return reading_level(text, 0, escaped);
}

void leak_check_model_text(const LeakChecker& leak_check, std::string_view text) {
  // As written first: a model may read an escape as its own token, so
  // "Strasse\u00d3" shows the street's name although its decoded reading
  // does not.
  leak_check(text);
  if (g_byte_form.load(std::memory_order_relaxed) || text.find('\\') == std::string_view::npos) return;
  bool escaped = false;
  const std::string reading = reading_level(text, 0, escaped);
  if (escaped) leak_check(reading);
}

}  // namespace kavio::privacy
