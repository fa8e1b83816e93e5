// The provider pages the setup guide opens in the owner's browser (where to
// make an app password, the calendar's settings, the linked-devices help),
// the public mail domains that point to them, and the one opener rule: only
// a key of the list opens anything, and only an https:// address.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "browser/browser_opener.hpp"

namespace kavio::routes::setup_links {

// key -> {label, url}, the built-in pages.
const nlohmann::ordered_json& LINKS();
// mail domain (lower case) -> page key.
const nlohmann::ordered_json& PROVIDER_LINKS();

// LINKS with the configuration's `setup.links` laid over: an entry whose
// value is a mapping with a text `url` replaces or adds a key (labelled with
// the key when its label is missing or empty); other entries are ignored.
nlohmann::ordered_json links(const nlohmann::ordered_json& cfg);
// The page key for a mail address or domain, none when unknown.
std::optional<std::string> provider_link_key(const std::string& address);
// The address opened, none when nothing was (an unknown key, an address
// that is not https://, or an opener that failed). `opener` empty: the
// platform's browser.
std::optional<std::string> open_link(const std::string& key, const nlohmann::ordered_json& cfg,
                                     const platform::browser::Opener& opener = {});

}  // namespace kavio::routes::setup_links
