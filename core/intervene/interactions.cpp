/*
 * Keeps one interaction_continuity row per recommendation, inserting it with a hash of the
 * permissions in force and later updating how far delivery got while the row is open.
 * register_for_delivery and mark_voice wrap register_interaction and delivered, turning a storage
 * error into a rollback and a line on stderr. All state lives in the database, and the id returned
 * by registration is what later calls need to reach the row.
 */
#include "intervene/interactions.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::intervene::interactions {

using Json = nlohmann::ordered_json;

namespace {
// A float such as 3.0 or text such as "3" is refused rather than converted.
bool ic_whole(const Json& v) { return v.is_number_integer() && !v.is_boolean(); }
}  // namespace

// Equal rows must give equal text, so the queries are ordered and the keys are written in
// alphabetical order by hand, because ordered_json keeps insertion order. Reordering either
// changes the hash for unchanged permissions.
std::string signature(store::Db& con) {
  Json sources = Json::array(), modules = Json::array(), bindings = Json::array();
  for (const auto& r : con.query("SELECT source, collect, derive, proactive FROM source_permissions ORDER BY source"))
    sources.push_back({{"collect", r.get_int("collect")},
                       {"derive", r.get_int("derive")},
                       {"proactive", r.get_int("proactive")},
                       {"source", r.get_text("source")}});
  for (const auto& r : con.query("SELECT id, enabled FROM advocate_modules ORDER BY id"))
    modules.push_back({{"enabled", r.get_int("enabled")}, {"id", r.get_text("id")}});
  for (const auto& r : con.query("SELECT module, source, enabled FROM module_sources ORDER BY module, source"))
    bindings.push_back({{"enabled", r.get_int("enabled")}, {"module", r.get_text("module")}, {"source", r.get_text("source")}});
  // Sorted keys with the default separators.
  const Json all = Json::array({sources, modules, bindings});
  return util::sha256_hex(util::json_text(all, util::JsonForm::Readable, util::NonAscii::Escape));
}

std::optional<std::int64_t> register_interaction(store::Db& con, const Json&, const util::Clock& clock,
                                                 const Json& recommendation_id) {
  if (!ic_whole(recommendation_id)) throw util::ValueError("A recommendation reference is required");
  const std::int64_t rec = recommendation_id.get<std::int64_t>();
  const auto level = con.scalar_int("SELECT intervention_level FROM recommendations WHERE id = ?", {rec});
  if (!level || *level <= 0) return std::nullopt;
  const std::string now = util::iso_utc(clock.now());
  // A repeat registration keeps the first row whole, including its signature and timestamps.
  con.exec("INSERT INTO interaction_continuity (recommendation_id, permission_signature, created_at, updated_at) "
           "VALUES (?, ?, ?, ?) ON CONFLICT(recommendation_id) DO NOTHING",
           {rec, signature(con), now, now});
  con.commit();
  // Looked up by recommendation, since a conflicting insert creates no new row id to return.
  return con.scalar_int("SELECT id FROM interaction_continuity WHERE recommendation_id = ?", {rec});
}

std::optional<std::int64_t> register_for_delivery(store::Db& con, const Json& cfg, const util::Clock& clock,
                                                  const Json& recommendation_id) {
  try {
    return register_interaction(con, cfg, clock, recommendation_id);
  } catch (const store::SqliteError& e) {
    // The failure may already have ended the transaction, and SQLite rejects a rollback outside
    // one.
    if (con.in_transaction()) con.rollback();
    std::fprintf(stderr, "quendo: conversation handoff unavailable: %s\n", e.what());
    return std::nullopt;
  }
}

void delivered(store::Db& con, const util::Clock& clock, const std::optional<std::int64_t>& interaction_id,
               const std::string& state) {
  // Checked before the id, so an unknown state throws even when there is no interaction.
  if (std::find(DELIVERY_STATES.begin(), DELIVERY_STATES.end(), state) == DELIVERY_STATES.end())
    throw util::ValueError("Unknown delivery state");
  if (!interaction_id) return;
  con.exec("UPDATE interaction_continuity SET delivery_state = ?, updated_at = ? WHERE id = ? AND state = 'open'",
           {state, util::iso_utc(clock.now()), *interaction_id});
  con.commit();
}

void mark_voice(store::Db& con, const util::Clock& clock, const std::string& interaction_id, const std::string& state) {
  // Eighteen digits stay below the 64-bit maximum of 9223372036854775807, so stoll cannot
  // overflow. The leading-zero test turns away "0" as well as "007".
  if (interaction_id.empty() || interaction_id.size() > 18 ||
      interaction_id.find_first_not_of("0123456789") != std::string::npos || interaction_id[0] == '0')
    return;
  try {
    delivered(con, clock, std::stoll(interaction_id), state);
  } catch (const util::ValueError&) {
  } catch (const store::SqliteError& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: interaction voice mark failed: " << e.what() << "\n";
  }
}

}  // namespace kavio::intervene::interactions
