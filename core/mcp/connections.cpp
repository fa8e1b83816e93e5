/*
 * Checks connection manifests and keeps them, with the discovered inventory and the approval
 * state, in the mcp_connections table. The working order is register, discover, approve:
 * registering wipes bindings and inventory, store_inventory saves what the server offers, and an
 * approval binds tool names to the fingerprints of their definitions and enables the row. validate
 * guards a manifest both when it is registered and when stored_manifest hands it out for use.
 * Functions that can refuse do so by throwing before their first write, and those that write
 * commit as their last step.
 */
#include "mcp/connections.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include "accounts/source_permissions.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp::connections {

namespace {

// Being noreturn, it lets the code after a check rely on it, as with row-> after if (!row).
[[noreturn]] void refuse(const char* text) { throw InvalidRequest(text); }

// The top-level keys a manifest may have. Listing a key here only admits it; its value goes
// unchecked unless validate has a test for it.
const std::set<std::string>& MANIFEST_KEYS() {
  static const std::set<std::string> keys{"transport",   "location",    "command",       "args",     "env",
                                          "url",         "upstream_hosts", "secret_refs", "oauth",    "poll",
                                          "source",      "adapter",     "read_tools",    "write_tools",
                                          "resource_uris", "reviewed",  "timeout_seconds"};
  return keys;
}

bool is_text(const Json& v) { return v.is_string(); }
bool nonempty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// ok is set last, so an early return leaves it false, perhaps with other fields already filled.
// Callers test ok before they trust the rest.
struct Url {
  std::string scheme, host, port;
  bool userinfo = false, query = false, fragment = false, ok = false;
};

// scheme://[userinfo@]host[:port][/path][?query][#fragment]
Url parse_url(const std::string& text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return u;
  u.scheme = text.substr(0, sep);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), ::tolower);
  std::string rest = text.substr(sep + 3);
  u.fragment = rest.find('#') != std::string::npos;
  u.query = rest.find('?') != std::string::npos;
  // The authority is cut off before the search for @, so an @ in the path or query is not taken
  // for user info.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host starts after the last @, so an @ inside the user info cannot pass for the separator.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    u.userinfo = true;
    authority = authority.substr(at + 1);
  }
  // An address in brackets has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return u;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else {
    auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  std::transform(u.host.begin(), u.host.end(), u.host.begin(), ::tolower);
  // An empty port passes, whether or not a colon was written; the OAuth callback check asks for a
  // port itself.
  u.ok = !u.host.empty() && u.port.find_first_not_of("0123456789") == std::string::npos;
  return u;
}

std::string now_text(const util::Clock& clock) { return util::iso_utc(clock.now()); }

struct StoredRow {
  Json manifest;
  Json inventory;
};

// Gives nothing for an unknown id. A null or unparsable column reads as an empty object, while a
// value that parses is returned whatever its type and without validate, hence the is_object tests
// on inventory in the callers.
std::optional<StoredRow> stored(store::Db& con, const std::string& id) {
  auto row = con.query_one("SELECT manifest, inventory FROM mcp_connections WHERE id = ?", {id});
  if (!row) return std::nullopt;
  StoredRow s;
  s.manifest = util::try_parse_strict_json(row->opt_text("manifest").value_or("{}")).value_or(Json::object());
  s.inventory = util::try_parse_strict_json(row->opt_text("inventory").value_or("{}")).value_or(Json::object());
  return s;
}

std::string compact(const Json& v) { return util::json_text(v, util::JsonForm::Compact, util::NonAscii::Keep); }

// name -> fingerprint of each named tool of the inventory; names must be a non-empty list.
Json bound_tools(const Json& names, const Json& inventory) {
  // An empty list is refused, so an approval cannot be used to clear bindings. A name given twice
  // ends as one key.
  if (!names.is_array() || names.empty()) refuse("Discover and review each named tool first");
  // Stays null before a first discovery, and then the loop refuses the first name it meets.
  const Json* tools = inventory.is_object() && inventory.contains("tools") ? &inventory["tools"] : nullptr;
  Json out = Json::object();
  for (const auto& n : names) {
    if (!n.is_string() || !tools || !tools->is_object() || !tools->contains(n.get<std::string>()))
      refuse("Discover and review each named tool first");
    out[n.get<std::string>()] = fingerprint((*tools)[n.get<std::string>()]);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& POLL_ADAPTERS() {
  static const std::vector<std::string> v{"notes_v1", "tasks_v1", "messages_v1", "observations_v1"};
  return v;
}

const std::vector<std::string>& POLL_FIELDS() {
  static const std::vector<std::string> v{"tool", "adapter", "arguments", "since_argument", "cursor_argument",
                                          "since_format", "owner_only"};
  return v;
}

// Throws at the first rule broken and otherwise returns the manifest as it was given. Defaults
// such as an empty args list or 30 seconds serve the checks only and are not written into the
// result.
Json validate(const Json& manifest) {
  if (!manifest.is_object()) refuse("Unsupported connection fields");
  for (const auto& [k, v] : manifest.items())
    if (!MANIFEST_KEYS().count(k)) refuse("Unsupported connection fields");
  Json m = manifest;
  // A missing key reads as null, which equals neither word, so leaving it out is refused like a
  // wrong value.
  const Json transport = m.value("transport", Json());
  if (transport != "stdio" && transport != "http") refuse("Choose stdio or http");
  const Json location = m.value("location", Json());
  if (location != "local" && location != "provider")
    refuse("Private sources require a local server or their original provider");
  // The transport settles the location: stdio goes only with local, http only with provider.
  if (transport == "stdio") {
    if (location != "local" || !m.contains("command") || !is_text(m["command"])) refuse("A local executable is required");
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // path begins with a slash.
    if (m["command"].get<std::string>().rfind("/", 0) != 0)
      refuse("Use an installed absolute executable path; no automatic package downloads");
    const Json args = m.value("args", Json::array());
    if (!args.is_array() || !std::all_of(args.begin(), args.end(), is_text)) refuse("Arguments must be a list of strings");
  } else {
    const Json url = m.value("url", Json());
    Url u = url.is_string() ? parse_url(url.get<std::string>()) : Url{};
    if (!u.ok || u.scheme != "https" || u.userinfo || u.query || u.fragment)
      refuse("Use an HTTPS MCP URL without embedded credentials");
    const Json hosts = m.value("upstream_hosts", Json::array());
    bool listed = false;
    if (hosts.is_array())
      for (const auto& h : hosts)
        if (h.is_string()) {
          std::string lower = h.get<std::string>();
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          // Both sides are in lower case and must be equal as a whole, without the port: a listed
          // parent domain does not admit its subdomains.
          listed = listed || lower == u.host;
        }
    if (location != "provider" || !listed) refuse("Remote private data must stay with its reviewed original provider");
  }
  if (m.contains("oauth")) {
    const Json& o = m["oauth"];
    std::set<std::string> keys;
    if (o.is_object())
      for (const auto& [k, v] : o.items()) keys.insert(k);
    // The key sets are compared whole, so a missing or an extra key is refused. That also makes
    // the o["scope"] style of lookup below sound, since indexing a const object needs the key to
    // exist.
    const std::set<std::string> four{"scope", "account", "client_id", "redirect_uri"};
    std::set<std::string> five = four;
    five.insert("dcr");
    if (transport != "http" || !o.is_object() || (keys != four && keys != five))
      refuse("OAuth needs a fixed public client and a Keychain account");
    if (o.contains("dcr") && !o["dcr"].is_boolean()) refuse("OAuth dcr must be true or false");
    // With dcr true the client_id may be an empty string, but the key must still be there.
    const bool dcr = o.value("dcr", false);
    if (!nonempty_text(o["scope"]) || !nonempty_text(o["account"]) || !nonempty_text(o["redirect_uri"]) ||
        !is_text(o["client_id"]) || (o["client_id"].get_ref<const std::string&>().empty() && !dcr))
      refuse("OAuth fields must be non-empty strings");
    // The host is compared as text, so localhost is refused although it usually means the same
    // machine, and the port must be written out.
    Url cb = parse_url(o["redirect_uri"].get<std::string>());
    if (!cb.ok || cb.scheme != "http" || cb.host != "127.0.0.1" || cb.port.empty())
      refuse("OAuth callback must use an explicit loopback port");
    if (cb.userinfo || cb.query || cb.fragment) refuse("Invalid OAuth callback");
  }
  // An empty poll object counts as no polling at all; the same holds for env below.
  if (m.contains("poll") && !(m["poll"].is_object() && m["poll"].empty())) {
    const Json& p = m["poll"];
    if (!p.is_object()) refuse("Invalid polling binding");
    for (const auto& [k, v] : p.items())
      if (std::find(POLL_FIELDS().begin(), POLL_FIELDS().end(), k) == POLL_FIELDS().end())
        refuse("Invalid polling binding");
    const Json adapter = p.value("adapter", Json());
    if (!adapter.is_string() ||
        std::find(POLL_ADAPTERS().begin(), POLL_ADAPTERS().end(), adapter.get<std::string>()) == POLL_ADAPTERS().end() ||
        !p.contains("tool") || !is_text(p["tool"]))
      refuse("Choose a supported typed feed adapter");
    if (!p.value("arguments", Json::object()).is_object()) refuse("Polling arguments must be an object");
    // Up to 121 characters, starting with a letter or underscore; dots may follow but not lead.
    static const std::regex path_form(R"(^[A-Za-z_][A-Za-z0-9_.]{0,120}$)");
    for (const char* key : {"since_argument", "cursor_argument"})
      if (p.contains(key) && !(p[key].is_string() && std::regex_match(p[key].get<std::string>(), path_form)))
        refuse("Invalid polling argument path");
    const Json format = p.value("since_format", Json("datetime"));
    if (format != "date" && format != "datetime") refuse("Invalid polling watermark format");
    if (!p.value("owner_only", Json(false)).is_boolean()) refuse("owner_only must be true or false");
  }
  if (m.contains("env") && !(m["env"].is_object() && m["env"].empty())) {
    // Only where a local server finds its own files and the secret store;
    // any other variable could carry a credential.
    static const std::set<std::string> places = {"HOME", "PATH", "LANG", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                                 "DBUS_SESSION_BUS_ADDRESS", "KAVIO_KEYCHAIN", "KAVIO_KEYCHAIN_FILE"};
    // Starts false for http, so a remote connection with a non-empty env is refused whatever the
    // variables are.
    bool only_places = m["env"].is_object() && transport == "stdio";
    if (only_places)
      for (const auto& [k, v] : m["env"].items()) only_places = only_places && places.count(k) && v.is_string();
    if (!only_places) refuse("Store credentials in Keychain and use secret_refs");
  }
  // The type is settled here so that the loops below can walk these members by name.
  for (const char* key : {"secret_refs", "read_tools", "write_tools"})
    if (m.contains(key) && !m[key].is_object()) refuse("Capability and credential bindings must be objects");
  if (m.contains("upstream_hosts") && !m["upstream_hosts"].is_array()) refuse("Upstream hosts must be a list");
  static const std::regex env_name(R"(^[A-Z][A-Z0-9_]{0,80}$)");
  const Json refs = m.value("secret_refs", Json::object());
  for (const auto& [name, ref] : refs.items()) {
    if (!std::regex_match(name, env_name)) refuse("Invalid credential environment name");
    // Exactly these two members, so a credential's value cannot be written beside its reference.
    if (!ref.is_object() || ref.size() != 2 || !ref.contains("service") || !ref.contains("account") ||
        !nonempty_text(ref["service"]) || !nonempty_text(ref["account"]))
      refuse("Credentials must be named Keychain references");
  }
  for (const char* key : {"read_tools", "write_tools"}) {
    const Json bindings = m.value(key, Json::object());
    // Only the form is checked, 64 lower-case hex digits. Whether a fingerprint still fits the
    // discovered tool is not asked here.
    for (const auto& [name, fp] : bindings.items())
      if (!fp.is_string() || fp.get_ref<const std::string&>().size() != 64 ||
          fp.get_ref<const std::string&>().find_first_not_of("0123456789abcdef") != std::string::npos)
        refuse("Bindings require the reviewed tool schema fingerprint");
  }
  // Both ends are allowed and so are fractions: 1, 1.5 and 120 pass, 0.5 and 121 do not.
  const Json timeout = m.value("timeout_seconds", Json(30));
  if (!timeout.is_number() || timeout.get<double>() < 1 || timeout.get<double>() > 120)
    refuse("Timeout must be between 1 and 120 seconds");
  return m;
}

// One sign is enough: the id, the adapter, the tool asked about, a bound or discovered tool name,
// a credential name, or a package in the command line. Callers that ask about the connection as a
// whole pass an empty tool name, which matches nothing.
bool owner_scoped_web(const std::string& id, const Json& manifest, const std::string& tool_name, const Json& inventory) {
  static const std::set<std::string> web_tools{"brave_web_search",   "brave_local_search", "brave_place_search",
                                               "brave_news_search",  "brave_image_search", "brave_video_search",
                                               "brave_summarizer",   "brave_llm_context"};
  if (id == WEB_SEARCH_ID || id == WEB_FETCH_ID) return true;
  if (manifest.value("adapter", Json()) == WEB_FETCH_ADAPTER) return true;
  if (web_tools.count(tool_name)) return true;
  for (const char* key : {"read_tools", "write_tools"}) {
    const Json bindings = manifest.value(key, Json::object());
    if (bindings.is_object())
      for (const auto& [name, _] : bindings.items())
        if (web_tools.count(name)) return true;
  }
  // A single such tool in the inventory marks the whole connection, even if it was never approved.
  if (inventory.is_object() && inventory.contains("tools") && inventory["tools"].is_object())
    for (const auto& [name, _] : inventory["tools"].items())
      if (web_tools.count(name)) return true;
  const Json refs = manifest.value("secret_refs", Json::object());
  if (refs.is_object() && (refs.contains("BRAVE_API_KEY") || refs.contains("BRAVE_API_KEY_FILE"))) return true;
  // The command and its arguments are searched for a package name as a substring, so a path before
  // it or a version tag after it does not hide it. Entries that are not text are skipped, because
  // the manifest may not have been through validate.
  std::vector<std::string> words;
  if (manifest.value("command", Json()).is_string()) words.push_back(manifest["command"]);
  const Json args = manifest.value("args", Json::array());
  if (args.is_array())
    for (const auto& a : args)
      if (a.is_string()) words.push_back(a);
  for (const auto& w : words)
    for (const char* pkg : {"@brave/brave-search-mcp-server", "@modelcontextprotocol/server-brave-search",
                            "mcp/brave-search"})
      if (w.find(pkg) != std::string::npos) return true;
  return false;
}

// The whole manifest goes into the fingerprint, so a binding covers its timeout and approved tools
// as well as the server it names.
std::string web_binding(const std::string& id, const std::string& name, const Json& manifest) {
  return fingerprint(Json{{"connection", id}, {"tool", name}, {"manifest", manifest}});
}

// Adds a connection or replaces the manifest of an existing one; either way it must be discovered
// and approved before use. An id has 1 to 60 characters, and the prefix native- is reserved.
void register_connection(store::Db& con, const util::Clock& clock, const std::string& id, const Json& manifest) {
  static const std::regex id_form("^[a-z][a-z0-9_-]{0,59}$");
  if (!std::regex_match(id, id_form) || id.rfind("native-", 0) == 0) refuse("Invalid or reserved connection id");
  Json m = validate(manifest);
  if (auto row = stored(con, id)) {
    // These keys say which server and account the id stands for, so they may not change under it;
    // a key absent on both sides compares equal. Others, such as poll or timeout_seconds, may
    // differ.
    for (const char* key : {"transport", "url", "command", "args", "secret_refs", "oauth"})
      if (row->manifest.value(key, Json()) != m.value(key, Json()))
        refuse("Use a new connection id for a different server or account; source identities must not collide");
  }
  // Whatever the given manifest claims about approvals is discarded, so a file cannot approve its
  // own tools.
  m["read_tools"] = Json::object();
  m["write_tools"] = Json::object();
  m["resource_uris"] = Json::array();
  m["reviewed"] = false;
  const std::string now = now_text(clock);
  // On an existing id the row is also disabled and its inventory emptied, so tools approved
  // earlier have to be discovered again. The failure count and retry time are left as they are.
  con.exec(
      "INSERT INTO mcp_connections (id, manifest, updated_at) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "manifest = excluded.manifest, enabled = 0, state = 'disabled', inventory = '{}', updated_at = excluded.updated_at",
      {id, compact(m), now});
  con.commit();
}

// Binds the named tools as reads and enables the connection. One unfit tool refuses the whole
// list, before anything is written.
void approve_reads(store::Db& con, const util::Clock& clock, const std::string& id, const Json& names) {
  auto row = stored(con, id);
  if (!row) refuse("Unknown connection");
  Json bound = bound_tools(names, row->inventory);
  for (const auto& [name, _] : bound.items()) {
    const Json& tool = row->inventory["tools"][name];
    const Json* ann = tool.is_object() && tool.contains("annotations") ? &tool["annotations"] : nullptr;
    // The hint must be the JSON value true: a missing hint, the text "true" or the number 1 is
    // refused.
    if (!ann || !ann->is_object() || !ann->contains("readOnlyHint") || (*ann)["readOnlyHint"] != true)
      refuse("Only explicitly read-only tools can be bound to observation");
  }
  Json m = row->manifest;
  // Replaces the earlier reads; write_tools keeps what it had.
  m["read_tools"] = std::move(bound);
  m["reviewed"] = true;
  // The permission is recorded under mcp_ and the id, so the connection notes becomes mcp_notes.
  accounts::grant_if_undecided(con, "mcp_" + id);
  // Clearing failures, retry_at and last_error keeps an old back-off from holding up the newly
  // approved connection.
  con.exec(
      "UPDATE mcp_connections SET manifest = ?, enabled = 1, state = 'ready', failures = 0, retry_at = NULL, "
      "last_error = NULL, updated_at = ? WHERE id = ?",
      {compact(m), now_text(clock), id});
  con.commit();
}

void approve_actions(store::Db& con, const util::Clock& clock, const std::string& id, const Json& names) {
  // An id with the native- prefix is not looked up at all and gets the same refusal as an unknown
  // one.
  auto row = id.rfind("native-", 0) == 0 ? std::nullopt : stored(con, id);
  if (!row) refuse("Select a separate action-capable connection");
  if (owner_scoped_web(id, row->manifest, "", row->inventory)) refuse("Public web tools are owner-scoped reads");
  Json m = row->manifest;
  // The tools bound here need no hint, unlike those in approve_reads. The reads already bound
  // stay.
  m["write_tools"] = bound_tools(names, row->inventory);
  m["reviewed"] = true;
  con.exec("UPDATE mcp_connections SET manifest = ?, enabled = 1, state = 'ready', updated_at = ? WHERE id = ?",
           {compact(m), now_text(clock), id});
  con.commit();
}

// Sets reads and writes together from one selection, which maps each tool name to the fingerprint
// the owner was shown. Both sets are replaced, so a tool missing from the selection loses its
// binding.
void configure_tools(store::Db& con, const util::Clock& clock, const std::string& id, const Json& selected) {
  auto row = id.rfind("native-", 0) == 0 ? std::nullopt : stored(con, id);
  if (!row) refuse("Native capabilities are managed by source settings");
  if (!selected.is_object()) refuse("Expected selected tools and their displayed versions");
  const Json tools = row->inventory.is_object() ? row->inventory.value("tools", Json::object()) : Json::object();
  Json reads = Json::object(), writes = Json::object();
  for (const auto& [name, shown] : selected.items()) {
    // The shown fingerprint is compared with one computed from the inventory as it is now. If a
    // discovery has changed the tool since it was displayed, nothing is saved.
    if (!tools.is_object() || !tools.contains(name) || !shown.is_string() ||
        fingerprint(tools[name]) != shown.get_ref<const std::string&>())
      refuse("Capabilities changed; refresh before saving");
    const Json& tool = tools[name];
    // Only an explicit true makes a read. With tool a hinted true and tool b without a hint, a
    // goes to reads and b to writes.
    const bool read_only = tool.is_object() && tool.contains("annotations") && tool["annotations"].is_object() &&
                           tool["annotations"].contains("readOnlyHint") && tool["annotations"]["readOnlyHint"] == true;
    (read_only ? reads : writes)[name] = shown;
  }
  // A web connection may still be saved with reads alone.
  if (!writes.empty() && owner_scoped_web(id, row->manifest, "", row->inventory))
    refuse("Public web tools are owner-scoped reads");
  Json m = row->manifest;
  m["read_tools"] = reads;
  m["write_tools"] = writes;
  m["reviewed"] = true;
  if (!reads.empty()) accounts::grant_if_undecided(con, "mcp_" + id);
  // An empty selection is valid: it clears both bindings and disables the connection.
  const bool any = !selected.empty();
  con.exec("UPDATE mcp_connections SET manifest = ?, enabled = ?, state = ?, last_error = NULL, updated_at = ? WHERE id = ?",
           {compact(m), any ? 1 : 0, std::string(any ? "ready" : "disabled"), now_text(clock), id});
  con.commit();
}

// The bindings and inventory stay in the row. An unknown id matches no row and raises no error.
void disable(store::Db& con, const util::Clock& clock, const std::string& id) {
  con.exec("UPDATE mcp_connections SET enabled = 0, state = 'disabled', updated_at = ? WHERE id = ?",
           {now_text(clock), id});
  con.commit();
}

// Replaces the inventory alone. Bindings keep the fingerprints of the definitions that were
// approved, so a changed tool no longer matches its binding. An unknown id changes nothing,
// silently.
void store_inventory(store::Db& con, const std::string& id, const Json& inventory) {
  con.exec("UPDATE mcp_connections SET inventory = ? WHERE id = ?", {compact(inventory), id});
  con.commit();
}

// Validated again on the way out, so a stored manifest that breaks the present rules is refused
// instead of being used.
Json stored_manifest(store::Db& con, const std::string& id) {
  auto row = stored(con, id);
  if (!row) refuse("Unknown connection");
  return validate(row->manifest);
}

// Manifests and inventories are not selected, so the listing shows state only. An empty text
// column becomes null, an empty number 0.
Json list_connections(store::Db& con) {
  Json out = Json::array();
  for (const auto& r : con.query(
           "SELECT id, enabled, state, failures, retry_at, last_ok, last_error, updated_at FROM mcp_connections "
           "ORDER BY id")) {
    auto text = [&](const char* k) { return r.opt_text(k) ? Json(*r.opt_text(k)) : Json(nullptr); };
    out.push_back(Json{{"id", r.get_text("id")},
                       {"enabled", r.opt_int("enabled").value_or(0)},
                       {"state", text("state")},
                       {"failures", r.opt_int("failures").value_or(0)},
                       {"retry_at", text("retry_at")},
                       {"last_ok", text("last_ok")},
                       {"last_error", text("last_error")},
                       {"updated_at", text("updated_at")}});
  }
  return out;
}

}  // namespace kavio::mcp::connections
