#include "capabilities/commands.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

#include "capabilities/doctor.hpp"
#include "capabilities/snapshot.hpp"
#include "config/config.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::capabilities::commands {

using nlohmann::ordered_json;

int doctor(std::ostream& out, const std::vector<capabilities::doctor::Check>& first) {
  store::Db con = store::open_db();
  const ordered_json cfg = config::load_config();
  auto checks = first;
  for (auto& c : capabilities::doctor::run_doctor(con, cfg, util::SystemClock())) checks.push_back(std::move(c));
  out << capabilities::doctor::format_report(checks) << "\n";
  return capabilities::doctor::summarize(checks);
}

void print_snapshot(const ordered_json& snap, bool json, std::ostream& out) {
  // A cross marks exactly the rows the snapshot counts in problem_count.
  long long crosses = 0;
  for (const auto& row : snap["capabilities"]) {
    const auto& h = row["healthy"];
    const auto p = row.find("is_problem");
    const bool problem = p != row.end() && p->is_boolean() && p->get<bool>();
    crosses += problem ? 1 : 0;
    const char* icon = problem                              ? "\xE2\x9D\x8C"
                       : h.is_boolean() && h.get<bool>() ? "\xE2\x9C\x85"
                                                           : "\xE2\x96\xAB\xEF\xB8\x8F";
    out << icon << " " << row["label"].get<std::string>() << ": " << row["phrase"].get<std::string>() << "\n";
  }
  // With --json the mapping follows the rows directly, as readers expect.
  if (json) {
    out << snap.dump(2, ' ', true) << "\n";
    return;
  }
  if (crosses)
    out << crosses << (crosses == 1 ? " needs" : " need")
        << " attention \xE2\x80\x94 the \xE2\x9D\x8C lines above, the count the window's status strip shows.\n";
  else
    out << "Nothing needs attention.\n";
}

int capabilities(bool json, std::ostream& out) {
  store::Db con = store::open_db();
  const ordered_json cfg = config::load_config();
  print_snapshot(refresh_snapshot(con, cfg, util::SystemClock()), json, out);
  return 0;
}

int trust(const std::string& capability, const std::string& note, std::ostream& out) {
  store::Db con = store::open_db();
  grant_trust(con, capability, util::SystemClock(), note);
  out << "trusted: " << capability << "\n";
  return 0;
}

int revoke(const std::string& capability, std::ostream& out) {
  store::Db con = store::open_db();
  revoke_trust(con, capability);
  out << "trust revoked: " << capability << "\n";
  return 0;
}

}  // namespace kavio::capabilities::commands
