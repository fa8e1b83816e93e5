/*
 * Answers the capability snapshot and the Brains page, and supplies the command runner behind
 * their checks. Both snapshot handlers go through answer_capabilities and differ only in the age
 * they accept, while get_brains joins a cached key check with status, usage and egress read from
 * the database.
 */
#include "routes/capabilities.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/brains.hpp"
#include "capabilities/doctor.hpp"
#include "capabilities/snapshot.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "llm/inference.hpp"
#include "llm/llm_log.hpp"
#include "store/db.hpp"

namespace kavio::routes::capability_routes {

using nlohmann::ordered_json;

namespace {

// Kept on the host through server.state, so a cached answer outlasts the request that asked for
// it.
struct BrainsKey final : http::HostState {
  capabilities::BrainsKeyCache cache;
};

// Answers the stored snapshot text as it is, so the window renders what the
// core derived and every reader (the strip, Inside, `kavio-core
// capabilities`) counts from the same one.
void answer_capabilities(RouteHost& server, Exchange& ex, int max_age_seconds) {
  store::Db con = server.con();
  capabilities::Probes probes;
  probes.runner = host_runner(server);
  const std::string text =
      capabilities::stored_or_refreshed_text(con, *server.cfg(), server.clock(), max_age_seconds, probes);
  con.close();
  ex.send(200, text, "application/json");
}

}  // namespace

capabilities::Runner host_runner(RouteHost& server) {
  const auto fallback = capabilities::doctor::default_runner();
  const auto keychain = server.keychain_runner();
  if (!keychain) return fallback;
  // Both runners are captured by value because the returned function outlives this call. The match
  // is on the exact word: "security" goes to the Keychain runner, "/usr/bin/security" does not.
  return [fallback, keychain](const std::vector<std::string>& argv) -> std::pair<int, std::string> {
    if (!argv.empty() && argv[0] == "security") {
      const auto r = keychain(platform::keychain::KeychainCommand{argv, std::nullopt});
      return {r.exit_code, r.output};
    }
    return fallback(argv);
  };
}

void get_capabilities(RouteHost& server, Exchange& ex) {
  answer_capabilities(server, ex, capabilities::ROUTE_FRESH_SECONDS);
}

// An age is never negative, so a limit of -1 accepts no stored snapshot, not even one from this
// very second.
void get_capabilities_recheck(RouteHost& server, Exchange& ex) { answer_capabilities(server, ex, -1); }

void get_brains(RouteHost& server, Exchange& ex) {
  // A copy, because the model entry is replaced below and the host's configuration must stay as it
  // is.
  ordered_json cfg = *server.cfg();
  cfg["model"] = llm::inference::configured_model(cfg);
  const ordered_json& model = cfg["model"];
  const bool has_model = model.is_object() && !model.empty();
  const auto runner = host_runner(server);
  const capabilities::Tri key =
      server.state<BrainsKey>().cache.get(model, server.clock().now(), [&]() -> capabilities::Tri {
        // Without a configured model the answer is no, and no command is run.
        if (!has_model) return false;
        return capabilities::cloud_key_on_file(cfg, runner);
      });
  // Opened only after the key check, so a slow command does not hold a connection.
  store::Db con = server.con();
  ordered_json body = capabilities::brains_status(con, cfg, server.clock(), key);
  body["usage"] = llm::llm_log::usage_summary(con, &server.clock());
  body["egress"] = llm::llm_log::egress_summary(con, &server.clock());
  con.close();
  ex.json(body);
}

void register_capability_routes() {
  http::register_route("GET", "/api/capabilities", get_capabilities);
  http::register_route("GET", "/api/brains", get_brains);
  http::register_route("GET", "/api/capabilities?recheck=1", get_capabilities_recheck);
}

}  // namespace kavio::routes::capability_routes
