/*
 * Starts the private action server for one tool call or one discovery, and turns what comes back
 * into a checked answer or a stored connection row. call() checks the name against TOOLS(), opens
 * a session from manifest(), checks the listing, calls the tool and passes the answer through
 * _valid_receipt before recording it for the current thread. refresh_inventory() uses the same
 * manifest to discover tools and keeps the row's health and retry time. The program path comes
 * from init() or the test override, both behind one mutex, so init() has to run before a real call
 * can start anything.
 */
#include "actions/executors/native_mcp.hpp"

#include "actions/executors/calendar.hpp"

#include <algorithm>
#include <mutex>

#include "actions/executors/email.hpp"
#include "config/config.hpp"
#include "connectors/whatsapp/programs.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "mcp/session.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::executors::native_mcp {

namespace {

// Needs no lock, because each thread has its own copy. A reference from last_call() shows the next
// call's record once that thread calls again.
thread_local LastCall nm_record;

// Held by init, server_command, set_server_command and nm_timeout_seconds while they touch the
// values below.
std::mutex nm_mu;
std::string nm_override;   // tests
int nm_override_timeout = TIMEOUT_SECONDS;
Needs nm_needs;

// Both sides must be JSON integers before they are compared, so the text "7" or the float 7.0 does
// not match 7.
bool nm_same_integer(const ordered_json& a, const ordered_json& b) {
  return a.is_number_integer() && b.is_number_integer() && a.get<std::int64_t>() == b.get<std::int64_t>();
}

// A key missing on either side is a mismatch, so two absent values never count as equal.
bool nm_same_text(const ordered_json& value, const ordered_json& arguments, const char* key) {
  auto v = value.find(key);
  auto a = arguments.find(key);
  return v != value.end() && a != arguments.end() && v->is_string() && a->is_string() && *v == *a;
}

// A number passes whatever its value, 0 included; null, booleans, arrays and objects do not.
bool nm_nonempty(const ordered_json& value, const char* key) {
  auto v = value.find(key);
  if (v == value.end()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return v->is_number();
}

// An empty failures_before means that no row was found, so one is inserted with a count of 1;
// otherwise the stored count is raised in SQL. It may throw, and the caller then rolls back.
void nm_write_failure(store::Db& con, const std::string& now, std::optional<std::int64_t> failures_before,
                      const std::string& retry_at) {
  if (!failures_before) {
    const std::string manifest =
        util::compact_json(ordered_json{{"transport", "stdio"}, {"location", "local"}, {"adapter", CONNECTION_ID}});
    con.exec("INSERT INTO mcp_connections (id, manifest, enabled, state, inventory, failures, retry_at, last_error,"
             " updated_at) VALUES (?1, ?2, 1, 'degraded', '{}', 1, ?3, 'discovery_failed', ?4)",
             {CONNECTION_ID, manifest, retry_at, now});
  } else {
    con.exec("UPDATE mcp_connections SET state = 'degraded', failures = failures + 1, retry_at = ?1,"
             " last_error = 'discovery_failed', updated_at = ?2 WHERE id = ?3",
             {retry_at, now, CONNECTION_ID});
  }
  con.commit();
}

}  // namespace

const std::vector<std::string>& TOOLS() {
  static const std::vector<std::string> tools = {"smtp_send",     "unsubscribe_one_click", "caldav_create",
                                                 "caldav_update", "caldav_cancel",         "google_create",
                                                 "google_update", "google_cancel",         "whatsapp_send",
                                                 "whatsapp_status"};
  return tools;
}

void clear_last_call() { nm_record = LastCall{}; }
const LastCall& last_call() { return nm_record; }

ordered_json last_result() {
  return nm_record.result && nm_record.result->is_object() ? *nm_record.result : ordered_json::object();
}

ordered_json last_inventory() {
  return nm_record.inventory && nm_record.inventory->is_object() ? *nm_record.inventory : ordered_json::object();
}

void init(Needs needs) {
  std::lock_guard lock(nm_mu);
  nm_needs = std::move(needs);
}
KAVIO_SEAM("actions.executors.native_mcp.server_command", !nm_needs.server_command.empty());

std::string server_command() {
  std::lock_guard lock(nm_mu);
  return nm_override.empty() ? nm_needs.server_command : nm_override;
}

void set_server_command(const std::string& path, int timeout_seconds) {
  std::lock_guard lock(nm_mu);
  nm_override = path;
  // An empty path also drops the given limit: set_server_command("", 5) restores 35 seconds.
  nm_override_timeout = path.empty() ? TIMEOUT_SECONDS : timeout_seconds;
}

namespace {
int nm_timeout_seconds() {
  std::lock_guard lock(nm_mu);
  return nm_override.empty() ? TIMEOUT_SECONDS : nm_override_timeout;
}
}  // namespace

// Built afresh for each session, so a changed setting, variable or test override takes effect at
// the next call.
ordered_json manifest(const ordered_json& cfg) {
  ordered_json env = ordered_json::object();
  // The server's own lookups (configuration ladder, Keychain) and nothing of
  // the core's environment beyond the two password variables.
  env["HOME"] = util::home_dir();
  env["PATH"] = util::env_nonempty("PATH").value_or("/usr/bin:/bin");
  env["LANG"] = util::env_nonempty("LANG").value_or("C.UTF-8");
  env["QUENDO_CONFIG"] = config::config_path();
  // A road's store tally (a file name, set by benchmarks only): the server
  // counts its start beside its caller's.
  if (auto tally = util::env_nonempty("KAVIO_STORE_TALLY")) env["KAVIO_STORE_TALLY"] = *tally;
  // Where this platform's Keychain layer keeps its store (the Gmail
  // app-password path reads it); these name places, never secrets.
  for (const char* name : {"XDG_DATA_HOME", "KAVIO_KEYCHAIN", "KAVIO_KEYCHAIN_FILE", "DBUS_SESSION_BUS_ADDRESS",
                           "XDG_RUNTIME_DIR"})
    if (auto value = util::env_nonempty(name)) env[name] = *value;
  // The server runs the sender: the loopback test overrides the WhatsApp
  // programs accept reach it by the same rule as the core's own children.
  for (const auto& [name, value] : connectors::whatsapp::child_environment())
    if (name.rfind("TOBRIN_TEST_", 0) == 0) env[name] = value;
  // The first non-empty setting wins: password_env, then app_password_env, then the built-in name.
  // The CalDAV variable below is chosen in the same order.
  std::string smtp_var = util::text_at(cfg, {"actions", "smtp", "password_env"});
  if (smtp_var.empty()) smtp_var = util::text_at(cfg, {"actions", "smtp", "app_password_env"});
  if (smtp_var.empty()) smtp_var = "QUENDO_SMTP_PW";
  std::string caldav_var = util::text_at(cfg, {"calendars", "password_env"});
  if (caldav_var.empty()) caldav_var = util::text_at(cfg, {"calendars", "app_password_env"});
  if (caldav_var.empty()) caldav_var = "QUENDO_CALDAV_PW";
  // Only a CalDAV-family variable passes: the setting names a variable,
  // never an arbitrary secret of the core's environment.
  if (caldav_var.rfind(calendar::CALDAV_PASSWORD_PREFIX, 0) != 0) caldav_var.clear();
  // A name cleared above is skipped, and a variable this process does not hold is left out of the
  // server's environment.
  for (const auto& var : {smtp_var, caldav_var})
    if (var.empty()) continue;
    else if (auto value = util::env_get(var)) env[var] = *value;
  return ordered_json{{"transport", "stdio"},
                      {"location", "local"},
                      {"command", server_command()},
                      {"args", ordered_json::array({"mcp-action-serve"})},
                      {"timeout_seconds", nm_timeout_seconds()},
                      {"env", std::move(env)}};
}

// whatsapp_status is judged first because its answer carries no action id. The other tools must
// return the id they were given before their own fields are looked at, and a tool without a rule
// here ends in false.
bool _valid_receipt(const std::string& tool, const ordered_json& arguments, const ordered_json& value) {
  if (!value.is_object() || !arguments.is_object()) return false;
  if (tool == "whatsapp_status") {
    static const std::vector<std::string> states = {"busy",       "ready",        "pairing",
                                                    "unpaired",   "disconnected", "account_mismatch"};
    auto state = value.find("state");
    if (state == value.end() || !state->is_string() ||
        std::find(states.begin(), states.end(), state->get<std::string>()) == states.end())
      return false;
    // Only `ready` is a claim about a particular account, so the other known states pass without
    // one.
    if (*state != "ready") return true;
    // Without an account_id argument the expected value is "", so a ready answer that names an
    // account is then refused.
    const ordered_json expected = arguments.value("account_id", ordered_json(""));
    auto account = value.find("account_id");
    return account != value.end() && account->is_string() && *account == expected;
  }
  if (!value.contains("action_id") || !arguments.contains("action_id") ||
      !nm_same_integer(value["action_id"], arguments["action_id"]))
    return false;
  if (tool == "smtp_send" || tool == "caldav_create" || tool == "caldav_update" || tool == "caldav_cancel")
    return util::bool_of(value, "accepted");
  // nm_nonempty runs first because operator[] on a const object requires the key to exist. The
  // string check is still needed, since nm_nonempty also accepts numbers.
  if (tool == "unsubscribe_one_click") return nm_nonempty(value, "result") && value["result"].is_string();
  // A created event must bring its id; for an update or a cancel the `event` key is enough.
  if (tool == "google_create") {
    auto event = value.find("event");
    return event != value.end() && event->is_object() && nm_nonempty(*event, "id");
  }
  if (tool == "google_update" || tool == "google_cancel") return value.contains("event");
  // The account, recipient and request id must equal the arguments, which ties the receipt to this
  // message and not to another one sent from the same account.
  if (tool == "whatsapp_send")
    return util::bool_of(value, "accepted") && nm_same_text(value, arguments, "account_id") &&
           nm_same_text(value, arguments, "recipient_jid") && nm_same_text(value, arguments, "request_id") &&
           nm_nonempty(value, "provider_message_id") && nm_nonempty(value, "provider_timestamp");
  return false;
}

ordered_json call(const ordered_json& cfg, const std::string& tool, const ordered_json& arguments) {
  // Cleared before anything can fail, so after a failed call the record is empty and does not show
  // an earlier action's answer.
  clear_last_call();
  if (std::find(TOOLS().begin(), TOOLS().end(), tool) == TOOLS().end())
    throw ::kavio::mcp::AuthorityError("action_tool_not_authorised");
  // Declared outside the lambda so that the handlers below can tell a failure before the tool call
  // from one after it.
  bool attempted = false;
  ordered_json inventory;
  ordered_json answer;
  try {
    answer = ::kavio::mcp::run(
        manifest(cfg),
        [&](::kavio::mcp::ClientSession& session) {
          // Written to the outer variable, so the listing can be recorded once the session has
          // ended.
          inventory = ::kavio::mcp::inventory(session);
          if (!inventory.contains("tools") || !inventory["tools"].is_object() || !inventory["tools"].contains(tool))
            throw ::kavio::mcp::AuthorityError("action_tool_unavailable");
          // From here the effect may happen.
          attempted = true;
          ordered_json value = ::kavio::mcp::result_value(session.call_tool(tool, arguments));
          // The effect may already have happened here, so an oversized answer or a bad receipt
          // reaches the caller as action_failed_or_uncertain, not under the code thrown.
          if (util::json_text_size(value, util::JsonForm::Compact, util::NonAscii::Keep) > ::kavio::mcp::MAX_RESULT_BYTES)
            throw ::kavio::mcp::ConnectionFailure("result_limit");
          if (!_valid_receipt(tool, arguments, value)) throw ::kavio::mcp::ConnectionFailure("receipt_invalid");
          return value;
        },
        platform::keychain::default_keychain_runner());
  } catch (const ::kavio::mcp::AuthorityError&) {
    // After the call an authority error must not pass as a plain refusal, because the caller could
    // take it to mean that nothing was sent. Before the call it is passed on unchanged.
    if (attempted) throw ::kavio::mcp::ConnectionFailure("action_failed_or_uncertain");
    throw;
  } catch (const std::exception&) {
    throw ::kavio::mcp::ConnectionFailure(attempted ? "action_failed_or_uncertain" : "connection_failed");
  }
  // Reached only on success, so the inventory and the result belong to the same call.
  nm_record.inventory = inventory;
  nm_record.result = answer;
  return answer;
}

// Each group of settings has its own try block, so a group that cannot be read drops its own tools
// and leaves the rest. The unsubscribe tool depends on no setting.
std::vector<std::string> configured_tools(const ordered_json& cfg) {
  std::vector<std::string> out = {"unsubscribe_one_click"};
  try {
    const auto sender = connectors::whatsapp::read_sender_settings(cfg);
    if (sender.enabled) {
      // The status tool is offered as soon as the sender is enabled, since it can also report an
      // unpaired account; sending needs a ready one.
      out.push_back("whatsapp_status");
      if (connectors::whatsapp::sender::ready_account(sender)) out.push_back("whatsapp_send");
    }
  } catch (const std::exception&) {
  }
  try {
    if (email::available(read_smtp_settings(cfg))) out.push_back("smtp_send");
  } catch (const std::exception&) {
  }
  try {
    if (calendar::writable(cfg)) {
      const std::string provider = calendar::provider_name(cfg);
      // The joined names must equal entries of TOOLS(): the provider `google` gives google_create,
      // google_update and google_cancel.
      for (const char* verb : {"_create", "_update", "_cancel"}) out.push_back(provider + verb);
    }
  } catch (const std::exception&) {
  }
  return out;
}

ordered_json tools_inventory(::kavio::mcp::ClientSession& session) {
  ordered_json tools = ordered_json::object();
  // Entries without a text name are skipped, and a repeated name keeps its last definition.
  for (const auto& t : session.list_all("tools/list", "tools"))
    if (t.is_object() && t.contains("name") && t["name"].is_string()) tools[t["name"].get<std::string>()] = t;
  ordered_json out{{"tools", std::move(tools)}};
  if (util::json_text_size(out, util::JsonForm::Compact, util::NonAscii::Keep) > ::kavio::mcp::MAX_RESULT_BYTES)
    throw ::kavio::mcp::ConnectionFailure("discovery_limit");
  return out;
}

// Works in three stages: decide whether a refresh is due, run the discovery, then write the row.
// One clock reading serves all of them. False means not due as well as failed.
bool refresh_inventory(store::Db& con, const ordered_json& cfg, const util::Clock& clock, int interval_seconds) {
  const auto now_instant = clock.now();
  const std::string now = util::iso_utc(now_instant);
  std::optional<std::int64_t> failures_before;
  try {
    auto row = con.query_one("SELECT inventory, failures, retry_at, updated_at FROM mcp_connections WHERE id = ?",
                             {CONNECTION_ID});
    if (row) {
      failures_before = row->opt_int("failures").value_or(0);
      const auto retry_at = row->opt_text("retry_at");
      // Both texts are in the ISO UTC form written by iso_utc, so comparing them as strings
      // compares the times.
      if (retry_at && *retry_at > now) return false;
      // With exceptions switched off, broken JSON becomes a discarded value, which is not an
      // object, so the refresh counts as due.
      const auto inventory = ordered_json::parse(row->get_text("inventory"), nullptr, false);
      const auto updated = row->opt_text("updated_at");
      if (inventory.is_object() && inventory.contains("tools") && inventory["tools"].is_object() &&
          !inventory["tools"].empty() && updated) {
        if (auto at = util::parse_iso_instant(*updated, false)) {
          const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_instant - *at).count();
          // With an interval of 300, an age of 299 waits and 300 refreshes. A negative age, from a
          // clock set back, refreshes too.
          if (age >= 0 && age < interval_seconds) return false;
        }
      }
    }
  } catch (const std::exception&) {
    if (con.in_transaction()) con.rollback();
    return false;
  }
  std::string encoded;
  try {
    ordered_json inventory = ::kavio::mcp::run(
        manifest(cfg), [](::kavio::mcp::ClientSession& session) { return tools_inventory(session); },
        platform::keychain::default_keychain_runner());
    ordered_json listed = ordered_json::array();
    for (const auto& t : configured_tools(cfg)) listed.push_back(t);
    inventory["configured_tools"] = listed;
    encoded = util::json_text(inventory, util::JsonForm::Canonical, util::NonAscii::Keep);
    // Checked again because configured_tools was added after the check in tools_inventory.
    if (encoded.size() > ::kavio::mcp::MAX_RESULT_BYTES) throw ::kavio::mcp::ConnectionFailure("discovery_limit");
  } catch (const std::exception&) {
    try {
      // The wait doubles with each earlier failure: none gives 15 s, three give 120 s, five give
      // 480 s, and six or more would give 960 s but are cut to 900 s. Limiting n to 6 also keeps
      // the shift small.
      const auto n = std::min<std::int64_t>(std::max<std::int64_t>(failures_before.value_or(0), 0), 6);
      const int delay = std::min(900, 15 * (1 << n));
      const std::string retry_at = util::iso_utc(now_instant + std::chrono::seconds(delay));
      nm_write_failure(con, now, failures_before, retry_at);
    } catch (const std::exception&) {
      if (con.in_transaction()) con.rollback();
    }
    return false;
  }
  try {
    const std::string manifest_text =
        util::compact_json(ordered_json{{"transport", "stdio"}, {"location", "local"}, {"adapter", CONNECTION_ID}});
    // On conflict, `enabled` and `manifest` are not in the update list, so an existing row keeps
    // both.
    con.exec("INSERT INTO mcp_connections (id, manifest, enabled, state, inventory, failures, last_ok, last_error,"
             " retry_at, updated_at) VALUES (?1, ?2, 1, 'connected', ?3, 0, ?4, NULL, NULL, ?4)"
             " ON CONFLICT(id) DO UPDATE SET state = 'connected', failures = 0, last_ok = excluded.last_ok,"
             " last_error = NULL, retry_at = NULL, inventory = excluded.inventory, updated_at = excluded.updated_at",
             {CONNECTION_ID, manifest_text, encoded, now});
    con.commit();
  } catch (const std::exception&) {
    if (con.in_transaction()) con.rollback();
    return false;
  }
  return true;
}

}  // namespace kavio::actions::executors::native_mcp
