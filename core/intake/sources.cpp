#include "intake/sources.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "privacy/regex.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::intake::sources {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::vector<MessageSource>& declared() {
  static const std::vector<MessageSource> table = {
      {"whatsapp", "WhatsApp", {"whatsapp"}, "whatsapp", {"messages", "whatsapp", "enabled"}, true, ""},
      {"signal", "Signal", {"signal"}, "signal", {"messages", "signal", "signal_cli_path"}, false, ""},
      {"mail", "Email", {"email", "gmail", "mail"}, "mail", {"messages", "imap", "host"}, false, ""},
      {"imessage", "iMessage", {"imessage"}, "imessage", {}, true, "mac.readers.enabled"},
  };
  return table;
}

const MessageSource* by_id(const std::string& source_id) {
  for (const auto& s : declared())
    if (s.id == source_id) return &s;
  return nullptr;
}

std::string derived_label(const std::string& source_id) {
  std::string out = source_id;
  bool after_non_letter = true;
  for (char& c : out) {
    if (c == '_') c = ' ';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      if (after_non_letter && c >= 'a') c = static_cast<char>(c - 'a' + 'A');
      if (!after_non_letter && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    after_non_letter = !letter;
  }
  return out;
}

std::string label(const std::string& source_id) {
  if (source_id.empty()) return "";
  if (const auto* s = by_id(source_id)) return s->label;
  return derived_label(source_id);
}

const std::vector<std::pair<std::string, std::string>>& alias_pairs() {
  static const auto pairs = [] {
    std::vector<std::pair<std::string, std::string>> p;
    for (const auto& s : declared())
      for (const auto& a : s.aliases) p.emplace_back(a, s.id);
    std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return p;
  }();
  return pairs;
}

std::vector<std::string> aliases() {
  std::vector<std::string> out;
  for (const auto& [a, id] : alias_pairs()) out.push_back(a);
  return out;
}

std::string alias_pattern() {
  std::string out;
  for (const auto& [a, id] : alias_pairs()) {
    if (!out.empty()) out += '|';
    out += privacy::regex_literal(a);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> match_text(const std::string& text) {
  const std::string low = util::ascii_lower(text);
  for (const auto& [a, id] : alias_pairs())
    if (low.find(a) != std::string::npos) return std::make_pair(id, a);
  return std::nullopt;
}

std::string spool_dir(const ordered_json& cfg, const std::string& source_id) {
  std::string root = cfg.at("messages").at("spool_dir").get<std::string>();
  if (!root.empty() && root[0] == '~') {
    root = util::env_get("HOME").value_or("") + root.substr(1);
  }
  return (fs::path(root) / source_id).string();
}

bool switched_off(store::Db& con, const std::string& source_id) {
  const auto* s = by_id(source_id);
  if (!s || s->switch_key.empty()) return false;
  return store::kv_get(con, s->switch_key) != std::optional<std::string>("1");
}

namespace {

const ordered_json* walk(const ordered_json& cfg, const std::vector<std::string>& path) {
  const ordered_json* at = &cfg;
  for (const auto& k : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

bool has_waiting_files(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

}  // namespace

bool is_configured(store::Db* con, const ordered_json& cfg, const std::string& source_id) {
  const auto* s = by_id(source_id);
  if (s && !s->config_flag.empty()) {
    const ordered_json* v = walk(cfg, s->config_flag);
    // A switch reads by its yes or no; any other value (a host) by being there.
    if (v && util::yes_no(*v).value_or(util::truthy(*v))) return true;
  }
  if (s && !s->alive_in_fact) return false;
  const std::string hb = s ? s->heartbeat_key() : source_id;
  if (con && con->scalar_int("SELECT 1 FROM heartbeats WHERE connector = ?", {hb})) return true;
  const ordered_json* root = walk(cfg, {"messages", "spool_dir"});
  if (!root || !root->is_string() || root->get<std::string>().empty()) return false;
  return has_waiting_files(spool_dir(cfg, source_id));
}

std::vector<MessageSource> discovered(store::Db* con) {
  std::vector<MessageSource> out;
  if (!con) return out;
  for (const auto& r : con->query("SELECT DISTINCT source FROM messages WHERE source <> '' ORDER BY source")) {
    const std::string id = r.get_text("source");
    if (by_id(id)) continue;
    out.push_back(MessageSource{id, derived_label(id), {}, id, {}, true, ""});
  }
  return out;
}

std::vector<MessageSource> configured(store::Db* con, const ordered_json& cfg) {
  std::vector<MessageSource> out;
  for (const auto& s : declared())
    if (is_configured(con, cfg, s.id)) out.push_back(s);
  for (const auto& s : discovered(con))
    if (is_configured(con, cfg, s.id)) out.push_back(s);
  return out;
}

}  // namespace kavio::intake::sources
