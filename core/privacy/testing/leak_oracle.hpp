// Test support: a generator of hostile texts around a small vault, and an
// oracle that decides on its own whether a vault value is still readable in
// a text. The oracle shares no code with the privacy layer: it has its own
// folding (built from utf8proc's primitives), its own table of
// default-ignorable characters and its own brute-force whole-word search,
// so a fault in the layer's matching cannot hide itself here.
// Not for production code. Not thread-safe (one Generator per thread).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kavio::privacy::testing {

// The vault of the randomised runs: (surface, alias) in read order.
const std::vector<std::pair<std::string, std::string>>& fuzz_vault();
// Per fuzz_vault() entry: whether it is a person's name.
const std::vector<bool>& fuzz_persons();

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}
  // One text: vault surfaces in random disguise among random Unicode; one in
  // twenty carries invalid UTF-8.
  std::string text();

 private:
  std::string disguised(const std::string& surface);
  std::string reshaped(const std::string& surface, bool person);
  std::string spelled(const std::string& surface);
  std::string random_run();
  std::string decoration();
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::mt19937_64 rng_;
};

// The first vault value (at least 3 characters once folded) that occurs as a
// whole word in text under NFKC and case folding, with default ignorables
// removed, or with combining marks removed; a run of white space reads as
// one blank, and a value of several words also counts with its words
// written together (at least 3 characters), in any order, and with its
// words separated by runs of joiners (white space, the underscore, dashes,
// other punctuation but `@` and `#`, brackets, mathematical and modifier
// symbols); letters spelled out one by one with a repeated joiner read
// together. A name listed in `persons` also counts in its short forms:
// initial and surname (the initial in upper case or followed by a full
// stop), surname and initial (the same), given name and initial with a full
// stop, a courtesy title and the surname. None when no value does. Text that
// is not valid UTF-8 is reported as "<invalid UTF-8>".
std::optional<std::string> readable_value(const std::string& text, const std::vector<std::string>& values,
                                          const std::vector<std::string>& persons = {});

}  // namespace kavio::privacy::testing
