/*
 * Checks and runs a write tool on a stored MCP connection for an outbox action. validate_proposal
 * and execute both go through mc_binding, which ties the request to an enabled connection and a
 * recorded schema hash. The former then compares that hash with the stored inventory, the latter
 * with the live one, in the same session as the call. On success execute issues no commit itself;
 * a failure around the session rolls back and commits a degraded state.
 */
#include "actions/executors/mcp.hpp"

#include <optional>

#include "actions/policy.hpp"
#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "mcp/connections.hpp"
#include "mcp/session.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/jsonschema.hpp"
#include "util/json_values.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::executors::mcp {

namespace {

namespace wire = ::kavio::mcp;

// One request joined with its connection's stored data. The inventory is the saved copy, so
// execute reads the tool definition from the live session instead.
struct McBinding {
  std::string connection_id, tool, schema_hash;
  ordered_json manifest, inventory, arguments;
};

McBinding mc_binding(store::Db& con, const ordered_json& params) {
  if (!params.is_object()) throw wire::AuthorityError("connection_disabled");
  McBinding b;
  b.connection_id = util::text_of(params, "connection_id");
  b.tool = util::text_of(params, "tool");
  b.schema_hash = util::text_of(params, "schema_hash");
  b.arguments = params.value("arguments", ordered_json::object());
  auto row = con.query_one("SELECT enabled, manifest, inventory FROM mcp_connections WHERE id = ?", {b.connection_id});
  if (!row || row->opt_int("enabled").value_or(0) != 1) throw wire::AuthorityError("connection_disabled");
  const auto manifest = ordered_json::parse(row->get_text("manifest"), nullptr, false);
  try {
    // Text that does not parse still goes through validate, as a plain string, and a rejection
    // there is passed on as an AuthorityError with the same message.
    b.manifest = wire::connections::validate(manifest.is_discarded() ? ordered_json("") : manifest);
  } catch (const wire::connections::InvalidRequest& e) {
    throw wire::AuthorityError(e.what());
  }
  b.inventory = ordered_json::parse(row->get_text("inventory"), nullptr, false);
  // An unusable inventory becomes an empty object, so validate_proposal finds no tool and answers
  // action_definition_changed rather than failing on JSON access.
  if (b.inventory.is_discarded() || !b.inventory.is_object()) b.inventory = ordered_json::object();
  if (wire::connections::owner_scoped_web(b.connection_id, b.manifest, b.tool, b.inventory))
    throw wire::AuthorityError("owner_scoped_web_required");
  const ordered_json writes = b.manifest.value("write_tools", ordered_json::object());
  // The manifest must list the tool with exactly the requested hash: with write_tools {"send":
  // "h1"}, a request for send with h2 is refused, and so is one for a tool not listed.
  auto bound = writes.is_object() ? writes.find(b.tool) : writes.end();
  if (!writes.is_object() || bound == writes.end() || !bound->is_string() || *bound != b.schema_hash)
    throw wire::AuthorityError("action_binding_changed");
  return b;
}

// Rolling back first keeps the caller's unfinished writes out of the commit below. A caller's open
// transaction is therefore gone once this returns.
void mc_degrade(store::Db& con, const util::Clock& clock, const std::string& connection_id) {
  if (con.in_transaction()) con.rollback();
  con.exec("UPDATE mcp_connections SET state = 'degraded', failures = failures + 1,"
           " last_error = 'action_failed_or_uncertain', updated_at = ? WHERE id = ?",
           {util::iso_utc(clock.now()), connection_id});
  con.commit();
}

}  // namespace

void _validate_arguments(const ordered_json& tool, const ordered_json& arguments) {
  try {
    if (!tool.is_object() || !tool.contains("inputSchema")) throw wire::AuthorityError("action_arguments_invalid");
    const auto schema = util::jsonschema::compile(tool["inputSchema"]);
    // This throw is caught just below along with schema compile errors, so callers see a single
    // code for every cause.
    if (!schema.is_valid(arguments)) throw wire::AuthorityError("action_arguments_invalid");
  } catch (const std::exception&) {
    throw wire::AuthorityError("action_arguments_invalid");
  }
}

void validate_proposal(store::Db& con, const ordered_json& params) {
  const McBinding b = mc_binding(con, params);
  const ordered_json tools = b.inventory.value("tools", ordered_json::object());
  // The fingerprint covers the whole tool entry, not just its inputSchema.
  if (!tools.is_object() || !tools.contains(b.tool) || wire::fingerprint(tools[b.tool]) != b.schema_hash)
    throw wire::AuthorityError("action_definition_changed");
  _validate_arguments(tools[b.tool], b.arguments);
}

std::string execute(store::Db& con, const util::Clock& clock, std::int64_t action_id) {
  auto row = con.query_one("SELECT status, action_type, params, approved_at FROM action_outbox WHERE id = ?",
                           {action_id});
  if (!row || row->get_text("status") != "executing" || row->get_text("action_type") != "mcp.call")
    throw wire::AuthorityError("persisted_action_required");
  // Policy is read again at execution, so switching agency off or forbidding mcp.call also stops
  // actions approved earlier.
  if (!policy::agency_enabled(con) || policy::configured_mode(con, "mcp.call") == "forbidden")
    throw wire::AuthorityError("action_policy_revoked");
  const auto params = ordered_json::parse(row->get_text("params"), nullptr, false);
  const McBinding b = mc_binding(con, params.is_discarded() ? ordered_json() : params);
  if (!row->opt_text("approved_at")) throw wire::AuthorityError("action_confirmation_required");

  // Separates failures before the tool call, which had no effect through it, from later ones whose
  // effect is unknown. Refusals above this point leave the connection's state untouched.
  bool attempted = false;
  ordered_json result;
  try {
    result = wire::run(
        b.manifest,
        [&](wire::ClientSession& session) {
          ordered_json live = wire::inventory(session);
          const ordered_json tools = live.value("tools", ordered_json::object());
          if (!tools.is_object() || !tools.contains(b.tool) || wire::fingerprint(tools[b.tool]) != b.schema_hash)
            throw wire::AuthorityError("action_definition_changed");
          _validate_arguments(tools[b.tool], b.arguments);
          // Set before the call, because an exception from call_tool may come after the tool has
          // already acted.
          attempted = true;
          wire::ToolCallResult r = session.call_tool(b.tool, b.arguments);
          if (r.is_error) throw wire::ConnectionFailure("tool_failed");
          ordered_json whole{{"content", r.content}};
          if (!r.structured.is_null()) whole["structuredContent"] = r.structured;
          whole["isError"] = false;
          return whole;
        },
        platform::keychain::default_keychain_runner());
    // The tool has run by now, so an oversized result is reported as uncertain, not as a failed
    // connection.
    if (util::json_text_size(result, util::JsonForm::Compact, util::NonAscii::Keep) > MAX_RESULT_BYTES) {
      attempted = true;
      throw wire::ConnectionFailure("result_limit");
    }
  } catch (const std::exception& e) {
    // This also runs for refusals raised inside the session, so a changed tool definition marks
    // the connection degraded and adds to its failures.
    mc_degrade(con, clock, b.connection_id);
    // Must come before the refusal check: once the call was attempted, any error becomes
    // uncertain. Earlier, an AuthorityError keeps its code and everything else becomes
    // connection_failed.
    if (attempted) throw wire::ConnectionFailure("action_failed_or_uncertain");
    if (const auto* refusal = dynamic_cast<const wire::AuthorityError*>(&e)) throw wire::AuthorityError(refusal->code());
    throw wire::ConnectionFailure("connection_failed");
  }
  const std::string digest = wire::fingerprint(result);
  const std::string now = util::iso_utc(clock.now());
  con.exec("UPDATE mcp_connections SET state = 'connected', failures = 0, last_ok = ?1, last_error = NULL,"
           " retry_at = NULL, updated_at = ?1 WHERE id = ?2",
           {now, b.connection_id});
  con.exec("INSERT INTO heartbeats (connector, last_ok, last_error) VALUES (?1, ?2, NULL)"
           " ON CONFLICT(connector) DO UPDATE SET last_ok = excluded.last_ok, last_error = NULL",
           {"mcp:" + b.connection_id, now});
  // The receipt is keyed by the action, so action 7 is stored with record_id "7" and the result's
  // digest as revision. A row that conflicts with an existing one is skipped without an error.
  con.exec("INSERT OR IGNORE INTO mcp_receipts (connection_id, source, record_id, revision, received_at)"
           " VALUES (?1, 'action', ?2, ?3, ?4)",
           {b.connection_id, std::to_string(action_id), digest, now});
  return "MCP tool completed; response digest " + digest;
}

}  // namespace kavio::actions::executors::mcp
