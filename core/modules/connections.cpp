/*
 * Builds the connections view of one module, or of the "all" wing, as a JSON object. The
 * connections come from a listing function installed through set_capability_listing. project()
 * maps each one to a permission source, drops those that cannot feed the module, and joins the
 * rest with their source_permissions row to derive a status. The listing should be installed
 * before project() is called, since without it the view has no sources.
 */
#include "modules/connections.hpp"

#include <nlohmann/json.hpp>

#include "modules/catalog.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "util/seams.hpp"

namespace kavio::modules {

using nlohmann::ordered_json;

namespace {

// A function-local static is built on first use, so the seam can be reached during static
// initialisation whatever the order of the source files.
std::function<ordered_json(store::Db&)>& listing_seam() {
  static std::function<ordered_json(store::Db&)> seam;
  return seam;
}

}  // namespace

void set_capability_listing(std::function<ordered_json(store::Db&)> listing) { listing_seam() = std::move(listing); }
KAVIO_SEAM("modules.capability_listing", listing_seam());

ordered_json capability_listing(store::Db& con) {
  const auto& seam = listing_seam();
  // With no listing installed the result is an empty array, so callers can loop over it without a
  // check.
  return seam ? seam(con) : ordered_json::array();
}

// On by default: a missing key counts as enabled. Once the key is stored, only the exact text "1"
// does, so "true" means off.
bool agency_enabled(store::Db& con) {
  auto v = store::kv_get(con, "agency.enabled");
  return !v || *v == "1";
}

namespace {

// Maps a connection id to the source name used for permissions and module switches. "notes"
// becomes "mcp_notes", "native-mail-reader" becomes "mail", and native ids starting with
// "native-calendar-" share "calendar"; other native ids just lose their prefix. The empty result
// for "native-actions" tells project() to leave that connection out.
std::string permission_source(const std::string& id) {
  if (id == "native-actions") return "";
  if (id.rfind("native-", 0) != 0) return "mcp_" + id;
  // 7 is the length of "native-".
  const std::string rest = id.substr(7);
  if (rest.rfind("calendar-", 0) == 0 || rest.rfind("google-calendar", 0) == 0) return "calendar";
  if (rest.rfind("browser-", 0) == 0) return "browser";
  if (rest == "mail-reader") return "mail";
  return rest;
}

// Keeps "not set" apart from "no": an absent value becomes null, and project() treats only false
// as a denial.
ordered_json flag_or_null(const std::optional<std::int64_t>& v) { return v ? ordered_json(*v != 0) : ordered_json(); }

}  // namespace

ordered_json project(store::Db& con, const std::string& module_id) {
  const bool is_all = module_id == "all";
  if (!is_all && !exists(con, module_id)) throw NoSuchModule();
  // The "all" wing shows a source as soon as at least one module uses it; a single module goes by
  // its own switch.
  auto on_here = [&](const std::string& source) {
    return is_all ? !scope::modules_for_source(con, source).empty() : scope::is_on(con, module_id, source);
  };

  ordered_json sources = ordered_json::array();
  std::map<std::string, ordered_json> linked;
  for (const auto& conn : capability_listing(con)) {
    const std::string id = conn.value("id", "");
    const bool native = id.rfind("native-", 0) == 0;
    const ordered_json caps = conn.contains("capabilities") && conn["capabilities"].is_array() ? conn["capabilities"]
                                                                                              : ordered_json::array();
    bool has_read = false, read_available = false;
    for (const auto& c : caps) {
      const std::string mode = c.value("mode", "");
      if (c.value("kind", "") == "tool" && mode == "action") {
        const std::string at = c.contains("action_type") && c["action_type"].is_string() ? c["action_type"].get<std::string>()
                                                                                         : "mcp.call";
        linked[at].push_back(ordered_json{{"connection_id", id},       {"tool", c.value("name", "")},
                                          {"title", c.value("title", "")}, {"selected", c.value("selected", false)},
                                          {"state", c.value("state", "")}, {"connection_state", conn.value("state", "")},
                                          {"scope", "shared"}});
      }
      // Observation tools can make a source available but do not count as has_read, so a
      // non-native connection that offers nothing else still needs a polled feed to be listed.
      if (mode == "read") has_read = true;
      if ((mode == "read" || mode == "observation") && c.value("state", "") == "available") read_available = true;
    }
    const std::string psource = permission_source(id);
    bool feed = false;
    // A non-native connection without read tools can still deliver data when its manifest asks for
    // polling. The manifest is consulted only in that case.
    if (!native && !has_read) {
      auto manifest = con.scalar_text("SELECT manifest FROM mcp_connections WHERE id = ?", {id});
      if (manifest) {
        // Parsing with exceptions off turns broken JSON into a discarded value, which is not an
        // object, so feed stays false. A poll entry of null, false or 0 also means no polling.
        const auto m = ordered_json::parse(*manifest, nullptr, false);
        feed = m.is_object() && m.contains("poll") && !m["poll"].is_null() && m["poll"] != false && m["poll"] != 0;
      }
    }
    // Connections that bring no data to this module end here. on_here comes last, so its scope
    // lookup is skipped when a cheaper test already decides.
    if (psource.empty() || (!native && !has_read && !feed) || !on_here(psource)) continue;
    auto perm = con.query_one("SELECT collect, derive, proactive FROM source_permissions WHERE source = ?", {psource});
    ordered_json permission = ordered_json::object();
    permission["source"] = psource;
    // Tells a missing permission row from one whose flags are null; both show null flags below.
    permission["explicit"] = perm.has_value();
    permission["collect"] = perm ? flag_or_null(perm->opt_int("collect")) : ordered_json();
    permission["derive"] = perm ? flag_or_null(perm->opt_int("derive")) : ordered_json();
    permission["proactive"] = perm ? flag_or_null(perm->opt_int("proactive")) : ordered_json();
    std::string status;
    const std::string state = conn.value("state", "");
    const bool has_error = conn.contains("last_error") && !conn["last_error"].is_null() && conn["last_error"] != "";
    // The first match wins, so the order sets the priority: a switched-off connection with an
    // error reads "off", and a denied one with an error reads "permission_denied". A connected
    // source with neither an available read or observation tool nor a feed ends as "not_enabled".
    if (!conn.value("enabled", true)) status = "off";
    else if (permission["collect"] == false) status = "permission_denied";
    else if (has_error || state == "degraded") status = "failed";
    else if (state != "connected") status = "unverified";
    else if (read_available || feed) status = "available";
    else status = "not_enabled";
    ordered_json capabilities = ordered_json::array();
    for (const auto& c : caps)
      capabilities.push_back(ordered_json{{"name", c.value("name", "")},
                                          {"title", c.value("title", "")},
                                          {"description", c.value("description", "")},
                                          {"kind", c.value("kind", "")},
                                          {"mode", c.value("mode", "")},
                                          {"selected", c.value("selected", false)},
                                          {"state", c.value("state", "")},
                                          {"action_type", c.contains("action_type") ? c["action_type"] : ordered_json()}});
    ordered_json e = ordered_json::object();
    e["id"] = id;
    e["native"] = native;
    e["enabled"] = conn.value("enabled", true);
    e["state"] = state;
    e["last_ok"] = conn.contains("last_ok") ? conn["last_ok"] : ordered_json();
    e["last_error"] = conn.contains("last_error") ? conn["last_error"] : ordered_json();
    e["discovered"] = conn.contains("discovered") ? conn["discovered"] : ordered_json();
    // May be moved from only now, because the status chain above still reads it.
    e["permission"] = std::move(permission);
    e["status"] = status;
    e["active"] = status == "available";
    e["capabilities"] = std::move(capabilities);
    e["module_source"] = psource;
    // Constant, since sources that are off here were skipped above.
    e["module_on"] = true;
    e["label"] = scope::label(psource);
    e["scope"] = is_all ? "shared" : "module";
    sources.push_back(std::move(e));
  }

  // Actions come from the policy listing of the action outbox, which has no
  // registered types yet.
  ordered_json actions = ordered_json::array();

  // Lists what the module has switched off, so those sources can still be named although they are
  // missing from sources. It stays empty for "all", which has no switches of its own.
  ordered_json switched_off = ordered_json::array();
  if (!is_all)
    for (const auto& r : con.query("SELECT source FROM module_sources WHERE module = ? AND enabled = 0 ORDER BY source",
                                   {module_id}))
      switched_off.push_back(ordered_json{{"source", r.get_text("source")}, {"label", scope::label(r.get_text("source"))}});

  ordered_json out = ordered_json::object();
  // The id was checked at the top, so the fallback in the lambda is reached only if the row has
  // gone since then.
  out["module"] = to_json(is_all ? all_module() : [&] {
    for (auto& m : catalog(con))
      if (m.id == module_id) return m;
    return all_module();
  }());
  if (is_all) out["module"]["synthetic"] = true;
  out["scope"] = is_all ? "shared" : "module";
  out["agency_enabled"] = agency_enabled(con);
  out["sources"] = std::move(sources);
  out["actions"] = std::move(actions);
  out["switched_off"] = std::move(switched_off);
  // Links to the module's own section: "work" gives "/settings#module-work".
  out["settings_url"] = is_all ? "/settings" : "/settings#module-" + module_id;
  return out;
}

}  // namespace kavio::modules
