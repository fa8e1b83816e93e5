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

int doctor(std::ostream& out) {
  store::Db con = store::open_db();
  const ordered_json cfg = config::load_config();
  const auto checks = doctor::run_doctor(con, cfg, util::SystemClock());
  out << doctor::format_report(checks) << "\n";
  return doctor::summarize(checks);
}

int capabilities(bool json, std::ostream& out) {
  store::Db con = store::open_db();
  const ordered_json cfg = config::load_config();
  const ordered_json snap = refresh_snapshot(con, cfg, util::SystemClock());
  for (const auto& row : snap["capabilities"]) {
    const auto& h = row["healthy"];
    const char* icon = h.is_boolean() ? (h.get<bool>() ? "\xE2\x9C\x85" : "\xE2\x9D\x8C") : "\xE2\x96\xAB\xEF\xB8\x8F";
    out << icon << " " << row["label"].get<std::string>() << ": " << row["phrase"].get<std::string>() << "\n";
  }
  if (json) out << snap.dump(2, ' ', true) << "\n";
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
