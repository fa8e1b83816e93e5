/*
 * Puts the memory ledger's write, read and retire calls behind command functions that turn each
 * outcome into printed lines and an exit status of 0 or 1. Typed time bounds are checked here
 * before the ledger is called; a ValueError the ledger throws, such as for a blank key or an
 * unknown retirement status, is not caught and reaches the caller.
 */
#include "memory/commands.hpp"

#include <cstdio>
#include <ostream>

#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/text.hpp"

namespace kavio::memory {

namespace {

// A bound the row could ever be current under: an ISO instant with a zone.
bool aware_instant(const std::string& text) { return util::parse_iso_instant(text, false).has_value(); }

}  // namespace

int remember_cmd(store::Db& con, const util::Clock& clock, const RememberArgs& args, std::ostream& out,
                 std::ostream& err) {
  for (const auto& [flag, bound] : {std::pair{"--valid-from", &args.valid_from}, {"--valid-until", &args.valid_until}}) {
    if (*bound && !aware_instant(**bound)) {
      err << "quendo: invalid " << flag << " '" << **bound << "' (expected a UTC ISO timestamp)\n";
      return 1;
    }
  }
  const std::int64_t id = remember(con, clock, args);
  out << "memory #" << id << " recorded\n";
  return 0;
}

int list_cmd(store::Db& con, const util::Clock& clock, int limit, std::ostream& out) {
  // A limit of zero or less also yields no rows, so it prints the same line as an empty ledger.
  const auto rows = active_memories(con, &clock, limit);
  if (rows.empty()) {
    out << "no active memory.\n";
    return 0;
  }
  privacy::display_batch([&] {
    for (const auto& r : rows) {
      out << "#" << r.id << " [" << r.kind << "] " << privacy::rehydrate(con, r.key) << ": "
          << privacy::rehydrate(con, r.value) << window_text(r) << " ["
          << (r.confirmed() ? std::string("confirmed") : "conf=" + util::two_decimals(r.confidence_value())) << "]\n";
    }
    return 0;
  });
  return 0;
}

int retire_cmd(store::Db& con, const util::Clock& clock, std::int64_t memory_id, const std::string& status,
               std::ostream& out) {
  // False means the id is unknown or its row is no longer active, so retiring the same memory
  // twice gives 1 the second time.
  if (!retire(con, clock, memory_id, status)) {
    out << "no active memory #" << memory_id << "\n";
    return 1;
  }
  out << "memory #" << memory_id << ": " << status << "\n";
  return 0;
}

}  // namespace kavio::memory
