// kavio-fixture: test data tool.
//   kavio-fixture busy-owner --db F --seed N [--scale S]
// A rejected command line exits 2.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "testing/peers/busy_owner.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kavio-fixture busy-owner --db FILE --seed N [--scale S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "busy-owner") return usage();
  std::string db, seed_text, scale_text = "1";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value, so a last word without one is refused before argv[++i] can run
    // past the end.
    if (i + 1 >= argc) return usage();
    if (a == "--db") db = argv[++i];
    else if (a == "--seed") seed_text = argv[++i];
    else if (a == "--scale") scale_text = argv[++i];
    else return usage();
  }
  // Nineteen digits reach at most 9999999999999999999, which still fits 64 bits, so the stoull
  // below cannot overflow.
  if (db.empty() || seed_text.empty() || seed_text.find_first_not_of("0123456789") != std::string::npos ||
      seed_text.size() > 19)
    return usage();
  char* end = nullptr;
  const double scale = std::strtod(scale_text.c_str(), &end);
  // Refuses text with no number, trailing characters such as "2x", and anything outside 0 < scale
  // <= 100. Writing !(scale > 0) also catches NaN.
  if (end == scale_text.c_str() || *end != '\0' || !(scale > 0) || scale > 100) return usage();
  try {
    kavio::testing::peers::write_busy_owner(db, std::stoull(seed_text), scale);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavio-fixture: %s\n", e.what());
    // Exit 1 is a failed write, kept apart from 2 for a rejected command line.
    return 1;
  }
  return 0;
}
