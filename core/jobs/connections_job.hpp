// `run connections`: the connected accounts' retrievals in their fixed order.
// The Microsoft poll, the owner's MCP feeds, the WhatsApp sender's health
// refresh, the action inventory and the Google calendar's first read are in
// this build; a step left empty is named as not built in the summary line.
#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::jobs {

// The Microsoft poll step: items brought in (mail rows and calendar entries).
using PollStep = std::function<long long(store::Db&)>;
PollStep built_microsoft_poll(const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The owner's MCP feeds: rows imported. Each failed feed is named on
// standard error ("connections: feed '<id>' failed: <reason>"); raises when
// a page-shaped feed failed, or when every feed read failed.
PollStep built_feeds_poll(const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The Google calendar's first read of a new sign-in or a requested refresh.
PollStep built_calendar_first_read(const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The sender's health refresh (whether it refreshed).
using RefreshStep = std::function<bool()>;
RefreshStep built_sender_refresh(const nlohmann::ordered_json& cfg, const util::Clock& clock);

// The native action server's inventory refresh (whether it wrote one); never raises.
using InventoryStep = std::function<bool(store::Db&)>;
InventoryStep built_action_inventory(const nlohmann::ordered_json& cfg, const util::Clock& clock);

// Prints "connections: <n> incoming item(s)" with the feeds' count and
// answers 0, or prints "connections: retrieval failed; pending cursors
// retained" on standard error and answers 1 when a step failed (the steps
// after it are skipped). The calendar first read runs first; its
// ConnectorError prints "connections: Google calendar read failed; will
// retry" on standard error and the job goes on.
int run_connections_job(store::Db& con, const util::Clock& clock, const PollStep& microsoft_poll,
                        const PollStep& feeds_poll = {}, const RefreshStep& sender_refresh = {},
                        const InventoryStep& action_inventory = {}, const PollStep& calendar_first_read = {});

}  // namespace kavio::jobs
