#include "mcp/signin.hpp"

#include <algorithm>
#include <iostream>

#include "browser/browser_opener.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/connections.hpp"
#include "mcp/session.hpp"
#include "store/db.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp::signin {

namespace {

std::shared_ptr<Slot> slot_of(Host& host, const std::string& id, bool create) {
  std::lock_guard lock(host.mu);
  auto it = host.slots.find(id);
  if (it != host.slots.end()) return it->second;
  if (!create) return nullptr;
  return host.slots[id] = std::make_shared<Slot>();
}

void say(const Host& host, const std::string& line) {
  if (host.diagnostic) host.diagnostic(line);
  else std::cerr << line << std::endl;
}

std::optional<Json> row_manifest(store::Db& con, const std::string& id) {
  auto text = con.scalar_text("SELECT manifest FROM mcp_connections WHERE id = ?", {id});
  if (!text) return std::nullopt;
  return util::try_parse_strict_json(*text).value_or(Json::object());
}

std::optional<Json> catalogue_sign_in(const std::string& id) {
  auto e = catalogue::entry(id);
  if (!e || !catalogue::signs_in(*e)) return std::nullopt;
  return e;
}

struct OAuthOf {
  bool registered = false;
  std::optional<Json> block;
};

// The row's oauth block when the row exists, else the catalogue entry's.
OAuthOf oauth_of(store::Db& con, const std::string& id) {
  OAuthOf out;
  if (auto m = row_manifest(con, id)) {
    out.registered = true;
    if (m->contains("oauth") && (*m)["oauth"].is_object()) out.block = (*m)["oauth"];
    return out;
  }
  if (auto e = catalogue_sign_in(id)) out.block = catalogue::manifest(*e)["oauth"];
  return out;
}

Json resolve_manifest(Host& host, store::Db& con, const std::string& id) {
  Json manifest;
  if (row_manifest(con, id)) {
    // Registering again would revoke its approved reads.
    manifest = connections::stored_manifest(con, id);
  } else {
    auto e = catalogue_sign_in(id);
    if (!e) throw connections::InvalidRequest("Unknown connection");
    manifest = catalogue::manifest(*e);
    connections::register_connection(con, *host.clock, id, manifest);
    manifest = connections::stored_manifest(con, id);
  }
  if (!manifest.contains("oauth")) throw connections::InvalidRequest(NO_OAUTH);
  return manifest;
}

Json read_only_names(const std::string& id, const Json& inventory) {
  std::vector<std::string> allowed;
  if (auto e = catalogue::entry(id); e && e->contains("read_tools") && (*e)["read_tools"].is_array())
    for (const auto& n : (*e)["read_tools"])
      if (n.is_string()) allowed.push_back(n.get<std::string>());
  Json names = Json::array();
  const Json tools = inventory.value("tools", Json::object());
  if (!tools.is_object()) return names;
  for (const auto& [name, def] : tools.items()) {
    const Json annotations = def.is_object() ? def.value("annotations", Json()) : Json();
    const bool read_only = annotations.is_object() && annotations.value("readOnlyHint", Json()) == Json(true);
    if (!read_only) continue;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) continue;
    names.push_back(name);
  }
  return names;
}

void work(Host& host, std::shared_ptr<Slot> slot, std::string id, Json manifest) {
  const std::string account = oauth::account_of(manifest["oauth"], id);
  oauth::Opener opener = [&host, slot](const std::string& url) -> std::string {
    {
      std::lock_guard lock(slot->lock);
      if (slot->cancelled) return CANCELLED;
      slot->pending_url = url;
    }
    return host.link_opener ? host.link_opener(url) : platform::browser::open_url(url);
  };
  oauth::ConnectOptions options;
  options.runner = host.runner;
  options.ca_file = host.ca_file ? *host.ca_file : configured_ca_file();
  options.seconds = host.seconds;
  options.cancelled = [slot] {
    std::lock_guard lock(slot->lock);
    return slot->cancelled;
  };
  try {
    Json inventory = oauth::connect(manifest, opener, options);
    std::lock_guard lock(slot->lock);
    if (!slot->cancelled) {
      store::Db con = host.open_db();
      connections::store_inventory(con, id, inventory);
      const Json names = read_only_names(id, inventory);
      // Nothing read-only leaves the connection signed in with nothing enabled.
      if (!names.empty()) {
        try {
          connections::approve_reads(con, *host.clock, id, names);
        } catch (const std::exception& e) {
          say(host, "quendo: " + id + " reads not enabled: " + e.what());
        }
      }
    }
  } catch (const ConnectionFailure& e) {
    say(host, "quendo: mcp sign-in " + id + " failed: ConnectionFailure " + e.code());
    std::lock_guard lock(slot->lock);
    slot->last_error = slot->cancelled ? std::nullopt : std::optional<std::string>(FAILED);
  } catch (const std::exception& e) {
    say(host, "quendo: mcp sign-in " + id + " failed: " + std::string(e.what()));
    std::lock_guard lock(slot->lock);
    slot->last_error = slot->cancelled ? std::nullopt : std::optional<std::string>(FAILED);
  }
  std::lock_guard lock(slot->lock);
  if (slot->cancelled) oauth::forget(account, host.runner);
  slot->pending_url.reset();
  slot->running = false;
}

}  // namespace

Host::~Host() {
  std::map<std::string, std::shared_ptr<Slot>> all;
  {
    std::lock_guard lock(mu);
    all = slots;
  }
  for (auto& [id, slot] : all) {
    {
      std::lock_guard lock(slot->lock);
      slot->cancelled = true;
    }
    if (slot->thread.joinable()) slot->thread.join();
  }
}

Json status(Host& host, const std::string& id, store::Db* con) {
  if (auto slot = slot_of(host, id, false)) {
    std::lock_guard lock(slot->lock);
    if (slot->cancelled) return Json{{"state", "off"}};
    if (slot->pending_url || slot->running) {
      Json out{{"state", "pending"}};
      if (slot->pending_url) out["pending_url"] = *slot->pending_url;
      return out;
    }
    if (slot->last_error) return Json{{"state", "error"}, {"last_error", *slot->last_error}};
  }
  std::optional<store::Db> own;
  if (!con) con = &own.emplace(host.open_db());
  const OAuthOf o = oauth_of(*con, id);
  if (o.registered && o.block) {
    const std::string account = oauth::account_of(*o.block, id);
    if (oauth::has_tokens(account, host.runner)) return Json{{"state", "on"}, {"account", account}};
  }
  return Json{{"state", "off"}};
}

Json start(Host& host, const std::string& id) {
  auto slot = slot_of(host, id, true);
  bool running;
  {
    std::lock_guard lock(slot->lock);
    running = slot->running;
  }
  // A second start is a no-op while the first still holds the loopback port.
  if (running) return status(host, id);
  Json manifest;
  {
    store::Db con = host.open_db();
    manifest = resolve_manifest(host, con, id);
  }
  {
    std::lock_guard lock(slot->lock);
    if (slot->running) return Json{{"state", "pending"}};
    if (slot->thread.joinable()) slot->thread.join();
    slot->cancelled = false;
    slot->last_error.reset();
    slot->running = true;
    slot->thread = std::thread([&host, slot, id, manifest] {
      const std::string name = ("kavio-mcp-signin-" + id).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      work(host, slot, id, manifest);
    });
  }
  return status(host, id);
}

Json signout(Host& host, const std::string& id) {
  {
    store::Db con = host.open_db();
    const OAuthOf o = oauth_of(con, id);
    if (!o.block) throw connections::InvalidRequest(NO_OAUTH);
    auto slot = slot_of(host, id, true);
    std::lock_guard lock(slot->lock);
    slot->cancelled = true;
    oauth::forget(oauth::account_of(*o.block, id), host.runner);
    if (o.registered) connections::disable(con, *host.clock, id);
    slot->last_error.reset();
    slot->pending_url.reset();
  }
  return status(host, id);
}

Json statuses(Host& host, store::Db* con) {
  std::optional<store::Db> own;
  if (!con) con = &own.emplace(host.open_db());
  Json out = Json::object();
  for (const auto& row : con->query("SELECT id, manifest FROM mcp_connections ORDER BY id")) {
    const Json m = util::try_parse_strict_json(row.opt_text("manifest").value_or("{}")).value_or(Json::object());
    if (!m.is_object() || !m.contains("oauth")) continue;
    const std::string id = row.opt_text("id").value_or("");
    out[id] = status(host, id, con);
  }
  const Json listing = catalogue::catalogue();
  for (const auto& e : listing["entries"]) {
    const std::string id = e.value("id", std::string());
    if (!catalogue::signs_in(e) || out.contains(id)) continue;
    out[id] = status(host, id, con);
  }
  return out;
}

}  // namespace kavio::mcp::signin
