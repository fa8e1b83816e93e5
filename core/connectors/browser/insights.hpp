// Browser insights: recent browsing condensed by the local model into a few
// planning-relevant interests, each a `topic` or a `place` with a short
// noun-phrase label and at least two supporting visits as
// `browser_visits:<id>` evidence. Only this file reads addresses and titles
// for a model, and the lines it builds are never stored or logged; the rows
// it writes (`browser_insights`) carry no address or title.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::browser::insights {

using Json = nlohmann::ordered_json;

inline constexpr const char* CURSOR_KEY = "browser.insights.cursor.id";
inline constexpr const char* PURPOSE = "browser.insights";
inline constexpr const char* OWNER_PURPOSE = "browser.insights.owner";
inline constexpr std::size_t MAX_EVIDENCE = 24;

struct Settings {
  bool enabled = true;
  int lookback_days = 30, max_visits = 60, max_insights = 8, valid_days = 21;
};
// The browser_insights section over its defaults, each number cut into its range.
Settings read_settings(const Json& cfg);

// The model's structured answer: (system, user, schema, purpose).
using Ask = std::function<Json(const std::string& system, const std::string& user, const Json& schema,
                               const std::string& purpose)>;

std::string system_text();
const Json& reply_schema();
// "browser:<kind>:<20 hex>" of an already aliased label.
std::string insight_key(const std::string& kind, const std::string& label);
// The visits' host without "www." (cut to 80), "" when the address does not parse.
std::string host_of(const std::string& url);

// (id, ts) of the visits that still exist, by ts then id.
std::vector<std::pair<std::int64_t, std::string>> _all_evidence_rows(store::Db& con,
                                                                      const std::vector<std::int64_t>& ids);

// Rows inserted or changed. A reply of the wrong shape raises
// "browser insight model returned the wrong shape" and keeps the cursor.
int extract_recent(store::Db& con, const Json& cfg, const util::Clock& clock, const Ask& ask, bool force = false);

}  // namespace kavio::connectors::browser::insights
