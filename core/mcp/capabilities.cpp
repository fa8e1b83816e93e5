#include "mcp/capabilities.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "accounts/source_permissions.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "mcp/catalogue_rank.hpp"
#include "mcp/connections.hpp"
#include "mcp/feeds.hpp"
#include "mcp/native_sources.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/jsonschema.hpp"
#include "util/strict_json.hpp"
#include "util/json_values.hpp"

namespace kavio::mcp::capabilities {

namespace {

Json cap_parse(const std::optional<std::string>& text) {
  if (!text) return Json::object();
  auto v = util::try_parse_strict_json(*text);
  return v && v->is_object() ? *v : Json::object();
}

Json cap_nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool cap_read_only(const Json& tool) {
  return tool.is_object() && tool.contains("annotations") && tool["annotations"].is_object() &&
         tool["annotations"].contains("readOnlyHint") && tool["annotations"]["readOnlyHint"] == true;
}

bool cap_bound_to(const Json& manifest, const char* key, const std::string& name, const std::string& fp) {
  const Json b = manifest.value(key, Json::object());
  return b.is_object() && b.contains(name) && b[name].is_string() && b[name].get<std::string>() == fp;
}

bool cap_named_in(const Json& manifest, const char* key, const std::string& name) {
  const Json b = manifest.value(key, Json::object());
  return b.is_object() && b.contains(name);
}

std::string cap_native_action_type(const std::string& tool) {
  for (const auto& [t, type] : NATIVE_ACTION_TYPES())
    if (t == tool) return type;
  return "";
}

std::string cap_title(const Json& item, const std::string& name) {
  const std::string t = util::text_of(item, "title");
  if (!t.empty()) return t;
  std::string out = name;
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

Json cap_tool_entry(const std::string& id, bool native, bool enabled, const Json& manifest, const Json& inventory,
                    const std::string& name, const Json& tool) {
  const std::string fp = fingerprint(tool);
  const bool read_tool = cap_read_only(tool);
  bool bound = false;
  if (id == "native-actions") {
    const Json configured = inventory.value("configured_tools", Json::array());
    bound = configured.is_array() && std::find(configured.begin(), configured.end(), Json(name)) != configured.end();
  } else if (native) {
    bound = native_sources::source_tool(id) == name;
  } else {
    bound = cap_bound_to(manifest, read_tool ? "read_tools" : "write_tools", name, fp);
  }
  const bool action_bound = !native && cap_bound_to(manifest, "write_tools", name, fp);
  const bool selected = bound || action_bound;
  std::string state;
  if (!enabled) state = "off";
  else if (selected) state = "available";
  else if (cap_named_in(manifest, "read_tools", name) || cap_named_in(manifest, "write_tools", name)) state = "changed";
  else state = "not_enabled";
  std::string mode;
  if (id == "native-actions") mode = cap_native_action_type(name).empty() ? "read" : "action";
  else if (native) mode = "observation";
  else mode = action_bound || !read_tool ? "action" : "read";
  const std::string action_type = id == "native-actions" ? cap_native_action_type(name) : "";
  return Json{{"name", name},
              {"title", cap_title(tool, name)},
              {"description", util::text_of(tool, "description")},
              {"kind", "tool"},
              {"mode", mode},
              {"selected", selected},
              {"state", state},
              {"schema_hash", fp},
              {"input_schema", tool.is_object() && tool.contains("inputSchema") ? tool["inputSchema"] : Json::object()},
              {"output_schema", tool.is_object() && tool.contains("outputSchema") ? tool["outputSchema"] : Json(nullptr)},
              {"annotations",
               tool.is_object() && tool.contains("annotations") ? tool["annotations"] : Json::object()},
              {"action_type", action_type.empty() ? Json(nullptr) : Json(action_type)}};
}

void cap_extras(Json& out, const Json& inventory, const char* key, const char* kind) {
  if (!inventory.contains(key)) return;
  const Json& items = inventory[key];
  auto add = [&](const Json& raw) {
    const Json item = raw.is_string() ? Json{{"uri", raw}} : raw;
    std::string name = util::text_of(item, "name");
    if (name.empty()) name = util::text_of(item, "uri");
    if (name.empty()) name = util::text_of(item, "uriTemplate");
    if (name.empty()) name = kind;
    const std::string title = util::text_of(item, "title");
    out.push_back(Json{{"name", name},
                       {"title", title.empty() ? name : title},
                       {"description", util::text_of(item, "description")},
                       {"kind", kind},
                       {"state", "listed_only"},
                       {"metadata", item}});
  };
  if (items.is_array())
    for (const auto& i : items) add(i);
  else if (items.is_object())
    for (const auto& [k, v] : items.items()) {
      Json item = v;
      if (item.is_object() && !item.contains("name")) item["name"] = k;
      add(item);
    }
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& NATIVE_ACTION_TYPES() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"smtp_send", "email.send"},          {"unsubscribe_one_click", "email.unsubscribe"},
      {"caldav_create", "calendar.create"}, {"google_create", "calendar.create"},
      {"caldav_update", "calendar.update"}, {"google_update", "calendar.update"},
      {"caldav_cancel", "calendar.cancel"}, {"google_cancel", "calendar.cancel"},
      {"whatsapp_send", "whatsapp.send"}};
  return v;
}

Json listing(store::Db& con) {
  Json out = Json::array();
  for (const auto& r : con.query(
           "SELECT id, enabled, state, last_ok, last_error, manifest, inventory FROM mcp_connections ORDER BY id")) {
    const std::string id = r.get_text("id");
    const bool native = id.rfind("native-", 0) == 0;
    const bool enabled = r.opt_int("enabled").value_or(0) == 1;
    const Json manifest = cap_parse(r.opt_text("manifest"));
    const Json inventory = cap_parse(r.opt_text("inventory"));
    Json feed = nullptr;
    if (!native) {
      const bool configured = feeds::binding(id, manifest).has_value();
      const auto checked = con.scalar_text("SELECT updated_at FROM mcp_cursors WHERE connection_id = ? AND stream = ?",
                                           {id, feeds::STREAM});
      const auto error = r.opt_text("last_error");
      std::string detail;
      if (!configured) {
        detail = "Available for lookup when Kavio works on a thread; automatic import is not configured.";
      } else if (error && !error->empty()) {
        std::string e = *error;
        std::replace(e.begin(), e.end(), '_', ' ');
        detail = "Source import needs attention: " + e + ".";
      } else if (checked) {
        detail = "Source import checked " + *checked + ".";
      } else {
        detail = "Waiting for the first source read.";
      }
      feed = Json{{"configured", configured}, {"last_read", cap_nullable(checked)}, {"detail", detail}};
    }
    Json caps = Json::array();
    const Json tools = inventory.value("tools", Json::object());
    if (tools.is_object())
      for (const auto& [name, tool] : tools.items())
        caps.push_back(cap_tool_entry(id, native, enabled, manifest, inventory, name, tool));
    cap_extras(caps, inventory, "resources", "resource");
    cap_extras(caps, inventory, "resource_templates", "resource_template");
    cap_extras(caps, inventory, "prompts", "prompt");
    out.push_back(Json{{"id", id},
                       {"native", native},
                       {"enabled", enabled},
                       {"feed", feed},
                       {"state", cap_nullable(r.opt_text("state"))},
                       {"last_ok", cap_nullable(r.opt_text("last_ok"))},
                       {"last_error", cap_nullable(r.opt_text("last_error"))},
                       {"location", manifest.contains("location") ? manifest["location"] : Json(nullptr)},
                       {"capabilities", caps},
                       {"server_capabilities", inventory.contains("capabilities") && inventory["capabilities"].is_object()
                                                   ? inventory["capabilities"]
                                                   : Json::object()},
                       {"discovered", !inventory.empty()}});
  }
  return out;
}

Json available_tools(store::Db& con) {
  Json out = Json::array();
  std::map<std::string, std::pair<Json, Json>> stored;
  for (const auto& r : con.query("SELECT id, manifest, inventory FROM mcp_connections WHERE enabled = 1"))
    stored[r.get_text("id")] = {cap_parse(r.opt_text("manifest")), cap_parse(r.opt_text("inventory"))};
  for (const auto& c : listing(con)) {
    if (c["native"] == true || c["enabled"] != true) continue;
    const std::string id = c["id"].get<std::string>();
    const auto it = stored.find(id);
    if (it == stored.end() || connections::owner_scoped_web(id, it->second.first, "", it->second.second)) continue;
    for (const auto& t : c["capabilities"]) {
      if (t["kind"] != "tool" || t["state"] != "available") continue;
      out.push_back(Json{{"connection_id", id},
                         {"tool", t["name"]},
                         {"title", t["title"]},
                         {"description", t["description"]},
                         {"mode", t["mode"]},
                         {"schema_hash", t["schema_hash"]},
                         {"input_schema", t["input_schema"]},
                         {"action_type", "mcp.call"}});
    }
  }
  return out;
}

Json index(const Json& tools, const std::string& query, std::size_t budget) {
  if (!tools.is_array() || tools.empty()) return Json::array();
  std::vector<std::string> documents;
  for (const auto& t : tools)
    documents.push_back(util::text_of(t, "connection_id") + " " + util::text_of(t, "tool") + " " +
                        util::text_of(t, "title") + " " + util::text_of(t, "description"));
  const auto s = catalogue_rank::scores(query, documents);
  std::vector<std::size_t> order(tools.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (s[a] != s[b]) return s[a] > s[b];
    const std::string ca = util::text_of(tools[a], "connection_id"), cb = util::text_of(tools[b], "connection_id");
    if (ca != cb) return ca < cb;
    return util::text_of(tools[a], "tool") < util::text_of(tools[b], "tool");
  });
  Json out = Json::array();
  std::size_t used = 0;
  for (const std::size_t i : order) {
    const Json& t = tools[i];
    std::string description = util::text_of(t, "description");
    description = description.empty() ? util::text_of(t, "title") : privacy::cut_chars(description, 240);
    Json item{{"connection_id", util::text_of(t, "connection_id")},
              {"tool", util::text_of(t, "tool")},
              {"mode", util::text_of(t, "mode")},
              {"description", description}};
    const std::size_t size =
        privacy::char_count(util::json_text(item, util::JsonForm::Readable, util::NonAscii::Keep));
    if (used + size > budget) continue;
    used += size;
    out.push_back(std::move(item));
  }
  return out;
}

bool native_action_available(const Json& cfg, const std::string& action_type) {
  if (action_type != "whatsapp.send") return true;
  try {
    return connectors::whatsapp::sender::ready_account(connectors::whatsapp::read_sender_settings(cfg));
  } catch (const std::exception&) {
    return false;
  }
}

JudgementRead read_for_judgement(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t case_id,
                                 const Json& params, const StepRecorder& record, const ReadCall& read) {
  (void)cfg;
  const std::string id = util::text_of(params, "connection_id"), tool = util::text_of(params, "tool"),
                    hash = util::text_of(params, "schema_hash");
  const Json arguments = params.is_object() && params.contains("arguments") ? params["arguments"] : Json();
  std::optional<Json> entry;
  for (const auto& t : available_tools(con))
    if (t["mode"] == "read" && t["connection_id"] == id && t["tool"] == tool && t["schema_hash"] == hash) {
      entry = t;
      break;
    }
  if (!entry) throw AuthorityError("read_binding_changed");
  try {
    if (!arguments.is_object() || !util::jsonschema::compile((*entry)["input_schema"]).is_valid(arguments))
      throw AuthorityError("action_arguments_invalid");
  } catch (const std::exception&) {
    throw AuthorityError("action_arguments_invalid");
  }
  // Model-made arguments leave the machine: they must carry no vault value,
  // address, phone number or coordinate.
  try {
    const std::string text = util::json_text(arguments, util::JsonForm::Compact, util::NonAscii::Keep);
    if (privacy::scrub(con, text, false) != text) throw AuthorityError("action_arguments_invalid");
    privacy::leak_check(con, text);
  } catch (const std::exception&) {
    throw AuthorityError("action_arguments_invalid");
  }
  if (const auto p = accounts::read(con, "mcp_" + id); p && (!p->collect || !p->derive || !p->proactive))
    throw AuthorityError("collection_disabled");
  record(con, case_id, "mcp_read_requested", params, Json{{"status", "pending"}});
  const Json value = invoke(con, clock, id, Json::object(), tool, arguments, false, std::nullopt, read);
  const std::int64_t seq =
      record(con, case_id, "mcp_read", params, Json{{"source", id}, {"value", value}});
  std::string excerpt = util::json_text(value, util::JsonForm::Readable, util::NonAscii::Keep);
  if (privacy::char_count(excerpt) > READ_EXCERPT_CHARS)
    excerpt = privacy::cut_chars(excerpt, READ_EXCERPT_CHARS) + READ_EXCERPT_NOTE;
  return JudgementRead{"agent_step:" + std::to_string(case_id) + ":" + std::to_string(seq),
                       "MCP source " + id + ", tool " + tool + ": " + excerpt};
}

}  // namespace kavio::mcp::capabilities
