// living_preview: the living canvas's scene, one read-only snapshot of the
// whole database per request. `capture` copies the file with the online
// backup into a private in-memory database switched to query-only, freezes
// the clock and builds the matters, the week and the visible graph from the
// copy; a failing section is emptied and named in `errors`.
//
// capture is safe from several threads, but callers serving requests run one
// at a time (the scene lock of the routes). The matters cache is process-wide
// under its own lock; entries are copied in and out. Graph labels come from
// the window's display rules through `NodeLabel` (none: the stored label
// with real values put back).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::graph { struct Node; }

namespace kavio::views::living_preview {

using Json = nlohmann::ordered_json;
using NodeLabel = std::function<std::string(store::Db&, const graph::Node&)>;

inline constexpr const char* SOURCE = "Current Kavio profile \xC2\xB7 read-only snapshot";
inline constexpr int MATTERS_CACHE_SECONDS = 300;
inline constexpr std::size_t GRAPH_TARGET = 36;
inline constexpr int GRAPH_FALLBACK = 24;
inline constexpr int MATTERS_LIMIT = 250;

// `db_path` none: <profile>/quendo.db; `cfg` null: the profile's config.yaml.
Json capture(const std::string& profile, const util::Clock& clock, const std::string& source_root,
             const std::optional<std::string>& db_path = std::nullopt, const Json* cfg = nullptr,
             const NodeLabel& label = {});

// {runway_hours, slack_hours}; work and waiting count only as finite,
// non-negative numbers.
Json timing(const Json& closing, const Json& work_hours, const Json& wait_hours, const util::Clock& clock);

// The canvas graph around the seeds, on the caller's connection.
Json canvas_graph(store::Db& con, const std::vector<std::int64_t>& seeds, const NodeLabel& label = {});

// The window's label of a canvas node: the local name of a thread, contact
// or participant, the rehydrated display text of any other node.
NodeLabel canvas_label();

// "04 Dec 2026 · 05:07 CET".
std::string captured_label(util::Instant t, const std::string& zone);

void clear_matters_cache();

}  // namespace kavio::views::living_preview
