/*
 * Decides by its own rules whether a vaulted value can still be read in a text, and generates
 * random texts in which such values are disguised. For the decision, text and value are decoded,
 * put through the same three Unicode readings and compared cell by cell: as written, written
 * together, in other word orders and, for persons, in short forms. The generator draws vault
 * entries, reshapes and disguises them, and mixes them with random characters and near misses.
 * Both halves must stay in step: a disguise that the readings do not undo tests nothing.
 */
#include "privacy/testing/leak_oracle.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace kavio::privacy::testing {

namespace {

using u32 = std::u32string;

// ---- The oracle's own Unicode work -----------------------------------------

// Default_Ignorable_Code_Point, from the Unicode character database.
bool ignorable(char32_t c) {
  // Both ends are inclusive, so a single code point is a pair with itself. U+3164 is a letter by
  // category; the second and third readings drop it through this table before word() could count
  // it as part of a word.
  static const std::pair<char32_t, char32_t> ranges[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

// White_Space, from the Unicode character database.
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// Relies on utf8proc numbering its letter categories in one block and its number categories in
// another. Marks lie between the two and are not word characters. The underscore is punctuation by
// category and needs its own test.
bool word(char32_t c) {
  if (c == U'_') return true;
  const int k = category(c);
  return (k >= UTF8PROC_CATEGORY_LU && k <= UTF8PROC_CATEGORY_LO) || (k >= UTF8PROC_CATEGORY_ND && k <= UTF8PROC_CATEGORY_NO);
}

bool mark(char32_t c) {
  const int k = category(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

// Strict: the first malformed sequence ends the work with false, and `out` then holds just what
// came before it. An empty string is valid and gives an empty result.
bool decode_utf8(const std::string& s, u32& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    out.push_back(static_cast<char32_t>(cp));
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8(const u32& s) {
  std::string out;
  for (char32_t c : s) {
    // Four bytes is the longest UTF-8 sequence.
    utf8proc_uint8_t b[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), b);
    out.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
  }
  return out;
}

u32 mapped(const u32& s, int options) {
  const std::string in = utf8(s);
  utf8proc_uint8_t* out = nullptr;
  // The length is passed in and read back, so an embedded NUL does not cut the text short.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()), static_cast<utf8proc_ssize_t>(in.size()),
                        &out, static_cast<utf8proc_option_t>(options));
  // Without a mapping there is no answer to give, and a guess could hide a leak, so the process
  // stops.
  if (n < 0) std::abort();
  std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // utf8proc allocates the result with malloc and leaves it to the caller to free.
  std::free(out);
  u32 r;
  decode_utf8(text, r);
  return r;
}

// Compatibility mapping makes full-width letters plain and splits ligatures; composing then joins
// a letter with the marks that follow it. Text and value both pass through here, so either
// spelling compares equal.
u32 nfkc(const u32& s) { return mapped(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT); }
u32 nfkd(const u32& s) { return mapped(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT); }

// Folds one character at a time, so that each result can be traced to its source character. The
// returned reference stays valid while the cache grows, because an unordered_map does not move its
// elements. The cache has no lock, so calls belong on one thread.
const u32& fold(char32_t c) {
  static std::unordered_map<char32_t, u32> cache;
  auto it = cache.find(c);
  if (it == cache.end()) it = cache.emplace(c, mapped(u32(1, c), UTF8PROC_CASEFOLD)).first;
  return it->second;
}

// Keeps a character and its fold side by side, because folding changes both length and class: a
// sharp s is one cell with the piece "ss", and U+0345 has a letter as its piece but is no word
// character.
struct Cell {
  u32 piece;   // the folded character
  bool word;   // decided before folding
  char32_t c;  // the character before folding (a blank for a run of white space)
};
using View = std::vector<Cell>;

u32 without(const u32& s, bool (*drop)(char32_t)) {
  u32 out;
  for (char32_t c : s)
    if (!drop(c)) out.push_back(c);
  return out;
}

// Each run of white space reads as one blank.
View folded(const u32& s, bool drop_marks) {
  View v;
  bool in_white = false;
  for (char32_t c : s) {
    if (white(c)) {
      // Only the first blank of a run makes a cell, so "Anna", three spaces and "Berg" compare
      // like the vaulted single space.
      if (!in_white) v.push_back({U" ", false, U' '});
      in_white = true;
      continue;
    }
    in_white = false;
    u32 piece = fold(c);
    // A fold can itself produce a mark. The piece may end up empty; its cell stays and adds
    // nothing to a comparison.
    if (drop_marks) piece = without(piece, mark);
    v.push_back({piece, word(c), c});
  }
  return v;
}

// The three readings: NFKC and fold; the same without default ignorables;
// that again decomposed with its marks dropped. A run of white space reads
// as one blank in each.
std::vector<View> readings(const u32& s) {
  // Hidden characters must go before anything else. Left in, a zero-width space between two blanks
  // would split one run into two, and one between a letter and its mark would keep them from
  // composing.
  const u32 visible = without(s, ignorable);
  // The order is a contract: readable_in compares reading k of the text with reading k of the
  // value and measures the value by reading 0. The last one decomposes so that é becomes e and a
  // mark that can be dropped; ø and ł do not decompose and stay as they are.
  return {folded(nfkc(s), false), folded(nfkc(visible), false), folded(without(nfkd(visible), mark), true)};
}

u32 joined(const View& v) {
  u32 out;
  for (const auto& c : v) out += c.piece;
  return out;
}

// The word characters of a value of two words or more, written together;
// empty for one word.
u32 together(const View& v) {
  u32 out;
  int words = 0;
  bool in_word = false;
  for (const auto& c : v) {
    if (c.word && !in_word) ++words;
    in_word = c.word;
    if (c.word) out += c.piece;
  }
  return words >= 2 ? out : u32();
}

// Tries each cell that has no word character before it and adds pieces for as long as they agree
// with the value. Pieces are taken whole, so a match cannot end in the middle of a sharp s that
// folded to two letters.
bool whole_word_in(const View& text, const u32& value) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && text[i - 1].word) continue;
    u32 acc;
    for (std::size_t j = i; j < text.size(); ++j) {
      acc += text[j].piece;
      if (acc.size() > value.size() || value.compare(0, acc.size(), acc) != 0) break;
      // "jo marsh" in "jo marshes" reaches the full length at h, but e follows, so the attempt
      // fails there.
      if (acc.size() == value.size() && (j + 1 == text.size() || !text[j + 1].word)) return true;
    }
  }
  return false;
}

// ---- Other orders, separators and short forms ------------------------------

bool letter_or_digit(const Cell& x) { return x.word && x.c != U'_'; }
// A joiner between name words: white space, the underscore, any dash,
// other punctuation (the marks of an address or a tag excepted), bracket,
// mathematical or modifier symbol, and the two middle-dot operators.
bool joiner(char32_t c) {
  if (c == U' ' || c == U'_' || white(c) || c == 0x2219 || c == 0x22C5) return true;
  // Must come before the switch: both have the category of other punctuation, which is accepted
  // below.
  if (c == U'@' || c == U'#') return false;
  // Opening and closing quotation marks, such as the curly ones, have categories of their own that
  // are not listed, so they do not join words. The plain apostrophe does.
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}
bool sep(const Cell& x) { return joiner(x.c); }
bool upper(char32_t c) {
  const int k = category(c);
  return k == UTF8PROC_CATEGORY_LU || k == UTF8PROC_CATEGORY_LT;
}

// The words of a value (runs of letters and digits) when only separators
// stand between them, there are two to eight and one holds a letter.
std::vector<u32> name_words(const View& v) {
  std::vector<u32> words;
  bool in = false, any_letter = false;
  for (const auto& x : v) {
    if (letter_or_digit(x)) {
      if (!in) words.emplace_back();
      words.back() += x.piece;
      in = true;
      // The cell is already known to be a letter or a digit, so a category up to LO can only mean
      // a letter.
      any_letter = any_letter || category(x.c) <= UTF8PROC_CATEGORY_LO;
      continue;
    }
    if (!sep(x)) return {};
    in = false;
  }
  // Eight words already have 40320 orders, and any_order_in may try each of them.
  if (words.size() < 2 || words.size() > 8 || !any_letter) return {};
  return words;
}

// The letters-and-digits run at cell i equals w exactly; its end in `end`.
bool word_at(const View& t, std::size_t i, const u32& w, std::size_t& end) {
  // Reads the whole run before comparing, so "anna" is not found at the start of "annabel". On
  // failure `end` is left untouched.
  u32 acc;
  std::size_t j = i;
  while (j < t.size() && letter_or_digit(t[j])) acc += t[j++].piece;
  if (acc != w) return false;
  end = j;
  return true;
}

// A sequence of words from cell i, one or more separators between them, with
// no word character on either side.
bool sequence_at(const View& t, std::size_t i, const std::vector<u32>& words) {
  if (i > 0 && t[i - 1].word) return false;
  std::size_t at = i;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) {
      const std::size_t before = at;
      while (at < t.size() && sep(t[at])) ++at;
      // At least one separator is required. Words written together are compared elsewhere, through
      // together() and the joined orders in readable_in.
      if (at == before) return false;
    }
    std::size_t end = 0;
    if (!word_at(t, at, words[k], end)) return false;
    at = end;
  }
  // The underscore both separates words and counts as a word character. So "berg_anna" matches,
  // but "berg anna_x" fails here and "_berg anna" fails at the first line.
  return at == t.size() || !t[at].word;
}

bool any_order_in(const View& t, std::vector<u32> words) {
  // next_permutation reaches every order only when it starts from the sorted one. Repeated words
  // then give each distinct order once. The list is a copy, so the caller's given name and surname
  // keep their places.
  std::sort(words.begin(), words.end());
  do {
    for (std::size_t i = 0; i < t.size(); ++i)
      if (sequence_at(t, i, words)) return true;
  } while (std::next_permutation(words.begin(), words.end()));
  return false;
}

// Compared with folded text, so entries must be lower case and plain ASCII. Titles with accents
// are listed without them and match in the reading that drops marks. The longest entry has twelve
// letters, which the length limit in short_form_in depends on.
const char* const kTitleWords[] = {
    "mr", "mrs", "ms", "miss", "mx", "dr", "prof", "sir", "dame", "lady", "lord",           // English
    "herr", "frau", "fraulein", "hr", "fr",                                                  // German
    "m", "mme", "mlle", "monsieur", "madame", "mademoiselle",                                // French
    "sr", "sra", "srta", "senor", "senora", "senorita", "don", "dona",                      // Spanish
    "sig", "sigra", "signor", "signore", "signora", "signorina", "dott", "dottssa", "avv", "ing",   // Italian
    "dhr", "mevr", "mw", "mej", "heer", "mevrouw", "juffrouw"};                             // Dutch

bool short_form_in(const View& t, const std::vector<u32>& words) {
  // Expects at least two words in vault order, as name_words returns them. Words between the first
  // and the last play no part.
  const u32& given = words.front();
  const u32& surname = words.back();
  // With a one-letter part the initial would be the whole name, and common words would match.
  if (given.size() < 2 || surname.size() < 2) return false;
  const u32 gi(1, given[0]), si(1, surname[0]);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && t[i - 1].word) continue;
    // A lone initial before the surname needs upper case or a full stop: "A Berg" and "a. Berg"
    // count, while "a Berg" may be an article and a noun.
    std::size_t end = 0;
    // Initial and surname.
    if (word_at(t, i, gi, end) && end < t.size() && (upper(t[i].c) || t[end].c == U'.') &&
        sequence_at(t, i, {gi, surname}))
      return true;
    // Given name, initial, full stop.
    if (word_at(t, i, given, end)) {
      std::size_t at = end;
      while (at < t.size() && sep(t[at])) ++at;
      std::size_t e2 = 0;
      // Here the full stop is required even after an upper-case letter, so "Anna B." counts and
      // "Anna B" does not.
      if (at > end && word_at(t, at, si, e2) && e2 < t.size() && t[e2].c == U'.') return true;
    }
    // Surname, then the given name's initial in upper case or with a full stop.
    if (word_at(t, i, surname, end)) {
      std::size_t at = end;
      while (at < t.size() && sep(t[at])) ++at;
      std::size_t e2 = 0;
      // In this order upper case is enough: "Berg A" counts, "Berg a trail" does not. The boundary
      // test on the next line is still needed because word_at stops at an underscore, as in "Berg
      // A_x".
      if (at > end && word_at(t, at, gi, e2) && (upper(t[at].c) || (e2 < t.size() && t[e2].c == U'.')) &&
          (e2 == t.size() || !t[e2].word))
        return true;
    }
    // A title and the surname: the run here is read once and looked up.
    u32 run;
    // Stops soon after the longest title's twelve letters. One piece may add several characters,
    // so the run can overshoot, and the next line rejects it.
    for (std::size_t j = i; j < t.size() && letter_or_digit(t[j]) && run.size() < 13; ++j) run += t[j].piece;
    if (!run.empty() && run.size() <= 12)
      for (const char* title : kTitleWords) {
        u32 w;
        for (const char* p = title; *p; ++p) w.push_back(static_cast<char32_t>(*p));
        // The full stop in "Dr. Berg" is one of the separators that sequence_at skips, so titles
        // need no dotted forms in the list.
        if (w == run && sequence_at(t, i, {w, surname})) return true;
      }
  }
  return false;
}

// ---- Generator tables ------------------------------------------------------

const char32_t kSpaces[] = {U' ', 0x00A0, 0x2002, 0x2003, 0x2007, 0x2009, 0x200A, 0x202F, 0x205F, 0x3000, 0x1680};
// Every entry must satisfy white(), or a disguised value would stop reading as the name.
const char32_t kRunSpaces[] = {U' ', U'\t', 0x00A0, 0x2002, 0x2009, 0x3000, 0x1680, 0x205F};
// Each entry lies in one of the ranges of ignorable(), so the readings can remove it again.
const char32_t kHidden[] = {0x00AD, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x034F, 0x180E, 0xFE0F,
                            0xFE00, 0x2061, 0x2064, 0x206A, 0x061C, 0x200E, 0x202A, 0xE0041, 0xE0001, 0x1D173,
                            0x2065, 0xFFF0, 0xE0002, 0xE0FFF};   // the last four are unassigned
// U+037A is no mark itself: compatibility mapping turns it into a blank followed by U+0345, which
// in turn folds to a letter.
const char32_t kMarks[] = {0x0300, 0x0301, 0x0302, 0x0308, 0x030C, 0x0327, 0x0331, 0x0345, 0x0323,
                           0x20DD, 0x0903, 0x0E31, 0x1AB0, 0x037A, 0x0488};
// The repeated empty strings make "no decoration" more likely. The last four entries are word
// characters: next to a value they make it part of a longer word, which must not count as a find.
const char* kPunct[] = {"", "", "", " ", "(", ")", "\"", "'", ",", ".", "!", "?", "-", ":", "\u201C", "\u2019",
                        "\u2014", "[", "]", "/", "*", "\u00BF", "\u3001", "_", "x", "\u00E9", "1"};
// Mostly pieces and near misses of vault values. "Kim" and "Park" may land side by side and form a
// real value by chance, so only the oracle can tell what a finished text contains.
const char* kWords[] = {"call", "now", "met", "the", "Jo", "Marshall", "Park", "Kim", "Stra", "code", "ok",
                        "Zoe", "Emil", "Marshes", "1234567", "12345", "Parkside", "jo@example", "Strasse"};
// Inclusive ranges. None touches the surrogates, so random_run yields nothing that UTF-8 cannot
// carry.
const std::pair<char32_t, char32_t> kBlocks[] = {
    {0x0021, 0x007E}, {0x00A0, 0x024F}, {0x0300, 0x036F}, {0x0370, 0x03FF}, {0x0400, 0x04FF},
    {0x0590, 0x06FF}, {0x0900, 0x097F}, {0x0E00, 0x0E7F}, {0x1100, 0x11FF}, {0x1E00, 0x1FFF},
    {0x2000, 0x206F}, {0x2100, 0x218F}, {0x2460, 0x24FF}, {0x3000, 0x30FF}, {0x3130, 0x318F},
    {0x4E00, 0x4E7F}, {0xAC00, 0xACFF}, {0xFB00, 0xFB4F}, {0xFE00, 0xFE6F}, {0xFF00, 0xFFEF},
    {0x1D400, 0x1D7FF}, {0x1F300, 0x1F6FF}, {0xE0000, 0xE007F},
};
const char* kInvalid[] = {"\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF0\x9F\x98", "\x80", "\xF8\x88\x80\x80\x80"};

}  // namespace

// Flags for fuzz_vault by position: text() reads both lists with the same index, so a row added to
// one needs its partner in the other. Set flags mark the entries whose short forms are generated.
const std::vector<bool>& fuzz_persons() {
  static const std::vector<bool> persons = {true,  false, false, true,  true,  false, false, false,
                                            false, false, false, false, false, true,  false};
  return persons;
}

// "Bo" is shorter than the three characters readable_in asks for, so it is never reported. It
// checks that short values are left out on purpose and not by accident.
const std::vector<std::pair<std::string, std::string>>& fuzz_vault() {
  static const std::vector<std::pair<std::string, std::string>> vault = {
      {"Jo Marsh", "[[Contact1]]"},         {"Stra\u00DFe", "[[Street1]]"},   {"Strau\u00DF", "[[Street2]]"},
      {"Kim Park", "[[Friend1]]"},          {"\u00C9mile Zola", "[[Author1]]"}, {"Zo\u00EB", "[[Daughter1]]"},
      {"123456", "[[Pin1]]"},               {"jo@example.com", "[[Contact1]]"}, {"+44 7700 900123", "[[Contact1]]"},
      {"Ana-Lu", "[[Friend2]]"},            {"\u0141\u00F3d\u017A", "[[City1]]"}, {"S\u00F8ren", "[[Friend3]]"},
      {"\u03A3\u03BF\u03C6\u03AF\u03B1", "[[Friend4]]"}, {"\u0410\u043D\u043D\u0430 \u041A\u0438\u043C", "[[Friend5]]"},
      {"Bo", "[[Son1]]"},
  };
  return vault;
}

std::string Generator::decoration() { return kPunct[pick(std::size(kPunct))]; }

// A name of several words in another order, joined by other separators,
// behind `@`/`#`, or in a short form when it is a person's.
std::string Generator::reshaped(const std::string& surface, bool person) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // The index runs one past the end so that the last word is closed like the others.
  for (std::size_t i = 0; i <= surface.size(); ++i)
    if (i == surface.size() || surface[i] == ' ') {
      words.push_back(surface.substr(start, i - start));
      start = i + 1;
    }
  if (words.size() < 2 || chance(0.4)) return surface;
  // Each separator consists of characters that joiner() accepts. One with any other character
  // would give a shape the oracle does not read as the name.
  static const char* kSeps[] = {" ", ", ", ",", ".", "_", "-", "\u00B7", "/", " / ", "_-_", ". ", "  ,\t",
                                "+", "|", ":", ";", "~", "*", "\u2022", "\u2010", " (", "; ", " | ", "\u2219",
                                "^", "=", "\u2026", "!"};
  auto sep_run = [&] { return std::string(kSeps[pick(std::size(kSeps))]); };
  auto first_char = [](const std::string& w) {
    // Steps over UTF-8 continuation bytes, so the initial of "Émile" is the two-byte É and not
    // half of it. The word must not be empty.
    std::size_t n = 1;
    while (n < w.size() && (static_cast<unsigned char>(w[n]) & 0xC0) == 0x80) ++n;
    return w.substr(0, n);
  };
  std::string out = chance(0.2) ? std::string(chance(0.5) ? "@" : "#") : std::string();
  static const char* kTitles[] = {"Mrs ", "Dr. ", "mr ", "MS. ", "Prof ", "Frau ", "Herr ", "Mme ", "M. ",
                                  "Sra. ", "Signora ", "Mevrouw ", "dhr. ", "Sig. "};
  // Values that are not a person's get only the first three shapes, a changed order or other
  // separators. Cases 7 and 8 both fall to the title, which makes it twice as likely as each other
  // short form.
  switch (person ? pick(9) : pick(3)) {
    case 0: std::reverse(words.begin(), words.end()); [[fallthrough]];
    case 1:
    case 2:
      for (std::size_t k = 0; k < words.size(); ++k) out += (k ? sep_run() : std::string()) + words[k];
      return out;
    case 3: return out + first_char(words.front()) + (chance(0.5) ? ". " : " ") + words.back();
    // Has the full stop in every draw, because short_form_in does not read a trailing initial
    // without it.
    case 4: return out + words.front() + " " + first_char(words.back()) + ".";
    case 5: return out + words.back() + (chance(0.5) ? ", " : " ") + first_char(words.front()) + (chance(0.5) ? "." : "");
    case 6: return out + words.front() + " (" + words.back() + ")";
    default: return out + kTitles[pick(std::size(kTitles))] + words.back();
  }
}

// The value's letters spelled out one by one, spaced by one joiner, its
// words apart by a blank; letters only change case. A value with anything
// but letters and blanks comes back as it is.
std::string Generator::spelled(const std::string& surface) {
  u32 in;
  decode_utf8(surface, in);
  // None is white space or an underscore, since spelled_together would not join letters across
  // those.
  static const char32_t kJoiners[] = {U'-', U'.', U'*', 0x00B7, U'|', U'+', 0x2010, U'/'};
  const char32_t j = kJoiners[pick(std::size(kJoiners))];
  u32 out;
  // Reset at each blank, so no joiner stands before a word: "Jo Marsh" with a hyphen becomes "J-o
  // M-a-r-s-h".
  bool first = true;
  for (char32_t c : in) {
    if (c == U' ') {
      out.push_back(U' ');
      first = true;
      continue;
    }
    const int k = category(c);
    // One digit or sign is enough to return the value unspelled, as with "123456" or "Ana-Lu".
    if (k < UTF8PROC_CATEGORY_LU || k > UTF8PROC_CATEGORY_LO) return surface;
    if (!first) out.push_back(j);
    first = false;
    out.push_back(chance(0.3) ? static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))) : c);
  }
  return utf8(out);
}

std::string Generator::disguised(const std::string& surface) {
  u32 in;
  decode_utf8(surface, in);
  // Drawn once for the whole value, as is the casing below; only casing 3 draws again for each
  // character.
  const bool wide = chance(0.15);
  const int casing = static_cast<int>(pick(4));   // keep, upper, lower, random per character
  u32 out;
  auto hide = [&] { out.push_back(kHidden[pick(std::size(kHidden))]); };
  if (chance(0.15)) hide();
  for (char32_t c : in) {
    int mode = casing == 3 ? static_cast<int>(pick(3)) : casing;
    // Handled apart because utf8proc_toupper maps one character to one and cannot produce "SS".
    // All four spellings fold to "ss".
    if (c == 0x00DF || c == 0x1E9E) {
      switch (pick(4)) {
        case 0: out.push_back(0x00DF); break;
        case 1: out.push_back(0x1E9E); break;
        case 2: out += U"SS"; break;
        default: out += U"ss";
      }
    } else if (c == U' ') {
      switch (pick(8)) {
        case 0: break;   // the words written together
        case 1:          // joined through hidden characters only
          hide();
          if (chance(0.3)) hide();
          break;
        case 2:   // a run of mixed white space, hidden characters maybe inside
          // Two to four blanks. A mark between them is dropped in the third reading, where the run
          // closes up to one blank again.
          for (std::uint32_t n = 2 + pick(3), k = 0; k < n; ++k) {
            out.push_back(kRunSpaces[pick(std::size(kRunSpaces))]);
            if (chance(0.2)) hide();
            if (chance(0.1)) out.push_back(kMarks[pick(std::size(kMarks))]);
          }
          break;
        default: out.push_back(kSpaces[pick(std::size(kSpaces))]);
      }
    } else {
      char32_t x = c;
      if (mode == 1) x = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
      if (mode == 2) x = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
      // Full-width forms lie at a fixed distance from ASCII: A, 0x41, becomes U+FF21.
      if (wide && x >= 0x21 && x <= 0x7E) x += 0xFEE0;
      out.push_back(x);
    }
    if (chance(0.07)) hide();
    if (chance(0.05)) out.push_back(kMarks[pick(std::size(kMarks))]);
  }
  if (chance(0.15)) hide();
  if (chance(0.15)) out.push_back(kMarks[pick(std::size(kMarks))]);
  if (chance(0.03)) out.push_back(0x3164);   // a hidden letter
  // The decoration may be a word character, so a disguised value is not always still readable.
  return decoration() + utf8(out) + decoration();
}

std::string Generator::random_run() {
  u32 out;
  const std::uint32_t n = 1 + pick(6);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& [lo, hi] = kBlocks[pick(std::size(kBlocks))];
    // The added 1 lets the upper end of the range come up too.
    char32_t c = lo + pick(hi - lo + 1);
    out.push_back(c);
  }
  return utf8(out);
}

std::string Generator::text() {
  const auto& vault = fuzz_vault();
  std::string t;
  const std::uint32_t segments = 1 + pick(10);
  for (std::uint32_t i = 0; i < segments; ++i) {
    if (i > 0) {
      // Case 0 sets two segments directly together, which can turn a value into part of a longer
      // word.
      switch (pick(6)) {
        case 0: break;
        case 1: t += utf8(u32(1, kSpaces[pick(std::size(kSpaces))])); break;
        case 2: t += utf8(u32(1, kHidden[pick(std::size(kHidden))])); break;
        case 3: t += ", "; break;
        default: t += " ";
      }
    }
    // Nine draws in twenty give a vault value, six a random run and five a plain word.
    const std::uint32_t kind = pick(20);
    if (kind < 9) {
      const std::uint32_t e = pick(static_cast<std::uint32_t>(vault.size()));
      if (chance(0.1)) t += decoration() + spelled(vault[e].first) + decoration();
      else t += disguised(reshaped(vault[e].first, fuzz_persons()[e]));
    }
    else if (kind < 15) t += random_run();
    else t += kWords[pick(std::size(kWords))];
  }
  if (chance(0.05)) {
    const std::uint32_t bad = 1 + pick(3);
    // The position counts bytes, so the insertion may also split a character. The added 1 allows
    // the very end.
    for (std::uint32_t i = 0; i < bad; ++i) t.insert(pick(static_cast<std::uint32_t>(t.size() + 1)), kInvalid[pick(std::size(kInvalid))]);
  }
  return t;
}

namespace {

// Runs of two or more lone letters, each pair spaced by one repeated
// joiner other than white space, written together.
u32 spelled_together(const u32& t) {
  auto letter = [&](std::size_t k) {
    const int c = category(t[k]);
    return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
  };
  auto lone = [&](std::size_t k) {
    // Checks the index first, so callers may ask about a position past the end.
    return k < t.size() && letter(k) && (k == 0 || !word(t[k - 1])) && (k + 1 == t.size() || !word(t[k + 1]));
  };
  u32 out;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (lone(k) && k + 2 < t.size() && !white(t[k + 1]) && joiner(t[k + 1]) && t[k + 1] != U'_') {
      std::size_t last = k, n = 1;
      // Continues only with the same joiner, so "a-n.n" joins just the first two letters.
      while (last + 2 < t.size() && t[last + 1] == t[k + 1] && lone(last + 2)) {
        last += 2;
        ++n;
      }
      if (n >= 2) {
        // Steps over the joiners: "J-o M-a-r-s-h" becomes "Jo Marsh". Setting k to the last letter
        // lets the loop go on right behind the run.
        for (std::size_t m = k; m <= last; m += 2) out.push_back(t[m]);
        k = last;
        continue;
      }
    }
    out.push_back(t[k]);
  }
  return out;
}

// Declared ahead because readable_value calls it before its definition. Both unnamed namespaces in
// this source are one and the same.
std::optional<std::string> readable_in(const u32& t, const std::vector<std::string>& values,
                                       const std::vector<std::string>& persons);

}  // namespace

std::optional<std::string> readable_value(const std::string& text, const std::vector<std::string>& values,
                                          const std::vector<std::string>& persons) {
  u32 t;
  // Text that does not decode counts as a find, so broken output cannot pass as containing
  // nothing.
  if (!decode_utf8(text, t)) return std::string("<invalid UTF-8>");
  if (auto v = readable_in(t, values, persons)) return v;
  const u32 together_letters = spelled_together(t);
  // The second look is taken only when joining spelled letters changed something; otherwise it
  // would repeat the first.
  if (together_letters != t) return readable_in(together_letters, values, persons);
  return std::nullopt;
}

namespace {

std::optional<std::string> readable_in(const u32& t, const std::vector<std::string>& values,
                                       const std::vector<std::string>& persons) {
  const std::vector<View> seen = readings(t);
  for (const std::string& value : values) {
    u32 v;
    if (!decode_utf8(value, v)) continue;
    const std::vector<View> forms = readings(v);
    // Measured after folding, in characters and not bytes. Shorter values would match ordinary
    // text too often.
    if (joined(forms[0]).size() < 3) continue;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      const u32 form = joined(forms[k]);
      if (!form.empty() && whole_word_in(seen[k], form)) return value;
      const u32 close = together(forms[k]);
      if (close.size() >= 3 && whole_word_in(seen[k], close)) return value;
      const std::vector<u32> words = name_words(forms[k]);
      if (words.empty()) continue;
      // Joined orders catch "parkkim" for "Kim Park". Three words have six orders; longer names
      // are tried in other orders only with separators between the words.
      if (words.size() <= 3) {
        std::vector<u32> order = words;
        std::sort(order.begin(), order.end());
        do {
          u32 j;
          for (const auto& w : order) j += w;
          if (whole_word_in(seen[k], j)) return value;
        } while (std::next_permutation(order.begin(), order.end()));
      }
      if (any_order_in(seen[k], words)) return value;
      // Persons are found by comparing strings, so an entry must be spelled exactly as in `values`
      // to have its short forms tested.
      if (std::find(persons.begin(), persons.end(), value) != persons.end() && short_form_in(seen[k], words))
        return value;
    }
  }
  return std::nullopt;
}

}  // namespace

}  // namespace kavio::privacy::testing
