// Where a profile keeps the WhatsApp reader's session and the message spool.
// A profile whose database or configuration lives outside the legacy home
// keeps them beside those files; the legacy command-line profile keeps the
// legacy locations.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace kavio::paths {

std::string LEGACY_SESSION();  // ~/.quendo/wa-session/session.db
std::string LEGACY_SPOOL();    // ~/.quendo/spool

// The profile folder, or none for the legacy command-line profile.
std::optional<std::string> root(const std::optional<std::string>& db_path = std::nullopt,
                                const std::optional<std::string>& cfg_path = std::nullopt);

// The reader's session database. ValueError("WhatsApp session path must be
// absolute") for a relative messages.whatsapp.session_db.
std::string session(const std::optional<std::string>& db_path = std::nullopt,
                    const std::optional<std::string>& cfg_path = std::nullopt,
                    const nlohmann::ordered_json* cfg = nullptr);

// The file that holds the running window's sign-in link: `window-link` in
// the profile folder (~/.quendo for the legacy profile).
std::string window_link(const std::optional<std::string>& db_path = std::nullopt,
                        const std::optional<std::string>& cfg_path = std::nullopt);

// The message spool folder.
std::string spool(const nlohmann::ordered_json& cfg, const std::optional<std::string>& db_path = std::nullopt,
                  const std::optional<std::string>& cfg_path = std::nullopt);

}  // namespace kavio::paths
