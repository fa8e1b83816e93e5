#include "connectors/messages/settings.hpp"

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/json_values.hpp"

namespace kavio::connectors::messages {

using nlohmann::ordered_json;

namespace {

// The mapping under key of a mapping, else none.
const ordered_json* section(const ordered_json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it != v->end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

ImapSettings read_imap_settings(const ordered_json& cfg) {
  ImapSettings out;
  if (const ordered_json* s = section(section(&cfg, "messages"), "imap")) {
    out.host = util::text_of(*s, "host");
    out.username = util::text_of(*s, "username");
    out.auth = util::text_of(*s, "auth");
    out.app_password_env = util::text_of(*s, "app_password_env");
    out.ca_file = util::text_of(*s, "ca_file");
    auto kp = s->find("keychain_password");
    out.keychain_password = kp != s->end() && kp->is_boolean() && kp->get<bool>();
    auto f = s->find("folders");
    if (f != s->end() && f->is_array()) {
      std::vector<std::string> listed;
      for (const auto& v : *f)
        if (v.is_string()) listed.push_back(v.get<std::string>());
      if (!listed.empty()) out.folders = std::move(listed);
    }
    auto h = s->find("include_history");
    out.include_history = h == s->end() || !(h->is_boolean() && !h->get<bool>());
  }
  if (const ordered_json* m = section(&cfg, "mail")) {
    auto d = m->find("backfill_days");
    if (d != m->end() && d->is_number()) out.backfill_days = d->get<long long>();
  }
  return out;
}

SpoolSettings read_spool_settings(const ordered_json& cfg) {
  std::string root = "~/.quendo/spool";
  if (const ordered_json* m = section(&cfg, "messages")) {
    auto d = m->find("spool_dir");
    if (d != m->end() && d->is_string() && !d->get<std::string>().empty()) root = d->get<std::string>();
  }
  return {std::filesystem::path(util::expand_user(root))};
}

}  // namespace kavio::connectors::messages
