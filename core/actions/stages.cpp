/*
 * Runs outbox work in two independent entry points and returns a count from each. The unsubscribe
 * stage calls its steps in a fixed order and adds up what they report. The ready stage executes
 * actions, logs the failures and matches their text against a small table, so that a known
 * calendar problem also reaches the user as a notice. Nothing is remembered here between calls;
 * lasting state goes through the database handle.
 */
#include "actions/stages.hpp"

#include <iostream>
#include <set>

#include "actions/grace.hpp"
#include "actions/ledger.hpp"
#include "actions/unsubscribe.hpp"
#include "intervene/gate.hpp"
#include "store/db.hpp"
#include "util/text.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::stages {

namespace {

// The needle has to be lower case, because it is searched for in error text that was already
// lowered; body is the text the user reads.
struct Needle {
  const char* needle;
  const char* body;
};
const Needle NEEDLES[] = {
    {"insufficient authentication scopes",
     "Kavio can read your calendar but not write to it. Run: quendo calendar connect <your-google-address>"},
    {"invalid_grant", "Kavio's calendar access has expired. Run: quendo calendar connect <your-google-address>"},
    {"caldav is not configured", "Kavio has no way to write to a calendar. Connect one in Settings."},
};

// One connector_down notice through the intervention gate, which persists
// it before delivering.
void notify_calendar_write_blocked(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                   const agency::Push& push, const std::string& body) {
  intervene::Candidate c;
  c.domain = "admin";
  c.type = "connector_down";
  c.level = 4;
  c.title = "Kavio cannot reach your calendar";
  c.body = body;
  c.reason_codes = {"calendar_write_blocked"};
  c.features_used = {"action_outbox"};
  c.goal_refs = {"calendar_is_true"};
  intervene::gate_and_deliver(con, cfg, clock, push, c);
}

}  // namespace

// The last two steps run with or without a roster, so windows already open still move on when a
// duty has taken over proposing.
long long run_unsubscribe(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const agency::Push& push) {
  long long proposed = 0;
  const bool roster = con.scalar_int("SELECT 1 FROM duty_assignments WHERE template = 'unsubscribe' LIMIT 1").has_value();
  // With an `unsubscribe` duty the roster owns proposing (silently).
  if (!roster) proposed = unsubscribe::propose_unsubscribes(con, cfg, clock, push);
  const long long countdowns = unsubscribe::run_grace(con, cfg, clock);
  const long long settled = grace::settle(con, cfg, clock);
  return proposed + countdowns + settled;
}

long long run_ready_actions(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const agency::Push& push,
                            std::ostream& err) {
  const auto [executed, errors] = ledger::execute_ready(con, cfg, clock, 10);
  // Comparing pointers is enough because each one comes from NEEDLES. Three errors containing
  // "invalid_grant" give three log lines but one notice, while an error matching two needles gives
  // two notices. The set lives for one call, so the next pass can notify again.
  std::set<const char*> sent;
  for (const auto& e : errors) {
    err << "quendo: action " << e << std::endl;
    const std::string text = util::ascii_lower(e);
    for (const auto& n : NEEDLES)
      if (text.find(n.needle) != std::string::npos && sent.insert(n.needle).second)
        notify_calendar_write_blocked(con, cfg, clock, push, n.body);
  }
  return executed;
}

}  // namespace kavio::actions::stages
