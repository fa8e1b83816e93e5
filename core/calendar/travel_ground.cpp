// Ground journeys: saved routes and configured journey minutes.
#include "calendar/travel.hpp"

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "privacy/text.hpp"
#include "util/json_values.hpp"

namespace kavio::calendar::travel {

// The shortest token accepted is five characters, "[[A]]". The length test must come first,
// because it also keeps both two-character substr calls in range.
bool _alias_token(std::string_view text) {
  if (text.size() < 5 || text.substr(0, 2) != "[[" || text.substr(text.size() - 2) != "]]") return false;
  // Brackets fail here too, so "[[A]] [[B]]" is refused although it starts and ends correctly. The
  // cast keeps bytes above 127 from reaching isalnum as negative values.
  for (char c : text.substr(2, text.size() - 4))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

namespace {

// Expects text that ground_route has already lower-cased and collapsed: "Public  Transit" arrives
// as "public transit" and passes, while "2 wheels" fails on its first character.
bool tg_plain_mode(std::string_view mode) {
  if (mode.empty() || mode.size() > 40 || mode[0] < 'a' || mode[0] > 'z') return false;
  for (char c : mode)
    if (!((c >= 'a' && c <= 'z') || c == ' ' || c == '-')) return false;
  return true;
}

}  // namespace

std::optional<Route> ground_route(store::Db& con, const Json& cfg, std::string_view destination) {
  // The contains test must precede the index, since reading a missing key of a const Json object
  // is undefined.
  if (!cfg.is_object() || !cfg.contains("travel_routes") || !cfg["travel_routes"].is_object()) return std::nullopt;
  if (privacy::strip(destination).empty()) return std::nullopt;
  // The route table is looked up by the scrubbed text, so its keys must be aliases spelled exactly
  // as scrubbing writes them.
  const std::string dest = privacy::scrub(con, destination, false);
  const Json& routes = cfg["travel_routes"];
  const auto it = routes.find(dest);
  // Exactly two entries, together with the two key tests below, means origin and mode and nothing
  // else; an added "via" voids the route.
  if (it == routes.end() || !it->is_object() || it->size() != 2) return std::nullopt;
  if (!it->contains("origin") || !it->contains("mode")) return std::nullopt;
  const Json& o = (*it)["origin"];
  const Json& m = (*it)["mode"];
  if (!o.is_string() || !m.is_string()) return std::nullopt;
  Route r;
  r.origin = privacy::scrub(con, o.get<std::string>(), false);
  r.destination = dest;
  r.mode = privacy::to_lower(privacy::collapse_ws(m.get<std::string>()));
  // These tests run on the scrubbed and folded values, so an origin that scrubs to the
  // destination's own alias is refused as well.
  if (r.origin == r.destination || !_alias_token(r.origin) || !_alias_token(r.destination) || !tg_plain_mode(r.mode))
    return std::nullopt;
  return r;
}

// The returned function holds the connection by reference and the configuration by copy: the
// connection must outlive it, and later configuration changes do not reach it.
TravelLookup make_travel_lookup(store::Db& con, const Json& cfg) {
  return [&con, cfg](const std::string& location) -> std::optional<int> {
    if (privacy::strip(location).empty()) return std::nullopt;
    const std::string alias = privacy::scrub(con, location, false);
    const auto route = ground_route(con, cfg, alias);
    // A saved route from [[WorkB]] to [[Gym1]] gives "[[WorkB]]->[[Gym1]]"; the default origin
    // stands in only when there is no route. A route whose own key has no minutes does not fall
    // back to the [[HomeA]] entry.
    const std::string key = (route ? route->origin : std::string(DEFAULT_ORIGIN)) + "->" + alias;
    if (!cfg.is_object() || !cfg.contains("travel_minutes") || !cfg["travel_minutes"].is_object()) return std::nullopt;
    const Json& table = cfg["travel_minutes"];
    const auto it = table.find(key);
    // An absent key is an ordinary case and stays silent; only a present but unusable value is
    // reported.
    if (it == table.end()) return std::nullopt;
    // Whole minutes within a day; a float that is exactly whole counts too.
    if (it->is_number() && !it->is_boolean()) {
      // The range is tested before the cast, because converting an oversized double to int is
      // undefined. 20.0 gives 20, 20.5 is ignored, and 0 and 1440 are both accepted.
      const double v = it->get<double>();
      if (std::isfinite(v) && v == std::floor(v) && v >= 0 && v <= 1440) return static_cast<int>(v);
    }
    // The key holds aliases only, so it may be named.
    std::cerr << "quendo: travel_minutes '" << key << "' is not a number; ignored" << std::endl;
    return std::nullopt;
  };
}

}  // namespace kavio::calendar::travel

namespace kavio::calendar::travel {

namespace {

// Takes the calendar date from the wall clock in the zone, so an instant late in the UTC day can
// fall on the next date. Zero padding makes text order equal date order, which the SQL range in
// ground_duration relies on.
std::string tg_local_date(util::Instant t, const std::string& zone) {
  const auto lt = util::to_local(t, zone);
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(lt.wall)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

}  // namespace

bool _appointment(store::Db& con, const std::string& ref, const std::string& destination,
                  const std::optional<std::string>& start, const GroundChecks& checks) {
  // "event:" plus 1 to 18 digits makes at most 24 characters, so stoll below cannot overflow.
  // Refusing a leading zero leaves one spelling per event, and the minimum size makes ref[6]
  // readable.
  if (ref.size() < 7 || ref.rfind("event:", 0) != 0 || ref[6] == '0' || ref.size() > 24) return false;
  for (std::size_t i = 6; i < ref.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
  const auto row = con.query_one("SELECT id, ts, ts_end, source, type, payload FROM events WHERE id = ?",
                                 {std::stoll(ref.substr(6))});
  // Booking rows carry the source `message`, so they fail here; a journey is tied only to calendar
  // entries that are not flights.
  if (!row || row->get_text("source") != "calendar" || row->get_text("type") == "flight") return false;
  // Parsing without exceptions turns a broken payload into a non-object, which is then read as one
  // with no fields.
  Json p = Json::parse(row->opt_text("payload").value_or(""), nullptr, false);
  if (!p.is_object()) p = Json::object();
  // Only a JSON true excludes the row; the type test comes first because get<bool> throws on other
  // types.
  if (p.contains("all_day") && p["all_day"].is_boolean() && p["all_day"].get<bool>()) return false;
  if (p.contains("deleted") && p["deleted"].is_boolean() && p["deleted"].get<bool>()) return false;
  const std::string status = privacy::to_lower(util::text_of(p, "status"));
  if (status == "deleted" || status == "canceled" || status == "cancelled") return false;
  // Times are compared as instants rather than text, so two spellings of one moment match; an
  // unreadable time on either side fails.
  if (start) {
    const auto a = util::parse_iso_instant(*start, true), b = util::parse_iso_instant(row->get_text("ts"), true);
    if (!a || !b || *a != *b) return false;
  }
  // The payload's location is scrubbed before comparing, so `destination` must already be an
  // alias, as the callers here pass it from a checked route.
  if (privacy::scrub(con, util::text_of(p, "location"), false) != destination) return false;
  occurrences::EventRow er;
  er.id = row->get_int("id");
  er.ts = row->get_text("ts");
  er.ts_end = row->opt_text("ts_end");
  er.source = row->get_text("source");
  er.type = row->get_text("type");
  er.payload = row->opt_text("payload").value_or("");
  if (occurrences::owner_rejected(con, er, p)) return false;
  return !checks.occupies_time || checks.occupies_time(con, ref);
}

// The two failures differ on purpose of the contract: words of another form return none and can be
// handled elsewhere, while words of this form that disagree with the block throw.
std::optional<Route> reported_ground_route(store::Db& con, const Json& cfg, const Json& block,
                                           const std::string& owner_request, int minutes, const GroundChecks& checks) {
  // Anchored at both ends and compiled once. The lazy place groups stop at the earliest " to " and
  // " by " that let the rest match, and three digits at most keep stoi in range.
  static const privacy::Regex form(
      "^(?:the )?journey from (.{1,120}?) to (.{1,120}?) by (\\p{L}[\\p{L} -]{0,39}) took (\\d{1,3}) minutes?\\.?$",
      privacy::Regex::Caseless);
  const std::string words = privacy::strip(owner_request);
  privacy::Match m;
  if (!form.search(words, m)) return std::nullopt;
  // The route is built from the block's expected place, never from the owner's words; the words
  // can only confirm it.
  const auto route = ground_route(con, cfg, util::text_of(block, "expected_place"));
  const std::string origin = privacy::scrub(con, std::string(m.str(1)), false);
  const std::string dest = privacy::scrub(con, std::string(m.str(2)), false);
  const std::string mode = privacy::to_lower(privacy::collapse_ws(std::string(m.str(3))));
  const int stated = std::stoi(std::string(m.str(4)));
  // The `route` test must stand before the dereferences that follow it. Places are compared
  // without case because the pattern accepts either case, and the appointment lookup runs last,
  // after the plain comparisons.
  const bool ok = util::text_of(block, "kind") == "anchor" && util::text_of(block, "agenda_status") == "accepted" && route &&
                  privacy::to_lower(route->origin) == privacy::to_lower(origin) &&
                  privacy::to_lower(route->destination) == privacy::to_lower(dest) && route->mode == mode &&
                  stated == minutes &&
                  _appointment(con, util::text_of(block, "source_ref"), route->destination, util::text_of(block, "start_at"), checks);
  if (!ok) throw util::ValueError(JOURNEY_MISMATCH);
  return route;
}

// Gates on the upcoming event, then walks past accepted blocks from newest to oldest, re-checking
// each stored report against present data before its minutes count. Reports that no longer hold
// are skipped, not treated as errors.
std::optional<GroundEstimate> ground_duration(store::Db& con, const Json& cfg, const util::Clock& clock,
                                              const std::string& destination, const std::string& event_ref,
                                              const std::string& event_start, const GroundChecks& checks) {
  const auto route = ground_route(con, cfg, destination);
  // Calling an empty std::function throws, so these three checks are required here; a missing
  // `occupies_time` is handled inside _appointment.
  if (!route || !checks.refs_allowed || !checks.block_identity || !checks.block_refs) return std::nullopt;
  if (!checks.refs_allowed(con, {event_ref}) || !_appointment(con, event_ref, route->destination, event_start, checks))
    return std::nullopt;
  const std::string zone = cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string()
                               ? cfg["timezone"].get<std::string>()
                               : "UTC";
  const util::Instant now = clock.now();
  const std::string today = tg_local_date(now, zone);
  // With a clock at 2026-03-10 in UTC the range starts on 2026-01-09. The query includes that date
  // and excludes today, so a report from today does not count yet.
  const std::string first = tg_local_date(now - std::chrono::hours(24 * 60), zone);
  // Descending date order puts the newest reports first and keeps blocks of one date together,
  // which the `last_date` comparison needs.
  auto stmt = con.prepare(
      "SELECT b.id, b.agenda_id, b.title, b.kind, b.source_ref, b.evidence_json, b.start_at, a.local_date, "
      "a.status, a.source_refs FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id WHERE b.kind = 'anchor' "
      "AND b.status NOT IN ('moved', 'skipped') AND a.status = 'accepted' AND a.local_date >= ? AND a.local_date < ? "
      "AND b.expected_place = ? ORDER BY a.local_date DESC, b.id DESC");
  stmt.bind_all({first, today, route->destination});
  std::vector<int> counted;
  std::vector<std::string> refs;
  std::string last_date;
  while (stmt.step() && counted.size() < 5) {
    const std::string date = stmt.get_text(7);
    // `last_date` changes only when a report is counted, so if one block of a date is refused the
    // next block of that date is still tried.
    if (date == last_date) continue;
    Json block = {{"id", stmt.get_int(0)},          {"agenda_id", stmt.get_int(1)},
                  {"title", stmt.get_text(2)},      {"kind", stmt.get_text(3)},
                  {"source_ref", stmt.get_text(4)}, {"evidence_json", stmt.is_null(5) ? Json() : Json(stmt.get_text(5))}};
    // The receipt is stored per agenda and block: agenda 7, block 31 reads
    // "day_close.duration:7:31".
    const auto text = store::kv_get(con, "day_close.duration:" + std::to_string(stmt.get_int(1)) + ":" +
                                             std::to_string(stmt.get_int(0)));
    const Json receipt = text ? Json::parse(*text, nullptr, false) : Json();
    if (!receipt.is_object()) continue;
    const Json& r = receipt.contains("route") ? receipt["route"] : Json();
    // The stored route must equal today's saved route in all three parts, so changing the mode
    // from cycling to walking drops the earlier cycling reports.
    if (!(r == Json::array({route->origin, route->destination, route->mode}))) continue;
    if (!receipt.contains("user_confirmed") || receipt["user_confirmed"] != Json(true)) continue;
    // The identity is computed again from the current block row, so a receipt whose stored
    // identity differs no longer counts.
    if (util::text_of(receipt, "block_identity") != checks.block_identity(block)) continue;
    if (!receipt.contains("minutes") || !receipt["minutes"].is_number_integer()) continue;
    const auto mins = receipt["minutes"].get<long long>();
    if (mins < 1 || mins > 180) continue;
    const Json plan = {{"status", stmt.get_text(8)}, {"source_refs", stmt.get_text(9)}};
    const auto brefs = checks.block_refs(block, plan);
    if (!brefs || brefs->empty() || !checks.refs_allowed(con, *brefs)) continue;
    // The past appointment is checked at that block's own start, not at the start of the event
    // being planned.
    if (!_appointment(con, stmt.get_text(4), route->destination, stmt.get_text(6), checks)) continue;
    counted.push_back(static_cast<int>(mins));
    last_date = date;   // one counted report per date
    // Keeps references in first-seen order without repeats, as several reports may cite the same
    // one.
    auto add = [&refs](const std::string& x) {
      if (!x.empty() && std::find(refs.begin(), refs.end(), x) == refs.end()) refs.push_back(x);
    };
    add(util::text_of(receipt, "source_ref"));
    for (const auto& x : *brefs) add(x);
  }
  if (counted.size() < 2) return std::nullopt;
  const int lo = *std::min_element(counted.begin(), counted.end());
  const int hi = *std::max_element(counted.begin(), counted.end());
  // Reports of 20 and 40 minutes are accepted, 20 and 41 are too far apart.
  if (hi > 2 * lo) return std::nullopt;
  // Integer division rounds the longest report up to a multiple of 5: 21 gives 25, and 25 stays
  // 25.
  return GroundEstimate{(hi + 4) / 5 * 5, refs};
}

}  // namespace kavio::calendar::travel
