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
// A SurfaceAutomaton (Aho-Corasick over comparison forms) is built once per
// vault read and is immutable afterwards: safe to share between threads.
// A FoldedView is built per text and owned by its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

 private:
  struct Char {
    std::uint32_t nb, ne;   // bytes in norm_
    std::uint32_t kb, ke;   // bytes in key_
    bool word;
    bool open_before, open_after;   // a removed non-word ignorable stands right there
  };
  std::string norm_;
  std::string key_;
  std::vector<Char> chars_;
  std::vector<std::int32_t> starts_at_, ends_at_;   // key offset -> character (-1: none)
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
