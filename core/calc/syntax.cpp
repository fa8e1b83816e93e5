/*
 * Turns source text into a checked syntax tree and a hash of it, or refuses the text with a
 * message. The lexer makes a token list with explicit Newline, Indent and Dedent marks, and the
 * parser builds from it a tree whose nodes own their children. The parser accepts much more than
 * the language allows, so that the checks after it can name an unsupported construct instead of
 * reporting bad syntax. Those checks rely on children the parser adds, such as the ctx of a name.
 * The accepted tree is then written as canonical text and hashed.
 */
#include "calc/syntax.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>

#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::calc {

namespace {

// The parser's own recursion bound: deeper text is a syntax failure long
// before the stack is at risk (the tree's own bound, MAX_DEPTH, is far below).
constexpr int MAX_PARSE_DEPTH = 200;

// Carries no position or reason, because check_program() catches it and reports one fixed message
// for any lexing or parsing failure.
struct SyntaxFail {};

// Indexed by the value of K, so the order must follow the enum. The names also appear in error
// messages and in the text that is hashed, so changing a spelling changes source_hash for trees
// holding that kind.
constexpr const char* KIND_NAMES[] = {
    "program", "function", "parameters", "parameter", "assign", "augassign", "if", "for", "while", "return",
    "expr", "pass", "break", "continue", "import", "try", "with", "class", "delete", "global", "nonlocal",
    "raise", "assert", "name", "load", "store", "constant", "list", "tuple", "set", "dict", "listcomp",
    "setcomp", "dictcomp", "generator", "comprehension", "subscript", "slice", "attribute", "binop",
    "unaryop", "boolop", "compare", "ifexp", "call", "keyword", "starred", "lambda", "namedexpr", "fstring",
    "yield", "add", "sub", "mult", "div", "floordiv", "mod", "pow", "matmult", "lshift", "rshift", "bitor",
    "bitxor", "bitand", "neg", "pos", "not", "invert", "and", "or", "eq", "noteq", "lt", "lte", "gt", "gte",
    "in", "notin", "is", "isnot",
};
// Catches a missing or extra name at compile time, but not two names that have changed places.
static_assert(sizeof(KIND_NAMES) / sizeof(KIND_NAMES[0]) == static_cast<std::size_t>(K::isnot) + 1);

// Indexed by the value of F in the same way, and also part of the hashed text.
constexpr const char* FIELD_NAMES[] = {
    "body", "decorator", "params", "returns", "arg", "default", "vararg", "kwonly", "kwarg", "annotation",
    "target", "value", "op", "test", "orelse", "iter", "ctx", "item", "key", "expand", "element", "generator",
    "ifs", "index", "lower", "upper", "step", "left", "right", "operand", "comparator", "func", "keyword",
    "handler",
};
static_assert(sizeof(FIELD_NAMES) / sizeof(FIELD_NAMES[0]) == static_cast<std::size_t>(F::handler) + 1);

// ---------------------------------------------------------------- tokens

enum class T : std::uint8_t { Name, Number, String, Op, Newline, Indent, Dedent, End };

// The type says which members count. Keywords arrive as Name tokens, and the layout marks Newline,
// Indent, Dedent and End carry neither text nor a literal.
struct Token {
  T type;
  std::string text;   // names and operators
  Value literal;      // numbers and strings
  bool bytes = false;
  bool fstring = false;
};

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char32_t c) { return c >= '0' && c <= '9'; }
// Any character from 0x80 up that is not a space counts as a letter. A name with an accent
// therefore gets through the lexer and is refused later by valid_name(), with a message about the
// name.
bool ident_start(char32_t c) { return ascii_letter(c) || c == '_' || (c >= 0x80 && !is_space(c)); }
bool ident_char(char32_t c) { return ident_start(c) || digit(c); }

// The 99 for a non-digit is above each radix in use, so a single comparison with the radix rejects
// both foreign characters and digits that are too large, such as 8 in an octal number.
int digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return 99;
}

// op() takes the first entry that matches, so longer operators must stand before their own
// prefixes. With "*" ahead of "**=", the text **= would be split into three tokens.
constexpr const char* OPERATORS[] = {
    "**=", "//=", ">>=", "<<=", "...", "->", ":=", "**", "//", "==", "!=", "<=", ">=", "<<", ">>", "+=", "-=",
    "*=", "/=", "%=", "&=", "|=", "^=", "@=", "+", "-", "*", "/", "%", "@", "&", "|", "^", "~", "<", ">",
    "(", ")", "[", "]", "{", "}", ",", ":", ".", ";", "=",
};

// Holds a reference to the text, which must outlive the lexer, and gives up its token list at the
// end of run(), so one object serves for one run.
class Lexer {
 public:
  explicit Lexer(const Text& s) : s_(s) {}

  std::vector<Token> run() {
    while (true) {
      if (line_start_ && paren_ == 0) {
        // For blank and comment lines indentation() returns true with line_start_ still set, so
        // the loop comes back here and measures the next line afresh.
        if (!indentation()) break;
        continue;
      }
      if (pos_ >= s_.size()) break;
      const char32_t c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else if (c == '\\') {
        // A backslash outside a string must be followed directly by a line break. Both are dropped
        // without a Newline token, and line_start_ stays false, so the indentation of the next
        // line has no meaning.
        ++pos_;
        if (!newline()) throw SyntaxFail{};
      } else if (c == '\n' || c == '\r') {
        newline();
        // Inside brackets a line break is only white space: no Newline is pushed and the next line
        // is not measured for indentation.
        if (paren_ == 0) {
          push(T::Newline);
          line_start_ = true;
        }
      } else if (ident_start(c)) {
        word();
      } else if (digit(c) || (c == '.' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1]))) {
        number();
      } else if (c == '\'' || c == '"') {
        string(false, false, false);
      } else {
        op();
      }
    }
    if (paren_ != 0) throw SyntaxFail{};
    // Text that lacks a final line break gets a Newline here, so the last statement ends like the
    // others.
    if (!out_.empty() && out_.back().type != T::Newline && out_.back().type != T::Dedent) push(T::Newline);
    // Closes the blocks still open at the end of the text, one Dedent for each level above the
    // base. suite() needs these to finish.
    while (indents_.size() > 1) {
      indents_.pop_back();
      push(T::Dedent);
    }
    push(T::End);
    return std::move(out_);
  }

 private:
  void push(T type, std::string text = {}) {
    Token t{type, std::move(text), {}};
    out_.push_back(std::move(t));
  }

  // Consumes one line break, counting a carriage return and line feed pair as one. When there is
  // none it returns false and leaves the position alone, which callers use as a test.
  bool newline() {
    if (pos_ < s_.size() && s_[pos_] == '\r') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
      return true;
    }
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    return false;
  }

  void skip_comment() {
    while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
  }

  // At the start of a logical line: false at the end of the text.
  bool indentation() {
    // The column after leading white space. A tab moves on to the next multiple of 8, so three
    // spaces and a tab give (3 / 8 + 1) * 8 = 8, and a form feed starts again from 0.
    std::size_t col = 0;
    while (pos_ < s_.size()) {
      const char32_t c = s_[pos_];
      if (c == ' ')
        ++col;
      else if (c == '\t')
        col = (col / 8 + 1) * 8;
      else if (c == '\f')
        col = 0;
      else
        break;
      ++pos_;
    }
    // Trailing spaces at the very end open or close no block; run() then adds the remaining Dedent
    // tokens.
    if (pos_ >= s_.size()) return false;
    const char32_t c = s_[pos_];
    if (c == '#') {
      skip_comment();
      return true;
    }
    if (c == '\n' || c == '\r') {
      newline();
      return true;
    }
    // A deeper line opens exactly one level, however many columns it adds.
    if (col > indents_.back()) {
      indents_.push_back(col);
      push(T::Indent);
    } else {
      // A shallower line may close several blocks but must land on a level that is still open.
      // With levels 0, 4 and 8, column 0 closes two blocks, while column 2 also closes two and
      // then fails, since 2 is not 0.
      while (col < indents_.back()) {
        indents_.pop_back();
        push(T::Dedent);
      }
      if (col != indents_.back()) throw SyntaxFail{};
    }
    line_start_ = false;
    return true;
  }

  void word() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && ident_char(s_[pos_])) ++pos_;
    const Text w = s_.substr(start, pos_ - start);
    // One or two letters touching a quote may be a string prefix: r, b and f in either case, each
    // once and b never with f, or u alone. Otherwise the word stays a name, so in x in'abc' the
    // word in is still an operator.
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"') && w.size() <= 2) {
      bool raw = false, bytes = false, fmt = false, ok = true;
      for (char32_t c : w) {
        const char32_t l = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
        if (l == 'r' && !raw)
          raw = true;
        else if (l == 'b' && !bytes && !fmt)
          bytes = true;
        else if (l == 'f' && !fmt && !bytes)
          fmt = true;
        else if (l == 'u' && w.size() == 1)
          ;
        else
          ok = false;
      }
      if (ok) return string(raw, bytes, fmt);
    }
    push(T::Name, to_utf8(w));
  }

  void number() {
    std::string ascii;
    bool is_float = false;
    auto take_digits = [&](int radix) {
      bool any = false;
      while (pos_ < s_.size()) {
        const char32_t c = s_[pos_];
        // An underscore is skipped only between two digits, so 1_000 reads as 1000. In 1__0 the
        // first underscore ends the digits, and the check at the end of number() then refuses the
        // text.
        if (c == '_' && any && pos_ + 1 < s_.size() && digit_value(s_[pos_ + 1]) < radix) {
          ++pos_;
          continue;
        }
        if (digit_value(c) >= radix) break;
        ascii.push_back(static_cast<char>(c));
        any = true;
        ++pos_;
      }
      return any;
    };
    Token t{T::Number, {}, {}};
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() &&
        (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X' || s_[pos_ + 1] == 'o' || s_[pos_ + 1] == 'O' ||
         s_[pos_ + 1] == 'b' || s_[pos_ + 1] == 'B')) {
      // Setting bit 0x20 lowers the ASCII letter, so 0X and 0x take the same path. One underscore
      // may follow the prefix, and at least one digit must.
      const char32_t p = s_[pos_ + 1] | 0x20;
      const int radix = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      pos_ += 2;
      if (pos_ < s_.size() && s_[pos_] == '_') ++pos_;
      if (!take_digits(radix)) throw SyntaxFail{};
      Int v = 0;
      // Builds the value digit by digit: 0x1f gives 1 and then 1 * 16 + 15 = 31.
      for (char c : ascii) v = v * radix + digit_value(static_cast<char32_t>(c));
      t.literal = Value::integer(std::move(v));
    } else {
      // The result is ignored because .5 has no digits before the point. run() has already made
      // sure of a digit, or of a point followed by one.
      take_digits(10);
      if (pos_ < s_.size() && s_[pos_] == '.') {
        is_float = true;
        ascii.push_back('.');
        ++pos_;
        take_digits(10);
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        std::size_t q = pos_ + 1;
        if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
        // The letter e is taken only when a digit follows, after an optional sign. In 1e it is
        // left unread, and the last check in number() refuses it.
        if (q < s_.size() && digit(s_[q])) {
          is_float = true;
          ascii.push_back('e');
          if (s_[pos_ + 1] == '-') ascii.push_back('-');
          pos_ = q;
          take_digits(10);
        }
      }
      if (pos_ < s_.size() && (s_[pos_] == 'j' || s_[pos_] == 'J')) {
        ++pos_;
        // An imaginary number has no value of its own here. It becomes the same placeholder as
        // bytes and the ellipsis, and check_value() is given it later.
        t.literal = Value::other();
      } else if (is_float) {
        t.literal = Value::fraction(parse_double(ascii));
      } else {
        // Leading zeros are refused for a non-zero integer such as 007, while 00 is accepted as
        // zero. Fractions take the branch above and may start with zeros.
        if (ascii.size() > 1 && ascii[0] == '0' && ascii.find_first_not_of('0') != std::string::npos)
          throw SyntaxFail{};
        t.literal = Value::integer(Int(ascii));
      }
    }
    // A number must not run straight into a name or another digit. This refuses 2x, 0b12 and a
    // trailing underscore.
    if (pos_ < s_.size() && ident_char(s_[pos_])) throw SyntaxFail{};
    out_.push_back(std::move(t));
  }

  // from_chars reports overflow and underflow with the same code, so the place of the first
  // non-zero digit is added to the exponent to tell them apart. For 1e309 that is 309 + 1 = 310,
  // giving infinity; for 0.001e-400 it is -400 - 2 = -402, giving zero.
  static double parse_double(const std::string& ascii) {
    double d = 0.0;
    const auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: the decimal exponent decides.
      const auto e = ascii.find('e');
      const std::string mant = ascii.substr(0, e);
      long exp10 = e == std::string::npos ? 0 : std::strtol(ascii.c_str() + e + 1, nullptr, 10);
      const auto dot = mant.find('.');
      const std::string whole = mant.substr(0, dot);
      const auto nz = whole.find_first_not_of('0');
      if (nz != std::string::npos) {
        exp10 += static_cast<long>(whole.size() - nz);
      } else if (dot != std::string::npos) {
        const auto fz = mant.find_first_not_of('0', dot + 1);
        if (fz == std::string::npos) return 0.0;
        exp10 -= static_cast<long>(fz - dot - 1);
      }
      return exp10 > 0 ? HUGE_VAL : 0.0;
    }
    if (res.ec != std::errc()) throw SyntaxFail{};
    return d;
  }

  // Reads exactly count hex digits from the current position and fails on fewer. Eight digits, the
  // most asked for, still fit a 32-bit unsigned.
  unsigned hex_escape(int count) {
    unsigned v = 0;
    for (int k = 0; k < count; ++k) {
      if (pos_ >= s_.size() || digit_value(s_[pos_]) > 15) throw SyntaxFail{};
      v = v * 16 + static_cast<unsigned>(digit_value(s_[pos_++]));
    }
    return v;
  }

  void string(bool raw, bool bytes, bool fmt) {
    const char32_t q = s_[pos_];
    // Three equal quotes in a row open a triple string. Two quotes followed by anything else are
    // an empty string: the first opens it and the loop below closes it at once.
    const bool triple = pos_ + 2 < s_.size() && s_[pos_ + 1] == q && s_[pos_ + 2] == q;
    pos_ += triple ? 3 : 1;
    Text value;
    while (true) {
      if (pos_ >= s_.size()) throw SyntaxFail{};
      const char32_t c = s_[pos_];
      if (c == q) {
        if (!triple) {
          ++pos_;
          break;
        }
        // Inside a triple string one or two quotes are ordinary content; only three together end
        // it.
        if (pos_ + 2 < s_.size() + 0 && s_[pos_ + 1] == q && s_[pos_ + 2] == q) {
          pos_ += 3;
          break;
        }
      }
      if ((c == '\n' || c == '\r') && !triple) throw SyntaxFail{};
      if (bytes && c >= 0x80) throw SyntaxFail{};
      if (c != '\\') {
        value.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) throw SyntaxFail{};
      const char32_t e = s_[pos_];
      if (raw) {
        // A raw string keeps the backslash and the character after it, so an escaped quote does
        // not end the string but stays in it together with its backslash.
        value.push_back('\\');
        // The line break is left for the next round, where a triple string stores it and a
        // single-quoted one fails.
        if (e == '\n' || e == '\r') continue;
        value.push_back(e);
        ++pos_;
        continue;
      }
      // A backslash before a line break joins the lines and adds nothing. This must come before
      // the step below, which moves past one character only and would leave half of a
      // two-character line break.
      if (newline()) continue;
      ++pos_;
      switch (e) {
        case '\\': value.push_back('\\'); break;
        case '\'': value.push_back('\''); break;
        case '"': value.push_back('"'); break;
        case 'a': value.push_back(7); break;
        case 'b': value.push_back(8); break;
        case 'f': value.push_back(12); break;
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case 'v': value.push_back(11); break;
        case 'x': value.push_back(hex_escape(2)); break;
        case 'u':
        case 'U': {
          if (bytes) {
            value.push_back('\\');
            value.push_back(e);
            break;
          }
          const unsigned cp = hex_escape(e == 'u' ? 4 : 8);
          // Values above 0x10FFFF and the surrogate range are not characters and have no valid
          // UTF-8 form, which to_utf8() would need later.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw SyntaxFail{};
          value.push_back(cp);
          break;
        }
        case 'N': throw SyntaxFail{};
        default:
          // An octal escape takes one to three digits: \101 gives 1, then 8, then 8 * 8 + 1 = 65,
          // the letter A.
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k)
              v = v * 8 + static_cast<unsigned>(s_[pos_++] - '0');
            value.push_back(v);
          } else {
            // An unknown escape keeps its backslash, so \d is two characters.
            value.push_back('\\');
            value.push_back(e);
          }
      }
    }
    // The content of a bytes literal is checked for syntax and then dropped; only the flag and a
    // placeholder value go on to the parser.
    Token t{T::String, {}, bytes ? Value::other() : Value::text(std::move(value))};
    t.bytes = bytes;
    t.fstring = fmt;
    out_.push_back(std::move(t));
  }

  void op() {
    for (const char* o : OPERATORS) {
      const std::size_t n = std::strlen(o);
      if (pos_ + n > s_.size()) continue;
      bool match = true;
      for (std::size_t k = 0; k < n && match; ++k) match = s_[pos_ + k] == static_cast<char32_t>(o[k]);
      if (!match) continue;
      pos_ += n;
      // One counter serves all three bracket kinds, since it only has to tell run() whether line
      // breaks count. A mismatched pair such as (] passes here and is refused by the parser.
      if (n == 1 && (*o == '(' || *o == '[' || *o == '{')) ++paren_;
      if (n == 1 && (*o == ')' || *o == ']' || *o == '}')) {
        if (paren_ == 0) throw SyntaxFail{};
        --paren_;
      }
      push(T::Op, o);
      return;
    }
    throw SyntaxFail{};
  }

  const Text& s_;
  std::size_t pos_ = 0;
  // Columns of the open blocks, strictly increasing. The base 0 is never removed, so back() is
  // valid and the closing loop in indentation() stops there.
  std::vector<std::size_t> indents_{0};
  int paren_ = 0;
  bool line_start_ = true;
  std::vector<Token> out_;
};

// ---------------------------------------------------------------- parser

using NodeP = std::unique_ptr<Node>;

NodeP mk(K k) { return std::make_unique<Node>(k); }

// Marks an expression as read; store() turns the mark into a write when the node proves to be a
// target. check_node() uses the ctx of a name without a null test, so each K::name node has to be
// made through here.
NodeP with_ctx(NodeP n) {
  n->add(F::ctx, mk(K::load));
  return n;
}

// The lexer does not set these words apart, so wherever the parser expects a name it asks
// is_keyword() first.
constexpr const char* KEYWORDS[] = {"False", "None",   "True",     "and",    "as",   "assert", "async",
                                    "await", "break",  "class",    "continue", "def", "del",   "elif",
                                    "else",  "except", "finally",  "for",    "from", "global", "if",
                                    "import", "in",    "is",       "lambda", "nonlocal", "not", "or",
                                    "pass",  "raise",  "return",   "try",    "while", "with",  "yield"};

bool is_keyword(const std::string& w) {
  for (const char* k : KEYWORDS)
    if (w == k) return true;
  return false;
}

struct AugOp {
  const char* text;
  K kind;
};
constexpr AugOp AUG_OPS[] = {{"+=", K::add},     {"-=", K::sub},    {"*=", K::mult},   {"/=", K::div},
                             {"//=", K::floordiv}, {"%=", K::mod},  {"**=", K::pow},   {"@=", K::matmult},
                             {">>=", K::rshift},   {"<<=", K::lshift}, {"&=", K::bit_and}, {"|=", K::bit_or},
                             {"^=", K::bit_xor}};

// Recursive descent with one method for each level of the grammar. A method starts with p_ on its
// first token and leaves it just after its last. The token list must end with End, and its tokens
// do not change while parsing.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  NodeP file() {
    auto program = mk(K::program);
    while (peek().type != T::End) {
      if (peek().type == T::Newline) {
        ++p_;
        continue;
      }
      statement(*program, F::body);
    }
    return program;
  }

 private:
  // Counts nested calls for as long as it lives. One nested list or parenthesis costs four, in
  // atom(), test(), not_test() and factor(), so fewer than 50 of them fit in 200. When the
  // constructor throws, the destructor does not run, which has no effect because the exception
  // ends the parse.
  struct Guard {
    explicit Guard(Parser& p) : p_(p) {
      if (++p_.depth_ > MAX_PARSE_DEPTH) throw SyntaxFail{};
    }
    ~Guard() { --p_.depth_; }
    Parser& p_;
  };

  // Clamped to the last token, which is End, so looking ahead past the end gives End and not a
  // read outside the list.
  const Token& peek(std::size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool op(const char* o, std::size_t k = 0) const { return peek(k).type == T::Op && peek(k).text == o; }
  // Only Name tokens can match, so a string that spells a keyword is not mistaken for one.
  bool kw(const char* w, std::size_t k = 0) const { return peek(k).type == T::Name && peek(k).text == w; }
  void expect_op(const char* o) {
    if (!op(o)) throw SyntaxFail{};
    ++p_;
  }
  void expect_kw(const char* w) {
    if (!kw(w)) throw SyntaxFail{};
    ++p_;
  }
  bool at_simple_end() const { return peek().type == T::Newline || op(";") || peek().type == T::End; }

  // ---- statements

  void statement(Node& parent, F field) {
    // The statement is added to the parent and not returned, because one line can hold several
    // statements separated by semicolons.
    Guard g(*this);
    if (kw("def")) return void(parent.add(field, definition({})));
    if (op("@")) {
      std::vector<NodeP> decorators;
      while (op("@")) {
        ++p_;
        decorators.push_back(test());
        if (peek().type != T::Newline) throw SyntaxFail{};
        ++p_;
      }
      if (kw("def")) return void(parent.add(field, definition(std::move(decorators))));
      // The decorators are dropped here: a class is refused by its kind whatever stands above it.
      if (kw("class")) return void(parent.add(field, loose_block(K::class_)));
      throw SyntaxFail{};
    }
    if (kw("if")) return void(parent.add(field, conditional()));
    if (kw("for")) return void(parent.add(field, loop()));
    if (kw("while")) {
      ++p_;
      auto n = mk(K::while_);
      n->add(F::test, named_test());
      expect_op(":");
      suite(*n, F::body);
      if (kw("else")) {
        ++p_;
        expect_op(":");
        suite(*n, F::orelse);
      }
      return void(parent.add(field, std::move(n)));
    }
    if (kw("try")) {
      auto n = loose_block(K::try_);
      while (kw("except") || kw("else") || kw("finally")) {
        // Each except, else or finally block lands under the same handler field, with its header
        // unread. That is enough, since try is refused as a whole.
        skip_header();
        suite(*n, F::handler);
      }
      return void(parent.add(field, std::move(n)));
    }
    if (kw("with")) return void(parent.add(field, loose_block(K::with)));
    if (kw("class")) return void(parent.add(field, loose_block(K::class_)));
    if (kw("async")) {
      ++p_;
      return statement(parent, field);
    }
    simple_line(parent, field);
  }

  void simple_line(Node& parent, F field) {
    while (true) {
      parent.add(field, small());
      // The text a = 1; b = 2 adds two statements to the same parent. A semicolon right before the
      // line break adds nothing.
      if (op(";")) {
        ++p_;
        if (peek().type == T::Newline) break;
        continue;
      }
      break;
    }
    if (peek().type == T::End) return;
    if (peek().type != T::Newline) throw SyntaxFail{};
    ++p_;
  }

  void suite(Node& owner, F field) {
    Guard g(*this);
    // A block may follow the colon on the same line, but then holds only simple statements, so a
    // second if on that line is a syntax failure.
    if (peek().type != T::Newline) return simple_line(owner, field);
    ++p_;
    if (peek().type != T::Indent) throw SyntaxFail{};
    ++p_;
    while (peek().type != T::Dedent) {
      if (peek().type == T::End) throw SyntaxFail{};
      if (peek().type == T::Newline) {
        ++p_;
        continue;
      }
      statement(owner, field);
    }
    // Steps over the Dedent that ended the loop, so that the caller sees what follows the block,
    // such as an else.
    ++p_;
  }

  // A compound statement outside the language: its header is skipped to
  // the colon and its block kept, so its kind can be named.
  NodeP loose_block(K kind) {
    skip_header();
    auto n = mk(kind);
    suite(*n, F::body);
    return n;
  }

  void skip_header() {
    // Steps over the keyword itself. The first colon token after it ends the header, and a line
    // that ends before one is a syntax failure.
    ++p_;
    while (!op(":")) {
      if (peek().type == T::Newline || peek().type == T::End) throw SyntaxFail{};
      ++p_;
    }
    ++p_;
  }

  NodeP definition(std::vector<NodeP> decorators) {
    expect_kw("def");
    if (peek().type != T::Name || is_keyword(peek().text)) throw SyntaxFail{};
    auto fn = mk(K::function);
    fn->text = peek().text;
    ++p_;
    for (auto& d : decorators) fn->add(F::decorator, std::move(d));
    expect_op("(");
    // The params child is added even when the list is empty, so check_signature() can use it
    // without a null test. The order in which children are added also fixes their order in the
    // hashed text.
    fn->add(F::params, parameters(")"));
    expect_op(")");
    if (op("->")) {
      ++p_;
      fn->add(F::returns, test());
    }
    expect_op(":");
    suite(*fn, F::body);
    return fn;
  }

  // Serves both def, closed by a bracket, and lambda, closed by a colon. The closing token is left
  // for the caller.
  NodeP parameters(const char* close) {
    auto ps = mk(K::parameters);
    bool star = false;
    while (!op(close)) {
      if (op("*")) {
        ++p_;
        star = true;
        // With no name after it, a lone star only makes the names that follow keyword-only.
        if (peek().type == T::Name) ps->add(F::vararg, parameter(true));
      } else if (op("**")) {
        ++p_;
        ps->add(F::kwarg, parameter(true));
      } else if (op("/")) {
        ++p_;
        // The slash is recorded in the node's text, which check_signature() requires to be empty.
        ps->text = "/";
      } else {
        // Annotations are read only for def, because in a lambda the colon ends the parameter
        // list.
        auto a = parameter(std::string(close) == ")");
        ps->add(star ? F::kwonly : F::arg, std::move(a));
        if (op("=")) {
          ++p_;
          // A default is added beside its parameter and not inside it, so the two are linked only
          // by their order.
          ps->add(F::default_, test());
        }
      }
      if (op(",")) {
        ++p_;
        continue;
      }
      if (!op(close)) throw SyntaxFail{};
    }
    return ps;
  }

  NodeP parameter(bool annotated) {
    if (peek().type != T::Name || is_keyword(peek().text)) throw SyntaxFail{};
    auto a = mk(K::parameter);
    a->text = peek().text;
    ++p_;
    if (annotated && op(":")) {
      ++p_;
      a->add(F::annotation, test());
    }
    return a;
  }

  NodeP conditional() {
    Guard g(*this);
    ++p_;   // if / elif
    auto n = mk(K::if_);
    n->add(F::test, named_test());
    expect_op(":");
    suite(*n, F::body);
    if (kw("elif")) {
      // An elif becomes an if node nested under orelse, so each one in a chain makes the tree a
      // level deeper and holds one more Guard. A plain else adds its statements to orelse
      // directly.
      n->add(F::orelse, conditional());
    } else if (kw("else")) {
      ++p_;
      expect_op(":");
      suite(*n, F::orelse);
    }
    return n;
  }

  NodeP loop() {
    expect_kw("for");
    auto n = mk(K::for_);
    auto target = target_list();
    n->add(F::target, std::move(target));
    expect_kw("in");
    n->add(F::iter, test_list(true));
    expect_op(":");
    suite(*n, F::body);
    if (kw("else")) {
      ++p_;
      expect_op(":");
      suite(*n, F::orelse);
    }
    return n;
  }

  NodeP small() {
    if (kw("pass")) return ++p_, mk(K::pass);
    if (kw("break")) return ++p_, mk(K::break_);
    if (kw("continue")) return ++p_, mk(K::continue_);
    if (kw("return")) {
      ++p_;
      auto n = mk(K::return_);
      if (!at_simple_end()) n->add(F::value, test_list(true));
      return n;
    }
    static constexpr std::pair<const char*, K> LOOSE[] = {
        {"import", K::import}, {"from", K::import},     {"del", K::delete_}, {"global", K::global},
        {"nonlocal", K::nonlocal}, {"raise", K::raise}, {"assert", K::assert_}};
    for (const auto& [word, kind] : LOOSE) {
      if (!kw(word)) continue;
      while (!at_simple_end()) ++p_;
      return mk(kind);
    }
    auto first = kw("yield") ? yield() : test_list(true);
    for (const auto& aug : AUG_OPS) {
      if (!op(aug.text)) continue;
      ++p_;
      auto n = mk(K::augassign);
      // An augmented assignment takes one name, subscript or attribute. It is parsed in full
      // although permitted() leaves the kind out, so that the refusal can name it.
      if (first->kind != K::name && first->kind != K::subscript && first->kind != K::attribute) throw SyntaxFail{};
      store(*first);
      n->add(F::target, std::move(first));
      n->add(F::op, mk(aug.kind));
      n->add(F::value, kw("yield") ? yield() : test_list(true));
      return n;
    }
    if (op("=")) {
      auto n = mk(K::assign);
      std::vector<NodeP> parts;
      parts.push_back(std::move(first));
      while (op("=")) {
        ++p_;
        parts.push_back(kw("yield") ? yield() : test_list(true));
      }
      // Each part but the last is a target: a = b = 1 has targets a and b and value 1.
      // check_node() later allows a single target only.
      for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        store(*parts[k]);
        n->add(F::target, std::move(parts[k]));
      }
      n->add(F::value, std::move(parts.back()));
      return n;
    }
    auto n = mk(K::expr);
    n->add(F::value, std::move(first));
    return n;
  }

  // Marks an assignment target as written, as its kind allows.
  void store(Node& n) {
    switch (n.kind) {
      case K::name:
      case K::subscript:
      case K::attribute: break;
      case K::list:
      case K::tuple:
        // Lists and tuples pass the mark on to their items, so each name in a, b = pair is marked
        // as written.
        for (auto& [f, kid] : n.kids)
          if (f == F::item) store(*kid);
        break;
      case K::starred:
        for (auto& [f, kid] : n.kids)
          if (f == F::value) store(*kid);
        break;
      default: throw SyntaxFail{};
    }
    // Only this node's own ctx changes. In a[0] = 1 the subscript becomes a write, while the name
    // a stays a read.
    for (auto& [f, kid] : n.kids)
      if (f == F::ctx) kid->kind = K::store;
  }

  // ---- expressions

  bool ends_list() const {
    // Tells after a comma whether it was a trailing one, by looking for a token that cannot begin
    // another item.
    const Token& t = peek();
    if (t.type == T::Newline || t.type == T::End) return true;
    if (t.type == T::Name) return t.text == "in" || t.text == "for" || t.text == "if";
    if (t.type != T::Op) return false;
    static constexpr const char* ENDS[] = {")", "]", "}", "=", ":", ";"};
    for (const char* e : ENDS)
      if (t.text == e) return true;
    for (const auto& aug : AUG_OPS)
      if (t.text == aug.text) return true;
    return false;
  }

  // test (',' test)* [','], starred items allowed: a tuple when a comma occurs.
  NodeP test_list(bool star) {
    auto first = star && op("*") ? starred() : named_test();
    if (!op(",")) return first;
    auto tuple = mk(K::tuple);
    tuple->add(F::item, std::move(first));
    while (op(",")) {
      ++p_;
      if (ends_list()) break;
      tuple->add(F::item, star && op("*") ? starred() : named_test());
    }
    return with_ctx(std::move(tuple));
  }

  NodeP target_list() {
    // Targets are read with bitor_expr(), below the level of comparisons. With test(), the text x
    // in items would be taken as one comparison and the for would find no in.
    auto one = [&]() { return op("*") ? starred() : bitor_expr(); };
    auto first = one();
    if (op(",")) {
      auto tuple = mk(K::tuple);
      tuple->add(F::item, std::move(first));
      while (op(",")) {
        ++p_;
        if (kw("in")) break;
        tuple->add(F::item, one());
      }
      first = with_ctx(std::move(tuple));
    }
    store(*first);
    return first;
  }

  NodeP starred() {
    expect_op("*");
    auto n = mk(K::starred);
    n->add(F::value, bitor_expr());
    return with_ctx(std::move(n));
  }

  NodeP yield() {
    expect_kw("yield");
    auto n = mk(K::yield);
    if (kw("from")) {
      ++p_;
      n->add(F::value, test());
    } else if (!at_simple_end() && !op(")") && !op("=")) {
      n->add(F::value, test_list(true));
    }
    return n;
  }

  NodeP named_test() {
    auto t = test();
    if (!op(":=")) return t;
    ++p_;
    // Only a plain name may stand to the left of :=, so subscripts and tuples fail here.
    if (t->kind != K::name) throw SyntaxFail{};
    store(*t);
    auto n = mk(K::namedexpr);
    n->add(F::target, std::move(t));
    n->add(F::value, test());
    return n;
  }

  NodeP test() {
    Guard g(*this);
    if (kw("lambda")) {
      ++p_;
      auto n = mk(K::lambda);
      n->add(F::params, parameters(":"));
      expect_op(":");
      n->add(F::body, test());
      return n;
    }
    auto body = or_test();
    if (!kw("if")) return body;
    ++p_;
    auto n = mk(K::ifexp);
    n->add(F::body, std::move(body));
    // The condition is read with or_test(), so another conditional there needs brackets, while the
    // else part calls test() and lets a if p else b if q else c group to the right.
    n->add(F::test, or_test());
    expect_kw("else");
    n->add(F::orelse, test());
    return n;
  }

  // A run of one operator becomes one flat node: a and b and c has three values and no extra
  // depth. The next argument is the level that binds tighter, which is how and comes to bind
  // before or.
  NodeP bool_chain(const char* word, K op_kind, NodeP (Parser::*next)()) {
    auto first = (this->*next)();
    if (!kw(word)) return first;
    auto n = mk(K::boolop);
    n->add(F::op, mk(op_kind));
    n->add(F::value, std::move(first));
    while (kw(word)) {
      ++p_;
      n->add(F::value, (this->*next)());
    }
    return n;
  }

  NodeP or_test() { return bool_chain("or", K::or_, &Parser::and_test); }
  NodeP and_test() { return bool_chain("and", K::and_, &Parser::not_test); }

  NodeP not_test() {
    Guard g(*this);
    // With no not here the comparison is read whole, so not a == b negates the result of a == b.
    if (!kw("not")) return comparison();
    ++p_;
    auto n = mk(K::unaryop);
    n->add(F::op, mk(K::not_));
    n->add(F::operand, not_test());
    return n;
  }

  // Consumes the operator and sets kind only when it returns true; on false both the position and
  // kind are untouched.
  bool comparison_op(K& kind) {
    static constexpr std::pair<const char*, K> OPS[] = {{"==", K::eq}, {"!=", K::noteq}, {"<", K::lt},
                                                        {"<=", K::lte}, {">", K::gt},   {">=", K::gte}};
    for (const auto& [text, k] : OPS)
      if (op(text)) {
        ++p_;
        kind = k;
        return true;
      }
    if (kw("in")) {
      ++p_;
      kind = K::in;
      return true;
    }
    // Looks one token further, because not by itself after a value does not begin a comparison.
    if (kw("not") && kw("in", 1)) {
      p_ += 2;
      kind = K::notin;
      return true;
    }
    if (kw("is")) {
      ++p_;
      kind = K::is;
      if (kw("not")) {
        ++p_;
        kind = K::isnot;
      }
      return true;
    }
    return false;
  }

  NodeP comparison() {
    auto left = bitor_expr();
    K kind;
    if (!comparison_op(kind)) return left;
    auto n = mk(K::compare);
    n->add(F::left, std::move(left));
    // A chain stays in one node: a < b < c has left a, then op and comparator children in turn, to
    // be paired by position.
    do {
      n->add(F::op, mk(kind));
      n->add(F::comparator, bitor_expr());
    } while (comparison_op(kind));
    return n;
  }

  NodeP binop(NodeP left, K kind, NodeP right) {
    auto n = mk(K::binop);
    n->add(F::left, std::move(left));
    n->add(F::op, mk(kind));
    n->add(F::right, std::move(right));
    return n;
  }

  struct BinLevel {
    const char* text;
    K kind;
  };

  // Groups to the left, so 10 - 4 - 3 becomes (10 - 4) - 3 = 3. This is a loop and uses up no
  // Guard, yet each operator makes the tree one level deeper, so a long sum is limited only by the
  // node and depth checks in check_program().
  NodeP left_chain(std::initializer_list<BinLevel> ops, NodeP (Parser::*next)()) {
    auto left = (this->*next)();
    while (true) {
      const BinLevel* hit = nullptr;
      for (const auto& o : ops)
        if (op(o.text)) hit = &o;
      if (!hit) return left;
      ++p_;
      left = binop(std::move(left), hit->kind, (this->*next)());
    }
  }

  // From here to term() each method names the next as its operand level, so the order of this
  // chain is the operator precedence, from loosest to tightest.
  NodeP bitor_expr() { return left_chain({{"|", K::bit_or}}, &Parser::bitxor_expr); }
  NodeP bitxor_expr() { return left_chain({{"^", K::bit_xor}}, &Parser::bitand_expr); }
  NodeP bitand_expr() { return left_chain({{"&", K::bit_and}}, &Parser::shift_expr); }
  NodeP shift_expr() { return left_chain({{"<<", K::lshift}, {">>", K::rshift}}, &Parser::arith_expr); }
  NodeP arith_expr() { return left_chain({{"+", K::add}, {"-", K::sub}}, &Parser::term); }
  NodeP term() {
    return left_chain({{"*", K::mult}, {"/", K::div}, {"//", K::floordiv}, {"%", K::mod}, {"@", K::matmult}},
                      &Parser::factor);
  }

  NodeP factor() {
    Guard g(*this);
    K kind;
    if (op("+"))
      kind = K::pos;
    else if (op("-"))
      kind = K::neg;
    else if (op("~"))
      kind = K::invert;
    else
      return power();
    ++p_;
    auto n = mk(K::unaryop);
    n->add(F::op, mk(kind));
    // A sign applies to the whole power after it: -2 ** 2 is -(2 ** 2), or -4.
    n->add(F::operand, factor());
    return n;
  }

  NodeP power() {
    auto base = primary();
    if (!op("**")) return base;
    ++p_;
    // The right side goes back to factor(), which makes powers group to the right, so 2 ** 3 ** 2
    // is 2 ** 9 = 512, and lets a sign follow, as in 2 ** -1.
    return binop(std::move(base), K::pow, factor());
  }

  NodeP primary() {
    auto a = atom();
    // Each suffix wraps what has been read so far, so in a[0][1] the outer node is the second
    // subscript and its value is the first.
    while (true) {
      if (op("(")) {
        ++p_;
        a = call(std::move(a));
      } else if (op("[")) {
        ++p_;
        auto n = mk(K::subscript);
        n->add(F::value, std::move(a));
        n->add(F::index, subscript_list());
        expect_op("]");
        a = with_ctx(std::move(n));
      } else if (op(".")) {
        ++p_;
        if (peek().type != T::Name || is_keyword(peek().text)) throw SyntaxFail{};
        auto n = mk(K::attribute);
        // The attribute's name is kept because check_call() looks at it to suggest a replacement
        // for append and extend.
        n->text = peek().text;
        ++p_;
        n->add(F::value, std::move(a));
        a = with_ctx(std::move(n));
      } else {
        return a;
      }
    }
  }

  // primary() has already stepped over the opening bracket; this method consumes the closing one.
  // The func child is added first and is present in each call node.
  NodeP call(NodeP func) {
    Guard g(*this);
    auto n = mk(K::call);
    n->add(F::func, std::move(func));
    while (!op(")")) {
      if (op("*")) {
        n->add(F::arg, starred());
      } else if (op("**")) {
        ++p_;
        auto k = mk(K::keyword);
        k->add(F::value, test());
        n->add(F::keyword, std::move(k));
      } else if (peek().type == T::Name && op("=", 1) && !is_keyword(peek().text)) {
        // A name directly followed by = is a keyword argument, which takes a second token of
        // look-ahead to see. A double-star argument also becomes a keyword node, but with empty
        // text.
        auto k = mk(K::keyword);
        k->text = peek().text;
        p_ += 2;
        k->add(F::value, test());
        n->add(F::keyword, std::move(k));
      } else {
        auto arg = named_test();
        if (kw("for")) arg = comprehension(K::generator, std::move(arg));
        n->add(F::arg, std::move(arg));
      }
      if (op(",")) {
        ++p_;
        continue;
      }
      if (!op(")")) throw SyntaxFail{};
    }
    ++p_;
    return n;
  }

  NodeP subscript_list() {
    auto first = subscript();
    if (!op(",")) return first;
    auto tuple = mk(K::tuple);
    tuple->add(F::item, std::move(first));
    while (op(",")) {
      ++p_;
      if (op("]")) break;
      tuple->add(F::item, subscript());
    }
    return with_ctx(std::move(tuple));
  }

  NodeP subscript() {
    NodeP lower;
    if (!op(":")) {
      lower = named_test();
      // Without a colon this is a plain index. Otherwise a slice is built in which a missing bound
      // has no child: a[::2] has only a step.
      if (!op(":")) return lower;
    }
    ++p_;
    auto n = mk(K::slice);
    if (lower) n->add(F::lower, std::move(lower));
    auto bound_ends = [&]() { return op("]") || op(",") || op(":"); };
    if (!bound_ends()) n->add(F::upper, test());
    if (op(":")) {
      ++p_;
      if (!op("]") && !op(",")) n->add(F::step, test());
    }
    return n;
  }

  // Called with the element already read and the next token being for. Each for clause becomes one
  // child with its own target, iterable and filters, in source order.
  NodeP comprehension(K kind, NodeP element, NodeP value = nullptr) {
    auto n = mk(kind);
    n->add(kind == K::dictcomp ? F::key : F::element, std::move(element));
    if (value) n->add(F::value, std::move(value));
    while (kw("for")) {
      ++p_;
      auto c = mk(K::comprehension);
      c->add(F::target, target_list());
      expect_kw("in");
      // or_test() stops before an if, which then starts a filter; test() would read it as the
      // beginning of a conditional expression.
      c->add(F::iter, or_test());
      while (kw("if")) {
        ++p_;
        c->add(F::ifs, or_test());
      }
      n->add(F::generator, std::move(c));
    }
    return n;
  }

  NodeP atom() {
    Guard g(*this);
    // The reference stays valid while p_ moves on, since it points into the token list and not at
    // the current position.
    const Token& t = peek();
    if (t.type == T::Op) {
      if (t.text == "(") {
        ++p_;
        if (op(")")) {
          ++p_;
          return with_ctx(mk(K::tuple));
        }
        if (kw("yield")) {
          auto y = yield();
          expect_op(")");
          return y;
        }
        auto first = op("*") ? starred() : named_test();
        if (kw("for")) {
          auto gen = comprehension(K::generator, std::move(first));
          expect_op(")");
          return gen;
        }
        // Brackets around one expression leave no node, so (x) and x give the same tree and the
        // same hash. A comma makes it a tuple.
        if (!op(",")) {
          expect_op(")");
          return first;
        }
        return with_ctx(items_until(mk(K::tuple), std::move(first), ")"));
      }
      if (t.text == "[") {
        ++p_;
        auto list = mk(K::list);
        if (!op("]")) {
          auto first = op("*") ? starred() : named_test();
          if (kw("for")) {
            auto comp = comprehension(K::listcomp, std::move(first));
            expect_op("]");
            return comp;
          }
          return with_ctx(items_until(std::move(list), std::move(first), "]"));
        }
        expect_op("]");
        return with_ctx(std::move(list));
      }
      if (t.text == "{") {
        ++p_;
        return braces();
      }
      if (t.text == "...") {
        ++p_;
        auto c = mk(K::constant);
        c->literal = Value::other();
        return c;
      }
      throw SyntaxFail{};
    }
    if (t.type == T::Number) {
      auto c = mk(K::constant);
      c->literal = t.literal;
      ++p_;
      return c;
    }
    if (t.type == T::String) return strings();
    if (t.type != T::Name) throw SyntaxFail{};
    // These three must come before the keyword test below, because they are in KEYWORDS and would
    // be refused there.
    if (t.text == "True" || t.text == "False" || t.text == "None") {
      auto c = mk(K::constant);
      c->literal = t.text == "None" ? Value::null() : Value::boolean(t.text == "True");
      ++p_;
      return c;
    }
    if (is_keyword(t.text)) throw SyntaxFail{};
    auto n = mk(K::name);
    n->text = t.text;
    ++p_;
    return with_ctx(std::move(n));
  }

  // `first`, then comma-separated items (a trailing comma allowed) up to and
  // including `close`, as the items of `container`.
  NodeP items_until(NodeP container, NodeP first, const char* close) {
    container->add(F::item, std::move(first));
    while (op(",")) {
      ++p_;
      if (op(close)) break;
      container->add(F::item, op("*") ? starred() : named_test());
    }
    expect_op(close);
    return container;
  }

  NodeP braces() {
    if (op("}")) {
      ++p_;
      // An empty pair of braces is a dictionary, not a set. Dictionaries and sets get no ctx, as
      // store() does not accept them as targets.
      return mk(K::dict);
    }
    auto dict = mk(K::dict);
    NodeP first;
    if (op("**")) {
      ++p_;
      dict->add(F::expand, bitor_expr());
    } else {
      first = op("*") ? starred() : named_test();
      // The token after the first item decides: a colon means a dictionary, anything else a set or
      // a set comprehension.
      if (!op(":")) {
        // A set or a set comprehension.
        if (kw("for")) {
          auto comp = comprehension(K::setcomp, std::move(first));
          expect_op("}");
          return comp;
        }
        return items_until(mk(K::set), std::move(first), "}");
      }
      ++p_;
      auto value = test();
      if (kw("for")) {
        auto comp = comprehension(K::dictcomp, std::move(first), std::move(value));
        expect_op("}");
        return comp;
      }
      // Keys and values are added side by side, so a pair is recognised by order alone.
      dict->add(F::key, std::move(first));
      dict->add(F::value, std::move(value));
    }
    while (op(",")) {
      ++p_;
      if (op("}")) break;
      if (op("**")) {
        ++p_;
        dict->add(F::expand, bitor_expr());
        continue;
      }
      dict->add(F::key, test());
      expect_op(":");
      dict->add(F::value, test());
    }
    expect_op("}");
    return dict;
  }

  // Neighbouring literals become one, so 'a' 'b' is 'ab', but bytes and text must not be mixed.
  // One f-string among them turns the whole run into an fstring node without content, which is
  // refused by kind.
  NodeP strings() {
    Text joined;
    bool any_bytes = false, any_text = false, fmt = false;
    while (peek().type == T::String) {
      const Token& s = peek();
      fmt = fmt || s.fstring;
      if (s.bytes)
        any_bytes = true;
      else
        any_text = true;
      if (!s.bytes) joined += s.literal.str();
      ++p_;
    }
    if (any_bytes && any_text) throw SyntaxFail{};
    if (fmt) return mk(K::fstring);
    auto c = mk(K::constant);
    c->literal = any_bytes ? Value::other() : Value::text(std::move(joined));
    return c;
  }

  std::vector<Token> t_;
  std::size_t p_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------- check

std::size_t count_nodes(const Node& n) {
  std::size_t c = 1;
  for (const auto& [f, kid] : n.kids) c += count_nodes(*kid);
  return c;
}

// The root passed with level 0 counts as 0, so the result is the number of steps down to the
// farthest node.
int deepest(const Node& n, int level) {
  int d = level;
  for (const auto& [f, kid] : n.kids) d = std::max(d, deepest(*kid, level + 1));
  return d;
}

bool is_builtin(const std::string& name) {
  for (const char* b : BUILTINS)
    if (name == b) return true;
  return false;
}

// Accepts 1 to 48 ASCII letters, digits and underscores, starting with a letter, so _x is refused.
// The name solve is kept out, so the function cannot be rebound or read as a variable.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 48 || !ascii_letter(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!ascii_letter(static_cast<unsigned char>(c)) && !digit(static_cast<unsigned char>(c)) && c != '_')
      return false;
  return name != "solve";
}

// A list of what is allowed, so a kind added to K is refused until it is entered here. Operator,
// load and store nodes must be listed as well, since the walk in check_program() visits them like
// any other node.
bool permitted(K k) {
  switch (k) {
    case K::program: case K::function: case K::parameters: case K::parameter: case K::assign: case K::if_:
    case K::for_: case K::return_: case K::expr: case K::pass: case K::break_: case K::continue_: case K::name:
    case K::load: case K::store: case K::constant: case K::list: case K::dict: case K::subscript:
    case K::slice: case K::binop: case K::unaryop: case K::boolop: case K::compare: case K::ifexp:
    case K::call: case K::add: case K::sub: case K::mult: case K::div: case K::floordiv: case K::mod:
    case K::pow: case K::neg: case K::pos: case K::not_: case K::and_: case K::or_: case K::eq:
    case K::noteq: case K::lt: case K::lte: case K::gt: case K::gte: case K::in: case K::notin:
      return true;
    default: return false;
  }
}

constexpr const char* CALL_REFUSED =
    "Call only documented computation builtins, with positional arguments; repair the program and retry "
    "code_evaluate.";

// Tests for an attribute first, so that a method call gets advice on how to rewrite it before the
// general refusal applies.
void check_call(const Node& n) {
  const Node* func = n.first(F::func);
  if (func->kind == K::attribute) {
    if (func->text == "append")
      invalid("Attribute methods are unsupported. Replace items.append(value) with items = items + [value] "
              "using your local variable name; then retry code_evaluate.");
    if (func->text == "extend")
      invalid("Attribute methods are unsupported. Replace items.extend(values) with items = items + values; "
              "then retry code_evaluate.");
    invalid("Attribute methods are unsupported. Use positional builtins such as lower(text), split(text), "
            "sorted(items), or get(object, key); then retry code_evaluate.");
  }
  if (func->kind != K::name || !is_builtin(func->text)) invalid(CALL_REFUSED);
  for (const auto& [f, kid] : n.kids)
    if (f == F::keyword || (f == F::arg && kid->kind == K::starred)) invalid(CALL_REFUSED);
}

// Looks at one node and its direct children; check_program() brings each node here in turn. The
// solve pointer identifies the one function node that is allowed.
void check_node(const Node& n, const Node* solve) {
  if (!permitted(n.kind)) invalid(std::string("Unsupported syntax: ") + kind_name(n.kind));
  switch (n.kind) {
    case K::function:
      if (&n != solve) invalid("Nested functions are not supported");
      return;
    case K::name:
      if (!valid_name(n.text)) invalid("Invalid variable name");
      if (n.first(F::ctx)->kind == K::store && is_builtin(n.text)) invalid("Builtin names cannot be assigned");
      return;
    case K::call: return check_call(n);
    case K::assign: {
      int targets = 0;
      for (const auto& [f, kid] : n.kids) targets += f == F::target;
      // Only a plain name can be assigned, so data[0] = 1 and a = b = 1 both stop here.
      if (targets != 1 || n.first(F::target)->kind != K::name)
        invalid("Assign one local variable; mutation of input is not supported");
      return;
    }
    case K::for_:
      if (n.first(F::target)->kind != K::name || n.first(F::orelse))
        invalid("For loops require one local variable and no else clause");
      return;
    case K::constant: check_value(n.literal); return;
    case K::dict:
      if (n.first(F::expand)) invalid("Dictionary expansion is not supported");
      return;
    default: return;
  }
}

void check_signature(const Node& fn) {
  constexpr const char* SIGNATURE = "Required signature: def solve(data)";
  if (fn.text != "solve" || fn.first(F::decorator) || fn.first(F::returns)) invalid(SIGNATURE);
  const Node* ps = fn.first(F::params);
  // One child of kind arg rules out defaults, starred and keyword-only parameters, which are
  // separate children, and the text test rules out a slash. An annotation would show up as a child
  // of the parameter itself.
  if (!ps->text.empty() || ps->kids.size() != 1 || ps->kids[0].first != F::arg) invalid(SIGNATURE);
  const Node& arg = *ps->kids[0].second;
  if (arg.text != "data" || !arg.kids.empty()) invalid(SIGNATURE);
}

// Writes the tree without positions, spacing or comments, so sources that differ only in those
// hash alike. For return True the output is (return value=(constant value=bool:true)). The type
// prefix keeps the integer 1, the fraction 1.0 and the text '1' apart.
void serialise(std::string& out, const Node& n) {
  out.push_back('(');
  out += kind_name(n.kind);
  if (!n.text.empty()) {
    out += " text=";
    util::append_json_string(out, n.text, util::NonAscii::Keep);
  }
  if (n.kind == K::constant) {
    out += " value=";
    const Value& v = n.literal;
    switch (v.kind) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v.b ? "bool:true" : "bool:false"; break;
      case Kind::Int: out += "int:" + int_text(v.i); break;
      case Kind::Float: out += "float:" + util::float_repr(v.f); break;
      case Kind::Str:
        out += "str:";
        util::append_json_string(out, to_utf8(v.str()), util::NonAscii::Keep);
        break;
      default: out += "other"; break;
    }
  }
  for (const auto& [f, kid] : n.kids) {
    out.push_back(' ');
    out += field_name(f);
    out.push_back('=');
    serialise(out, *kid);
  }
  out.push_back(')');
}

}  // namespace

const char* kind_name(K k) { return KIND_NAMES[static_cast<std::size_t>(k)]; }
const char* field_name(F f) { return FIELD_NAMES[static_cast<std::size_t>(f)]; }

// Returns the first child added under the field, or null when there is none. The pointer is
// borrowed and lives as long as this node.
const Node* Node::first(F f) const {
  for (const auto& [field, kid] : kids)
    if (field == f) return kid.get();
  return nullptr;
}

Program check_program(std::string_view source) {
  Text text;
  const bool readable = from_utf8(source, text);
  bool blank = true;
  // Since blank starts as true, empty text counts as blank too and is refused together with text
  // made only of spaces.
  for (char32_t c : text) blank = blank && is_space(c);
  if (readable && (blank || text.size() > MAX_SOURCE)) invalid("Source must contain 1 to 8000 characters");
  // Text that does not decode has no character count, so its bytes are compared with four per
  // character, the longest UTF-8 form. If it is short enough it goes on to fail as a syntax error
  // below.
  if (!readable && source.size() > 4 * MAX_SOURCE) invalid("Source must contain 1 to 8000 characters");

  Program program;
  try {
    if (!readable) throw SyntaxFail{};
    // The lexer refers to text only until run() returns, and the parser then owns the tokens, so
    // neither temporary is needed after this line.
    program.tree = Parser(Lexer(text).run()).file();
  } catch (const SyntaxFail&) {
    invalid("Invalid computation syntax");
  }
  const Node& root = *program.tree;
  if (count_nodes(root) > MAX_NODES) budget("Syntax node budget exceeded");
  if (root.kids.size() != 1 || root.kids[0].second->kind != K::function)
    invalid("Define exactly one function: def solve(data)");
  const Node* solve = root.kids[0].second.get();
  check_signature(*solve);

  // The walk goes level by level, so a parent is checked before its children and its message wins.
  // For items.append(1) the call node is reached first and gives the rewriting advice, before the
  // attribute node could be refused as unsupported syntax.
  std::deque<const Node*> queue{&root};
  while (!queue.empty()) {
    const Node* n = queue.front();
    queue.pop_front();
    check_node(*n, solve);
    for (const auto& [f, kid] : n->kids) queue.push_back(kid.get());
  }
  // Measured after the walk, so source that is both too deep and uses a refused construct is
  // reported for the construct.
  if (deepest(root, 0) > MAX_DEPTH) budget("Syntax nesting budget exceeded");

  std::string canonical;
  serialise(canonical, root);
  // The hash covers the canonical text and not the source, so it is computed only once the tree
  // has passed the checks above.
  program.source_hash = util::sha256_hex(canonical);
  return program;
}

}  // namespace kavio::calc
