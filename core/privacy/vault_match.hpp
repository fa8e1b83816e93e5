// The matching core shared by scrub and the leak check.
//
// Text is compared with vault strings in its comparison form: the
// normalised text (_norm) with every default-ignorable character removed,
// each remaining character decomposed (NFKD), its combining marks dropped
// and the rest fully case-folded; a run of white space of any kind (hidden
// characters inside it included) compares as one blank. Word boundaries are decided on the
// normalised characters before any folding, and a boundary also counts when
// a removed non-word ignorable stands there, so neither folding nor a hidden
// character can turn a boundary into a letter or a letter into a boundary.
//
// A value of two or more words also matches with its words in any order,
// separated by any run of joiners (white space, the underscore, dashes,
// other punctuation, brackets, mathematical and modifier symbols, middle
// dots and bullets) or by nothing, with `@` or `#` marks before it taken into
// the span; a person's name also in its short forms ("A. Berg", "A Berg",
// "Anna B.", "Berg, A.", "Berg A", and a courtesy title of the owner's
// languages before the surname: "Mrs Berg", "Frau Berg"), never by the
// surname alone. Letters spelled out one by one ("A-n-n-a") are read
// together (despelled). NameMatcher does this over the text's word tokens in
// one pass: a word table and a table keyed by the multiset of word ids, so
// the work grows with the text, not with the number of entries.
//
// A SurfaceAutomaton (Aho-Corasick over comparison forms) and a NameMatcher
// are built once per vault read and are immutable afterwards: safe to share
// between threads. A FoldedView is built per text and owned by its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavio::privacy {

// The comparison form of a vault string or a text, without boundary data.
// The string is normalised, default ignorables are removed and the ends
// trimmed first; every run of white space becomes one blank.
std::string match_form(std::string_view text);
// The normalised string with default ignorables removed and the ends
// trimmed: the surface as the matcher sees it.
std::string visible_form(std::string_view text);
// match_form of a string that is already a visible_form.
std::string form_of_visible(std::string_view visible);
// The words of a comparison form: its runs of word characters.
std::vector<std::string> form_words(std::string_view form);
// The words of a comparison form written together ("anna berg" gives
// "annaberg"): a value of several words is also matched in that shape, as a
// hidden character or nothing at all may stand between its words. Empty
// for a form of fewer than two words.
std::string joined_form(std::string_view form);

// Every shape of one value that the matchers enter, computed in one go.
struct ValueForms {
  std::string form;                  // comparison form
  std::vector<std::string> joined;   // written without separators: the written order, and for a value of
                                     // the order rule with up to three words every other order too
  // The words of the order rule, in comparison form: filled when two to
  // eight runs of letters and digits stand separated only by white space or
  // `,` `.` `_` `-` `·` `/` and one holds a letter; empty otherwise
  // (addresses, numbers, single words).
  std::vector<std::string> words;
};
ValueForms value_forms(std::string_view visible);

// The text with every run of two or more single letters spaced by one
// repeated joiner other than white space ("A-n-n-a", "J-o") written
// together; empty when the text has no such run. Scrub keeps this reading
// only when the vault matches in it, so "e.g." goes out as written.
std::string despelled(std::string_view text);

// Test-only: the comparison form without collapsed white space and joined
// words, as the benchmark's floor. Not for production code; set it before
// any matcher is built.
void set_legacy_comparison_for_testing(bool on);
bool legacy_comparison();

class FoldedView {
 public:
  explicit FoldedView(std::string_view text);

  // The normalised text: the basis of scrub's output.
  const std::string& normalised() const { return norm_; }
  // The comparison form of the whole text.
  const std::string& key() const { return key_; }

  // Whether a comparison-form match [kb, ke) lies on character edges with
  // no word character joined to it on either side; on success the byte
  // range of the matched characters in normalised() (hidden characters
  // inside included).
  bool whole_word(std::size_t kb, std::size_t ke, std::size_t* nb = nullptr, std::size_t* ne = nullptr) const;
  // The start of a match at key offset kb moved over a run of `@`/`#` marks
  // standing right before it (not after a word character): key and
  // normalised offsets, updated in place.
  void take_prefix_marks(std::size_t& kb, std::size_t& nb) const;

  // A run of letters and digits (the underscore, marks and removed non-word
  // ignorables end one; a token after a mark or ignorable is glued to the
  // one before).
  struct Token {
    std::uint32_t first, last;   // characters, inclusive
    bool joins_previous;         // only separators (or nothing) since the previous token
    bool glued;                  // only marks or a removed ignorable since the previous token
  };
  const std::vector<Token>& tokens() const { return tokens_; }
  std::string_view token_key(const Token& t) const { return token_key(t, t); }
  // The comparison form of tokens a to z (glued ones: nothing stands between).
  std::string_view token_key(const Token& a, const Token& z) const {
    return std::string_view(key_).substr(chars_[a.first].kb, chars_[z.last].ke - chars_[a.first].kb);
  }
  // No word character joined to the token on that side.
  bool open_left(const Token& t) const;
  bool open_right(const Token& t) const;
  // A full stop right after the token: its character index, or -1.
  std::int32_t dot_after(const Token& t) const;
  // The token's first character is written in upper case.
  bool upper_initial(const Token& t) const;
  // Two one-character tokens stand one character apart somewhere: the text
  // may hold letters spelled out (despelled() is worth a look).
  bool spelled_hint() const;

 private:
  friend class NameMatcher;
  struct Char {
    std::uint32_t nb, ne;   // bytes in norm_
    std::uint32_t kb, ke;   // bytes in key_
    bool word;
    bool open_before, open_after;   // a removed non-word ignorable stands right there
    std::uint8_t cls;               // CharClass bits
  };
  std::string norm_;
  std::string key_;
  std::vector<Char> chars_;
  std::vector<Token> tokens_;
  std::vector<std::int32_t> starts_at_, ends_at_;   // key offset -> character (-1: none)
};

// The order rule and a person's short forms over one reading of the vault.
class NameMatcher {
 public:
  struct Find {
    std::size_t kb, ke;   // key offsets, prefix marks included
    std::size_t nb, ne;   // normalised bytes
    std::uint32_t payload;
  };
  // A value (its visible_form) with the caller's payload; a later value with
  // the same words replaces an earlier one. A person's name also enters its
  // short forms: given name first, surname last.
  void add(const std::vector<std::string>& words, std::uint32_t payload, bool person);
  bool empty() const { return sets_.empty() && pairs_.empty(); }
  // Every find in the text, in token order.
  void scan(const FoldedView& view, std::vector<Find>& out) const;

 private:
  enum Short : std::uint8_t { INITIAL_FIRST, INITIAL_LAST, TITLE, SURNAME_INITIAL, SHORT_KINDS };
  std::uint32_t word_id(const std::string& word);
  void add_pair(std::uint32_t a, std::uint32_t b, Short kind, std::uint32_t payload);
  // The word table: open addressing over a cheap hash, as every token of
  // the text is looked up in it.
  std::int64_t find_word(std::string_view word) const;
  void rehash_words();
  std::vector<std::string> words_;     // id -> word
  std::vector<std::int32_t> slots_;    // power of two; -1 empty, else id
  std::unordered_map<std::string, std::uint32_t> sets_;   // sorted ids, 4 bytes each -> payload
  struct PairEntry {
    std::int64_t payload[SHORT_KINDS] = {-1, -1, -1, -1};
  };
  std::unordered_map<std::uint64_t, PairEntry> pairs_;   // (first id, second id)
  std::size_t max_words_ = 0;
  std::size_t shortest_ = SIZE_MAX, longest_ = 0;   // word lengths in bytes
};

class SurfaceAutomaton {
 public:
  // Adds one comparison form (non-empty); returns its pattern index. Equal
  // forms share one index.
  std::uint32_t add(std::string_view form);
  void reserve(std::size_t total_bytes) { nodes_.reserve(total_bytes + 1); }
  void build();
  std::size_t size() const { return lengths_.size(); }
  std::size_t length(std::uint32_t pattern) const { return lengths_[pattern]; }

  // Calls fn(pattern, end) for every occurrence in key, `end` exclusive.
  template <class F>
  void scan(std::string_view key, F&& fn) const {
    if (lengths_.empty()) return;
    std::int32_t s = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
      s = step(s, static_cast<unsigned char>(key[i]));
      for (std::int32_t t = nodes_[s].pattern >= 0 ? s : nodes_[s].dict; t > 0; t = nodes_[t].dict)
        fn(static_cast<std::uint32_t>(nodes_[t].pattern), i + 1);
    }
  }

 private:
  // Children as a sibling list in flat arrays: a vault's trie is wide only
  // at the root, which has its own table, so lists stay short.
  struct Node {
    std::int32_t first_child = 0;
    std::int32_t next_sibling = 0;
    std::int32_t fail = 0;
    std::int32_t dict = 0;      // next node on the fail chain that ends a pattern (0: none)
    std::int32_t pattern = -1;
    unsigned char byte = 0;
  };
  std::int32_t child(std::int32_t node, unsigned char b) const {
    if (node == 0) return root_[b];
    for (std::int32_t c = nodes_[node].first_child; c; c = nodes_[c].next_sibling)
      if (nodes_[c].byte == b) return c;
    return 0;
  }
  std::int32_t step(std::int32_t s, unsigned char b) const {
    while (true) {
      const std::int32_t c = child(s, b);
      if (c > 0 || s == 0) return c;
      s = nodes_[s].fail;
    }
  }
  std::vector<Node> nodes_{1};
  std::int32_t root_[256] = {};
  std::vector<std::size_t> lengths_;   // per pattern, bytes
};

}  // namespace kavio::privacy
