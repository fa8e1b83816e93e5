#include "routes/sense_ingest.hpp"

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "connectors/ingress/sensor_spool.hpp"
#include "connectors/location/location.hpp"
#include "connectors/phone_events/phone_events.hpp"
#include "context/refusals.hpp"
#include "mcp/client.hpp"
#include "observations/observations.hpp"
#include "store/db.hpp"
#include "store/kept.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "http/frame.hpp"

namespace kavio::routes::sense_ingest {

using http::Exchange;
using http::log_line;
using nlohmann::ordered_json;

namespace {

bool collect_on(store::Db& con, const char* source) {
  return accounts::permission(con, source, accounts::Flag::Collect);
}

}  // namespace

SenseHandlers sense_handlers(const ordered_json& cfg, const std::optional<std::string>& db_path) {
  SenseHandlers h;
  h.owntracks = [cfg, db_path](Exchange& ex, const ordered_json& payload, const std::string& peer) {
    store::Db con = store::kept_db(db_path);
    const util::SystemClock clock;
    auto ignored = [&] {
      log_line("quendo ingest: ignored peer=" + peer + " reason=collection_disabled");
      ex.json(ordered_json::array());
    };
    if (!collect_on(con, "location")) return ignored();
    std::string reason;
    const std::string type = connectors::phone_events::quoted(
        payload.is_object() ? payload.value("_type", ordered_json()) : ordered_json());
    if (connectors::location::parse_owntracks(payload, clock, reason)) {
      store::ImmediateTx tx(con);
      if (!collect_on(con, "location")) return ignored();
      connectors::location::enqueue_owntracks(cfg, payload);
      tx.commit();
    } else if (!reason.empty()) {
      context::refusals::record(con, clock, "location", reason);
      con.commit();
      log_line("quendo ingest: refused peer=" + peer + " type=" + type + " reason=" + reason);
      // The body stays the phone's (no commands ever go back); the refusal
      // and its reason travel in a header of their own.
      return ex.send(200, util::readable_json(ordered_json::array()), "application/json",
                     {{"X-Kavio-Refused", reason}});
    }
    log_line("quendo ingest: accepted peer=" + peer + " type=" + type);
    // The same answer for every message: this endpoint never sends commands back.
    ex.json(ordered_json::array());
  };
  h.phone = [cfg, db_path](Exchange& ex, const ordered_json& payload, const std::string& peer) {
    store::Db con = store::kept_db(db_path);
    auto disabled = [&] {
      log_line("quendo ingest: phone peer=" + peer + " accepted=0 queued=0 reason=collection_disabled");
      ex.json(ordered_json{{"accepted", 0}, {"queued", 0}});
    };
    if (!collect_on(con, "phone")) return disabled();
    std::vector<connectors::phone_events::Refused> refused;
    const auto events = connectors::phone_events::parse_phone_events(payload, &refused);
    if (events.empty()) {
      // Nothing is spooled, so the refusals are counted here (a spooled
      // document's are counted by the sweep that reads it).
      for (const auto& r : refused) context::refusals::record(con, util::SystemClock(), "phone", r.reason);
      con.commit();
      log_line("quendo ingest: phone peer=" + peer + " refused=" + std::to_string(refused.size()) +
               (refused.empty() ? std::string() : " reason=" + refused.front().reason));
      return ex.deny(400, "no valid phone events");
    }
    bool made = false;
    {
      store::ImmediateTx tx(con);
      if (!collect_on(con, "phone")) return disabled();
      made = connectors::sensor_spool::enqueue(connectors::phone_events::spool_dir(cfg), payload).second;
      tx.commit();
    }
    const int queued = made ? 1 : 0;
    log_line("quendo ingest: phone peer=" + peer + " accepted=" + std::to_string(events.size()) +
             " queued=" + std::to_string(queued));
    ex.json(ordered_json{{"accepted", events.size()}, {"queued", queued}});
  };
  h.observations = [cfg, db_path](Exchange& ex, const ordered_json& payload, const std::string& peer) {
    store::Db con = store::kept_db(db_path);
    observations::Receipt r;
    try {
      r = observations::receive_via_mcp(con, cfg, util::SystemClock(), payload);
    } catch (const mcp::ConnectionFailure&) {
      // The attempt stays registered; the messages job's drain lands it later.
      return ex.deny(503, "source temporarily unavailable");
    }
    log_line("quendo ingest: observations peer=" + peer + " accepted=" + std::to_string(r.accepted) +
             " duplicate=" + std::to_string(r.duplicate) + " rejected=" + std::to_string(r.rejected));
    ex.json(r.as_dict());
  };
  return h;
}

}  // namespace kavio::routes::sense_ingest
