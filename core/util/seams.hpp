// The list of seams: every callable a room leaves for the composition root
// to fill is declared where the room keeps it, with the test of whether it
// is filled, by one line at namespace scope beside its slot:
//
//   KAVIO_SEAM("chat.general_tools.calendar", services().calendar);
//
// The expression is read as a boolean (an empty callable is false). The
// composition root walks the list after it has wired the program and names
// every seam still empty; a room's own default is no fill, so it is seen.
// Declarations register at static initialisation; the list is read after.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavio::util::seams {

struct Seam {
  std::string name;   // "<room>.<slot>[.<member>]"
  bool (*filled)();
};

namespace detail {
// A declaration as start-up records it: the name stays where the program
// keeps its literal, so the 200-odd declarations of every start allocate
// nothing of their own and leave nothing to destroy at exit.
struct Declared {
  std::string_view name;
  bool (*filled)();
};
inline std::mutex& mu() {
  static std::mutex m;
  return m;
}
inline std::vector<Declared>& list() {
  static std::vector<Declared> l = [] {
    std::vector<Declared> v;
    v.reserve(512);
    return v;
  }();
  return l;
}
}  // namespace detail

// Adds a seam to the list; a name declared twice keeps its first test.
// Every start declares them all, so a declaration only appends; the
// duplicates are dropped where the list is read. The name is a string
// literal (KAVIO_SEAM's is): the list keeps a view of it, not a copy.
inline bool declare(std::string_view name, bool (*filled)()) {
  std::lock_guard lock(detail::mu());
  detail::list().push_back({name, filled});
  return true;
}

// Every declared seam, in name order, each name once with its first test.
inline std::vector<Seam> declared() {
  std::vector<Seam> out;
  {
    std::lock_guard lock(detail::mu());
    out.reserve(detail::list().size());
    for (const auto& d : detail::list()) out.push_back({std::string(d.name), d.filled});
  }
  // Stable: of equal names the first declared stays in front, and is kept.
  std::stable_sort(out.begin(), out.end(), [](const Seam& a, const Seam& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(), [](const Seam& a, const Seam& b) { return a.name == b.name; }),
            out.end());
  return out;
}

}  // namespace kavio::util::seams

#define KAVIO_SEAM_JOIN2(a, b) a##b
#define KAVIO_SEAM_JOIN(a, b) KAVIO_SEAM_JOIN2(a, b)
#define KAVIO_SEAM(name, ...)                                                                  \
  [[maybe_unused]] static const bool KAVIO_SEAM_JOIN(kavio_seam_declared_, __COUNTER__) =    \
      ::kavio::util::seams::declare(name, [] { return static_cast<bool>(__VA_ARGS__); })
