/*
 * Turns one account's Microsoft action server into an approved local connection, or disables that
 * connection. enable builds the manifest, compares it with any row stored under the same id, runs
 * the server to read its inventory, and then registers, stores and approves in that order. Its own
 * checks all come before the first of these writes, so a refusal by them changes no connection.
 */
#include "mcp/microsoft_actions.hpp"

#include "accounts/microsoft_signin.hpp"
#include "mcp/connections.hpp"
#include "mcp/native_sources.hpp"
#include "mcp/session.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp::microsoft_actions {

Json manifest(const std::string& cfg_path, const std::string& account) {
  Json env = Json::object();
  env["HOME"] = util::home_dir();
  env["PATH"] = util::env_nonempty("PATH").value_or("/usr/bin:/bin");
  env["LANG"] = util::env_nonempty("LANG").value_or("C.UTF-8");
  // Where the secret store lives, so that the server finds the sign-in's cache.
  for (const char* name : {"XDG_DATA_HOME", "KAVIO_KEYCHAIN", "KAVIO_KEYCHAIN_FILE", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR"})
    if (auto value = util::env_nonempty(name)) env[name] = *value;
  // The command and args written here are what enable later compares with the stored row, so a
  // moved executable or another configuration path counts as a changed installation.
  return Json{{"transport", "stdio"},
              {"location", "local"},
              {"command", native_sources::own_executable()},
              {"args", Json::array({"mcp-microsoft-action-serve", "--config", cfg_path, "--account", account})},
              {"timeout_seconds", 45},
              {"env", std::move(env)}};
}

std::string enable(store::Db& con, const util::Clock& clock, const std::string& cfg_path, const std::string& account,
                   const platform::keychain::KeychainRunner& runner) {
  const std::string id = accounts::microsoft_actions::connection_id(account);
  const Json m = manifest(cfg_path, account);
  Json previous_tools;
  if (auto row = con.query_one("SELECT manifest, inventory FROM mcp_connections WHERE id = ?", {id})) {
    // A null or unreadable manifest becomes {}, whose missing command differs from the new one and
    // so leads to the refusal.
    const Json old = util::try_parse_strict_json(row->opt_text("manifest").value_or("{}")).value_or(Json::object());
    // The environment is left out of the comparison: a new PATH or LANG does not block enabling
    // again.
    if (old.value("command", Json()) != m["command"] || old.value("args", Json()) != m["args"])
      throw connections::InvalidRequest(INSTALLATION_CHANGED);
    const Json inv = util::try_parse_strict_json(row->opt_text("inventory").value_or("{}")).value_or(Json::object());
    if (inv.is_object() && inv.contains("tools") && inv["tools"].is_object() && !inv["tools"].empty())
      previous_tools = inv["tools"];
  }
  const Json inventory = run(m, [](ClientSession& s) { return mcp::inventory(s); }, runner);
  const Json tools = inventory.value("tools", Json::object());
  // The server must offer TOOL and nothing else, because the approval below names that tool alone.
  if (!tools.is_object() || tools.size() != 1 || !tools.contains(TOOL)) throw connections::InvalidRequest(TOOLS_CHANGED);
  if (!previous_tools.is_null()) {
    // Tool names are compared, not their descriptions or schemas. An earlier inventory without
    // tools left previous_tools null and skips this.
    std::vector<std::string> before, now;
    for (const auto& [k, v] : previous_tools.items()) before.push_back(k);
    for (const auto& [k, v] : tools.items()) now.push_back(k);
    if (before != now) throw connections::InvalidRequest(TOOLS_CHANGED);
  }
  connections::register_connection(con, clock, id, m);
  connections::store_inventory(con, id, inventory);
  connections::approve_actions(con, clock, id, Json::array({TOOL}));
  return id;
}

void disable(store::Db& con, const util::Clock& clock, const std::string& account) {
  if (account.empty()) return;
  const std::string id = accounts::microsoft_actions::connection_id(account);
  if (!con.scalar_int("SELECT 1 FROM mcp_connections WHERE id = ?", {id})) return;
  connections::disable(con, clock, id);
}

}  // namespace kavio::mcp::microsoft_actions
