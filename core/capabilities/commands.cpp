/*
 * Puts the owner's health, capability and trust commands between the store and an output stream.
 * The two reporting commands refresh the snapshot first and then load the checks over the same
 * connection, because the report joins the two. The trust commands make one change and print a
 * confirmation once the call has returned.
 */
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

// The doctor's rows are collected with the snapshot, so its count is the
// one the strip, Set up and `capabilities` show: its checks, then each
// capability row at fault.
int doctor(std::ostream& out, const std::vector<capabilities::doctor::Check>& first) {
  store::Db con = store::open_db();
  const ordered_json cfg = config::load_config();
  const util::SystemClock clock;
  Probes probes;
  // Holds the connection, configuration, clock and `first` by reference, so it may only run while
  // this function does. Copying `first` before appending keeps the caller's rows at the top.
  probes.checks = [&] {
    auto checks = first;
    for (auto& c : capabilities::doctor::run_doctor(con, cfg, clock)) checks.push_back(std::move(c));
    return capabilities::doctor::as_json(checks)["checks"];
  };
  const ordered_json snap = refresh_snapshot(con, cfg, clock, probes);
  std::vector<capabilities::doctor::Check> rows;
  for (const auto& c : checks_with_rows(snap, load_checks(con))) {
    const auto& ok = c["ok"];
    // A null `ok` stays unknown instead of turning into a failure.
    rows.push_back({c["name"].get<std::string>(), ok.is_boolean() ? Tri(ok.get<bool>()) : Tri(std::nullopt),
                    c["detail"].get<std::string>()});
  }
  out << capabilities::doctor::format_report(rows) << "\n";
  return capabilities::doctor::summarize(rows);
}

void print_snapshot(const ordered_json& snap, bool json, std::ostream& out, const ordered_json& checks) {
  // A cross marks exactly what the snapshot counts in attention_count.
  long long crosses = 0;
  for (const auto& row : snap["capabilities"]) {
    const auto& h = row["healthy"];
    const auto p = row.find("is_problem");
    // A missing or non-boolean `is_problem` counts as no problem.
    const bool problem = p != row.end() && p->is_boolean() && p->get<bool>();
    crosses += problem ? 1 : 0;
    // A problem outranks health: a row with both flags true gets the cross. False or unknown
    // health without a problem gets the neutral square.
    const char* icon = problem                              ? "\xE2\x9D\x8C"
                       : h.is_boolean() && h.get<bool>() ? "\xE2\x9C\x85"
                                                           : "\xE2\x96\xAB\xEF\xB8\x8F";
    out << icon << " " << row["label"].get<std::string>() << ": " << row["phrase"].get<std::string>() << "\n";
  }
  // With --json the mapping follows the rows directly, as readers expect;
  // its `attention` names the failing checks.
  if (!json && checks.is_array())
    for (const auto& c : checks) {
      // Only a literal false earns a cross; a null or missing `ok` is skipped.
      if (c.value("ok", ordered_json()) != ordered_json(false)) continue;
      ++crosses;
      out << "\xE2\x9D\x8C " << c.value("name", "") << ": " << c.value("detail", "") << "\n";
    }
  if (json) {
    // The last argument escapes non-ASCII characters, so the mapping prints as plain ASCII.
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
  const ordered_json snap = refresh_snapshot(con, cfg, util::SystemClock());
  print_snapshot(snap, json, out, load_checks(con));
  return 0;
}

int trust(const std::string& capability, const std::string& note, std::ostream& out) {
  store::Db con = store::open_db();
  // An unknown capability throws here, so the line below is not printed for it.
  grant_trust(con, capability, util::SystemClock(), note);
  out << "trusted: " << capability << "\n";
  return 0;
}

int revoke(const std::string& capability, std::ostream& out) {
  store::Db con = store::open_db();
  // An unknown name is no error here, and the confirmation still prints.
  revoke_trust(con, capability);
  out << "trust revoked: " << capability << "\n";
  return 0;
}

}  // namespace kavio::capabilities::commands
