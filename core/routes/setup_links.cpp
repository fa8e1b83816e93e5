/*
 * Holds the table of web pages the setup page may offer and opens one by its key. The built-in
 * table is overlaid with the configuration's setup.links on each call, so a changed configuration
 * shows at once. A second table leads from a mail domain to a key of the first. A caller passes a
 * key, never an address, and opening looks that key up in the merged table.
 */
#include "routes/setup_links.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace kavio::routes::setup_links {

using nlohmann::ordered_json;

namespace {

ordered_json page(const char* label, const char* url) { return ordered_json{{"label", label}, {"url", url}}; }

}  // namespace

const ordered_json& LINKS() {
  static const ordered_json table = {
      {"google_app_passwords", page("Open Google app passwords", "https://myaccount.google.com/apppasswords")},
      {"icloud_app_passwords", page("Open iCloud app-specific passwords", "https://account.apple.com/account/manage")},
      {"outlook_app_passwords", page("Open Microsoft app passwords", "https://account.live.com/proofs/AppPassword")},
      {"yahoo_app_passwords",
       page("Open Yahoo app passwords", "https://login.yahoo.com/myaccount/security/app-password")},
      {"fastmail_app_passwords",
       page("Open Fastmail app passwords", "https://app.fastmail.com/settings/security/devicekeys")},
      {"google_calendar_settings", page("Open Google Calendar settings", "https://calendar.google.com/calendar/r/settings")},
      {"whatsapp_linked_devices_help", page("How linked devices work", "https://faq.whatsapp.com/378279804439436")},
  };
  return table;
}

// Each value must be a key of LINKS, and domains are written in lower case because
// provider_link_key lowers its input before the lookup.
const ordered_json& PROVIDER_LINKS() {
  static const ordered_json table = {
      {"gmail.com", "google_app_passwords"},   {"googlemail.com", "google_app_passwords"},
      {"icloud.com", "icloud_app_passwords"},  {"me.com", "icloud_app_passwords"},
      {"mac.com", "icloud_app_passwords"},     {"outlook.com", "outlook_app_passwords"},
      {"hotmail.com", "outlook_app_passwords"}, {"live.com", "outlook_app_passwords"},
      {"office365.com", "outlook_app_passwords"}, {"yahoo.com", "yahoo_app_passwords"},
      {"fastmail.com", "fastmail_app_passwords"},
  };
  return table;
}

ordered_json links(const ordered_json& cfg) {
  // A copy, so configured entries never alter the shared static table.
  ordered_json out = LINKS();
  if (!cfg.is_object()) return out;
  auto setup = cfg.find("setup");
  if (setup == cfg.end() || !setup->is_object()) return out;
  auto configured = setup->find("links");
  if (configured == setup->end() || !configured->is_object()) return out;
  for (auto it = configured->begin(); it != configured->end(); ++it) {
    const ordered_json& v = it.value();
    // A malformed entry is skipped alone; a built-in page under the same key then stays.
    if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) continue;
    std::string label;
    // A label that isn't a string is shown as its JSON text, so 5 becomes "5"; a missing, null or
    // empty one gives way to the key.
    if (v.contains("label") && !v["label"].is_null())
      label = v["label"].is_string() ? v["label"].get<std::string>() : v["label"].dump();
    if (label.empty()) label = it.key();
    // Replaces a built-in entry whole, label included, or adds a new key.
    out[it.key()] = ordered_json{{"label", label}, {"url", v["url"]}};
  }
  return out;
}

std::optional<std::string> provider_link_key(const std::string& address) {
  const auto at = address.rfind('@');
  std::string domain = at == std::string::npos ? address : address.substr(at + 1);
  const char* blanks = " \t\r\n\f\v";
  const auto b = domain.find_first_not_of(blanks);
  domain = b == std::string::npos ? "" : domain.substr(b, domain.find_last_not_of(blanks) - b + 1);
  std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
  // Must come before the lookup: operator[] on a const table requires the key to exist.
  if (!PROVIDER_LINKS().contains(domain)) return std::nullopt;
  return PROVIDER_LINKS()[domain].get<std::string>();
}

std::optional<std::string> open_link(const std::string& key, const ordered_json& cfg,
                                     const platform::browser::Opener& opener) {
  const ordered_json all = links(cfg);
  if (!all.contains(key)) return std::nullopt;
  const std::string url = all[key]["url"].get<std::string>();
  if (url.rfind("https://", 0) != 0) return std::nullopt;
  // An empty result means the page opened; failure text is dropped, and the caller sees the same
  // nullopt as for an unknown key.
  const std::string failed = opener ? opener(url) : platform::browser::open_url(url);
  if (!failed.empty()) return std::nullopt;
  return url;
}

}  // namespace kavio::routes::setup_links
