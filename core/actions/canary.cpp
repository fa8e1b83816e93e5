/*
 * Settles an armed canary one step per call: run_canary reads the stored marker, asks a health
 * probe, and then clears the marker, waits, or undoes the merge. The marker carries the state
 * between calls, so the caller has to keep calling until it is gone. An undo runs in a fixed
 * order: git revert, redeploy, restarts, marker cleared, cooldown started, then the ledger row and
 * the owner's notice. The outcome goes back as a line of text, and a notice that fails with a
 * standard exception is logged without changing it.
 */
#include "actions/canary.hpp"

#include <iostream>

#include "actions/policy.hpp"
#include "intervene/gate.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::actions::canary {

using nlohmann::ordered_json;
namespace code = executors::code;

namespace {

// The id may be held as a number or as text, so 42 and "42" both give 42. A numeric 0, an empty
// string or text that stoll rejects gives none, and run_canary then writes no failure to the
// ledger and adds no goal reference.
std::optional<long long> action_of(const ordered_json& m) {
  auto it = m.find("action_id");
  if (it == m.end()) return std::nullopt;
  if (it->is_number_integer() && it->get<long long>() != 0) return it->get<long long>();
  if (it->is_string() && !it->get<std::string>().empty()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
    }
  }
  return std::nullopt;
}

// A missing or non-array list comes back empty, which makes default_health pass at once and leaves
// run_canary nothing to restart.
std::vector<std::string> daemons_of(const ordered_json& m) {
  std::vector<std::string> out;
  auto it = m.find("daemons");
  if (it == m.end() || !it->is_array()) return out;
  for (const auto& d : *it)
    if (d.is_string()) out.push_back(d.get<std::string>());
  return out;
}

void deliver_notice(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
                    int level, const std::string& title, const std::string& body, const std::string& code,
                    const std::vector<std::string>& goals) {
  try {
    // Whatever is still uncommitted on the connection is dropped here, so state that must survive
    // has to be committed before a notice is sent.
    if (con.in_transaction()) con.rollback();
    intervene::Candidate c;
    c.domain = "admin";
    c.type = "code_change";
    c.level = level;
    c.title = title;
    c.body = body;
    c.reason_codes = {code};
    c.goal_refs = goals;
    c.speak = false;
    intervene::gate_and_deliver(con, cfg, clock, push, c);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: canary report failed: " << e.what() << "\n";
  }
}

void set_failure(store::Db& con, long long id, const std::string& failure) {
  // Only the failure text changes; the row's status stays as it was. The text is cut to 500 bytes,
  // and the commit keeps it from being lost to the rollback in deliver_notice.
  con.exec("UPDATE action_outbox SET failure = ?1 WHERE id = ?2", {failure.substr(0, 500), id});
  con.commit();
}

}  // namespace

bool default_health(store::Db&, const ordered_json& cfg, const ordered_json& marker) {
  const auto daemons = daemons_of(marker);
  if (std::find(daemons.begin(), daemons.end(), "serve") == daemons.end()) return true;
  long long port = 63372;
  if (cfg.is_object() && cfg.contains("serve") && cfg["serve"].is_object() && cfg["serve"].contains("port") &&
      cfg["serve"]["port"].is_number_integer())
    port = cfg["serve"]["port"].get<long long>();
  const std::string merge = util::text_of(marker, "merge_commit");
  // Without this length check a short id could equal an equally short version suffix: "abc" would
  // match "1.0+gabc".
  if (merge.size() < 12) return false;
  net::HttpRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/product";
  r.timeout_seconds = 3.0;
  r.max_body_bytes = 64 * 1024;
  try {
    const auto resp = net::http_request(r);
    if (resp.status != 200) return false;
    const auto body = ordered_json::parse(resp.body, nullptr, false);
    if (!body.is_object() || !body.contains("core_version") || !body["core_version"].is_string()) return false;
    const std::string v = body["core_version"].get<std::string>();
    const auto plus = v.find("+g");
    // With a merge starting 0123456789ab, "1.4.0+g0123456789ab" matches, while "1.4.0+g01234567"
    // is too short and does not. Since "+g" was found, plus + 2 is at most the string's length, so
    // compare cannot throw.
    return plus != std::string::npos && v.compare(plus + 2, 12, merge, 0, 12) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string run_canary(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push,
                       const CanaryDeps& deps) {
  const auto marker = policy::read_canary(con);
  if (!marker) return "no canary armed";
  const auto action = action_of(*marker);
  std::vector<std::string> goals;
  if (action) goals.push_back("action:" + std::to_string(*action));
  const std::string merge = util::text_of(*marker, "merge_commit");
  const auto deadline = util::parse_iso_instant(util::text_of(*marker, "deadline"), true);
  // Without a commit there is nothing to revert, and without a deadline the wait would have no
  // end. The marker is dropped with no notice and no cooldown.
  if (merge.empty() || !deadline) {
    policy::clear_canary(con);
    return "cleared malformed canary marker";
  }
  const std::string title = util::text_of(*marker, "title");
  const std::string m10 = merge.substr(0, 10);
  // Health is asked before the deadline is looked at, so a build that recovers late still passes.
  const bool healthy = deps.health ? deps.health(con, cfg, *marker) : default_health(con, cfg, *marker);
  if (healthy) {
    policy::clear_canary(con);
    deliver_notice(con, cfg, clock, push, 2, "Kavio: my change stayed healthy",
                   "'" + (title.empty() ? std::string("the change") : title) + "' (" + m10 + ") passed its canary window.",
                   "code_change_canary_ok", goals);
    return "canary ok: " + m10;
  }
  // The marker stays armed for the next call. At exactly the deadline the code goes on to the
  // revert.
  if (clock.now() < *deadline) return "canary waiting (unhealthy, deadline not reached)";

  const CodeChangeSettings set = read_code_change_settings(cfg);
  const std::string repo = deps.repo_root ? *deps.repo_root : code::repo_root_default(set);
  std::string revert;
  try {
    // Git refuses to revert a merge commit without a mainline parent; -m 1 keeps the first
    // parent's side and undoes what the merge brought in.
    code::_git({"revert", "--no-edit", "-m", "1", merge}, repo);
    revert = util::trim(code::_git({"rev-parse", "HEAD"}, repo), util::kLineBlanks);
  } catch (const code::CodeChangeError& e) {
    // With the marker gone, the next call does not retry a revert that has just failed; the
    // cooldown starts and the owner is asked to step in. An exception of another type leaves this
    // function with the marker still armed.
    policy::clear_canary(con);
    policy::start_code_change_cooldown(con, clock, set);
    if (action) set_failure(con, *action, std::string("canary_revert_failed: ") + e.what());
    deliver_notice(con, cfg, clock, push, 4, "Kavio: I could not undo my change",
                   "My change (" + m10 + ") looks unhealthy and the automatic revert failed: " + e.what() +
                       ". I need you.",
                   "code_change_revert_failed", goals);
    return std::string("revert FAILED: ") + e.what();
  }
  // The revert only counts once the running build is the reverted tree.
  std::string redeploy_error;
  try {
    if (deps.redeploy) deps.redeploy(set, repo, revert);
    else code::redeploy(set, repo, revert);
  } catch (const std::exception& e) {
    redeploy_error = e.what();
  }
  // The restarts run even when the redeploy failed, and one failed restart does not stop the
  // others. Such a failure is only logged and does not show in the returned text.
  for (const auto& d : daemons_of(*marker)) {
    try {
      if (deps.restart) deps.restart(d);
      else code::default_restart(d);
    } catch (const std::exception& e) {
      std::cerr << "quendo: restart of " << d << " failed: " << e.what() << "\n";
    }
  }
  policy::clear_canary(con);
  const std::string until = policy::start_code_change_cooldown(con, clock, set);
  const std::string r10 = revert.substr(0, 10);
  if (!redeploy_error.empty()) {
    if (action) set_failure(con, *action, "canary_revert_failed: " + redeploy_error);
    deliver_notice(con, cfg, clock, push, 4, "Kavio: I could not undo my change",
                   "My change (" + m10 + ") looks unhealthy; I reverted it (" + r10 +
                       ") but could not redeploy: " + redeploy_error + ". I need you.",
                   "code_change_revert_failed", goals);
    return "revert FAILED: " + redeploy_error;
  }
  if (action) set_failure(con, *action, "canary_reverted: " + r10 + " — daemons unhealthy past deadline");
  deliver_notice(con, cfg, clock, push, 4, "Kavio: I undid my own change",
                 "I changed my code ('" + title + "', " + m10 + "), it did not stay healthy, so I reverted it (" + r10 +
                     ") and redeployed. Auto code changes paused until " + until + ".",
                 "code_change_canary_revert", goals);
  return "reverted: " + m10 + " -> " + r10;
}

}  // namespace kavio::actions::canary
