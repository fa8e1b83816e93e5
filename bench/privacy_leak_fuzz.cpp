// The long randomised leak run, by hand (not part of `make bench`):
//   build/bench/by-hand/privacy_leak_fuzz [texts=1000000] [seed]
// Exits 1 and prints the seed, the text and what would be sent at the first
// vault value that the independent oracle can still read after scrub and
// the leak check let a text through.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "privacy/scrub.hpp"
#include "privacy/testing/leak_oracle.hpp"

namespace {

std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  namespace privacy = kavio::privacy;
  const unsigned long long texts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000ULL;
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  const auto& vault = privacy::testing::fuzz_vault();
  const auto& person = privacy::testing::fuzz_persons();
  std::vector<std::string> values, persons;
  for (std::size_t i = 0; i < vault.size(); ++i) {
    values.push_back(vault[i].first);
    if (person[i]) persons.push_back(vault[i].first);
  }
  const privacy::Scrubber scrub(vault, person);
  const privacy::LeakChecker leak_check(values, person);
  privacy::testing::Generator gen(seed);
  unsigned long long refused = 0;
  for (unsigned long long i = 0; i < texts; ++i) {
    const std::string text = gen.text();
    const std::string out = scrub(text);
    try {
      leak_check(out);
    } catch (const privacy::LeakError&) {
      ++refused;
      continue;
    }
    if (auto value = privacy::testing::readable_value(out, values, persons)) {
      std::printf("seed %llu, text %llu: %s readable\ntext: %s\nsent: %s\n", seed, i, escaped(*value).c_str(),
                  escaped(text).c_str(), escaped(out).c_str());
      return 1;
    }
  }
  std::printf("seed %llu: %llu texts, %llu refused, no counterexample\n", seed, texts, refused);
  return 0;
}
