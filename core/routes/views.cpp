/*
 * Answers the window's HTTP requests by turning a query or body into arguments, calling a view
 * builder and sending the JSON it returns. Handlers that open a store connection close it before
 * they reply, so a slow client does not keep the store busy. Malformed numbers in a query fall
 * back to a default, while an unknown stream or item becomes a 404. The held-message retry is the
 * one handler here that commits a change. Nothing is reachable until register_view_routes has
 * bound the paths.
 */
#include "routes/views.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agenda/event_nodes.hpp"
#include "calendar/occurrences.hpp"
#include "store/db.hpp"
#include "privacy/scrub.hpp"
#include "views/horizon.hpp"
#include "views/inside.hpp"
#include "views/living_native.hpp"
#include "views/living_preview.hpp"
#include "config/db_path.hpp"
#include "graph/rows.hpp"
#include "intake/extract.hpp"
#include "views/graph_display.hpp"
#include "views/agency_view.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/query.hpp"
#include "views/stage_view.hpp"
#include "views/system_map.hpp"
#include "views/window_view.hpp"
#include "util/json_values.hpp"

namespace kavio::routes::view_routes {

using http::RouteHost;
using http::parse_query;

namespace {

using nlohmann::ordered_json;

// A repeated name gives its earliest value: "minutes=2880&minutes=30" yields "2880". None means
// the name is absent, so callers choose their own default.
std::optional<std::string> first_value(const Exchange& ex, const std::string& name) {
  for (const auto& [k, v] : parse_query(ex.request().query))
    if (k == name) return v;
  return std::nullopt;
}

// The whole text as a signed integer; none when it is not one.
std::optional<long long> integer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars accepts a leading minus but not a plus, so "+30" would be refused without this.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow is settled first: "99999999999999999999999" becomes LLONG_MAX and the caller's range
  // brings it down. Empty text gives none; its error is never out_of_range, so front() is not read
  // on it.
  if (s.empty() || ec == std::errc::result_out_of_range) {
    // A number too large for the type is still a number: it clamps.
    if (ec == std::errc::result_out_of_range) return s.front() == '-' ? LLONG_MIN : LLONG_MAX;
    return std::nullopt;
  }
  // Text left over after the digits rejects the whole value: "12a" is none, not 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::mutex g_scene_mu;

// Two folders above the program's own folder: the tree it was built in.
std::string source_root() {
  std::error_code ec;
  // Linux links this path to the running binary. The first parent_path drops the file name and the
  // next two climb, so /a/b/c/prog gives /a.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().parent_path().parent_path().string();
}

// The Answer is built as an argument, so its queries have finished on the open connection before
// close() runs here. A refusal's "error" entry must be a string, or get throws. Everything else
// goes out as JSON with its own status.
void answer(Exchange& ex, store::Db& con, const views::living_native::Answer& a) {
  con.close();
  if (a.status != 200 && a.body.is_object() && a.body.contains("error")) {
    ex.deny(a.status, a.body["error"].get<std::string>());
    return;
  }
  ex.json(a.body, a.status);
}

}  // namespace

void get_window(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  store::Db con = server.con();
  auto body = views::window::build_window(con, *cfg, server.clock());
  con.close();
  ex.json(body);
}

void get_stage(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  auto body = views::stage_view::build(con, server.clock());
  con.close();
  ex.json(body);
}

void get_stage_stream(RouteHost& server, Exchange& ex) {
  const std::string key = first_value(ex, "key").value_or("");
  store::Db con = server.con();
  ordered_json body;
  try {
    body = views::stage_view::stream(con, key);
  } catch (const std::out_of_range&) {
    con.close();
    return ex.deny(404, "no such stream");
  }
  con.close();
  ex.json(body);
}

void get_system_map(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  store::Db con = server.con();
  auto body = views::system_map::build(con, *cfg);
  con.close();
  ex.json(body);
}

void get_horizon(RouteHost& server, Exchange& ex) {
  // The range is left to the horizon view: 30 is passed on as 30, and the reply reports 1440.
  const auto minutes = integer(first_value(ex, "minutes")).value_or(views::horizon::DEFAULT_MINUTES);
  const auto cfg = server.cfg();
  store::Db con = server.con();
  // A year is some 18 MB of text: written straight, never as a tree, and
  // sent in the parts it was made in.
  const views::horizon::PayloadText body = views::horizon::payload_parts(
      con, *cfg, server.clock(), minutes,
      [](store::Db& c, int limit, const std::string& zone) {
        return views::agency_view::pending_decisions(c, limit, zone);
      },
      [&con](const std::vector<views::horizon::EventRef>& refs) {
        // Two reads per entry, thousands of entries in a year: statements
        // prepared once, inside one read transaction (the payload's own when
        // it holds one) instead of a lock taken and dropped around each.
        std::vector<std::optional<std::int64_t>> nodes;
        nodes.reserve(refs.size());
        // The payload may already have opened a transaction on this connection. Only one begun
        // here is ended here, so the payload's snapshot stays whole.
        const bool own = !con.in_transaction();
        if (own) con.begin();
        agenda::event_nodes::NodeFinder finder(con);
        finder.expect_lookups(static_cast<std::size_t>(
            std::count_if(refs.begin(), refs.end(), [](const auto& r) { return r.event || r.source_ref; })));
        for (const auto& r : refs) {
          // Each pass adds exactly one entry, null or not, because the result can be matched to
          // refs only by position.
          if (!r.event) {
            // A block that names no event has no node (and its start is not copied to learn so).
            if (!r.source_ref) nodes.emplace_back();
            else nodes.push_back(finder.node_for_ref(r.source_ref, r.start_at, r.kind));
            continue;
          }
          // A calendar entry's row, as this snapshot holds it: only its node is read.
          static const nlohmann::ordered_json none = nlohmann::ordered_json::object();
          const auto& row = r.event->row;
          // An empty object stands in for a payload that is absent or not an object, so the finder
          // can look up keys either way.
          const auto& payload = r.event->payload && r.event->payload->is_object() ? *r.event->payload : none;
          nodes.push_back(finder.node_for_row(row.id, row.source, payload, row.ts));
        }
        // Only reads were made, so there is nothing to keep.
        if (own) con.rollback();
        return nodes;
      });
  if (con.in_transaction()) con.commit();
  con.close();
  // The size is declared before the text is written, so write() must yield exactly that many
  // bytes. The callback borrows body, which lives only as long as this handler runs.
  ex.send_pieces(200, "application/json", body.size(), [&body](const Exchange::PieceSink& sink) { body.write(sink); });
}

void get_inside_items(RouteHost& server, Exchange& ex) {
  const std::string source = first_value(ex, "source").value_or("");
  const auto wanted = integer(first_value(ex, "limit")).value_or(40);
  // Clamped as long long before the cast, so a huge limit becomes 200 instead of wrapping. Zero
  // becomes 1.
  const int limit = static_cast<int>(std::clamp<long long>(wanted, 1, 200));
  store::Db con = server.con();
  ordered_json items;
  {
    privacy::DisplayBatch batch;
    items = views::inside::recent_items(con, limit, source);
    for (auto& i : items)
      for (const char* k : {"title", "who"})
        if (i[k].is_string()) i[k] = privacy::rehydrate(con, i[k].get<std::string>());
  }
  std::set<std::string> sources;
  // Taken from the returned items only; the set drops duplicates and sorts. This must run before
  // items is moved into body, and the const lookup needs a "source" key in every item.
  for (const auto& i : items)
    if (i["source"].is_string()) sources.insert(i["source"].get<std::string>());
  ordered_json body = ordered_json::object();
  body["items"] = std::move(items);
  body["sources"] = sources;
  body["graph"] = views::inside::graph_state(con);
  con.close();
  ex.json(body);
}

void get_inside_item(RouteHost& server, Exchange& ex) {
  const std::string ref = first_value(ex, "ref").value_or("");
  store::Db con = server.con();
  const auto j = views::inside::journey(con, ref);
  if (!j) {
    con.close();
    ex.deny(404, "no such item");
    return;
  }
  auto body = views::inside::display_journey(con, *j);
  con.close();
  ex.json(body);
}

void get_inside_held(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ordered_json body;
  {
    privacy::DisplayBatch batch;
    body = views::inside::held_list(con);
    for (auto& h : body["held"])
      if (h["who"].is_string()) h["who"] = privacy::rehydrate(con, h["who"].get<std::string>());
  }
  con.close();
  ex.json(body);
}

void post_inside_held_retry(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  // Broken JSON gives a discarded value instead of an exception. It is not an object, so ref stays
  // empty and the 400 below answers.
  const ordered_json req = ordered_json::parse(*raw, nullptr, false);
  const std::string ref = req.is_object() && req.contains("ref") && req["ref"].is_string() ? req["ref"].get<std::string>() : "";
  const std::string prefix = "messages:";
  const std::string digits = ref.rfind(prefix, 0) == 0 ? ref.substr(prefix.size()) : "";
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Eighteen digits always fit in 64 bits, so longer text is refused by length. "messages:12x"
  // stops short of the end, and "messages:-5" parses but is not positive.
  if (digits.empty() || digits.size() > 18 || ec != std::errc() || end != digits.data() + digits.size() || id <= 0) {
    ex.deny(400, "ref must name a message");
    return;
  }
  store::Db con = server.con();
  const bool released = intake::extract::release_hold(con, id);
  if (released) con.commit();
  con.close();
  if (!released) {
    ex.deny(404, "that message is not held");
    return;
  }
  ex.json(ordered_json{{"released", true}, {"ref", ref}});
}

void get_living_scene(RouteHost& server, Exchange& ex) {
  // A bare file name has an empty parent_path, so the path is made absolute before its folder is
  // taken below.
  const std::string path =
      std::filesystem::absolute(config::resolve_db_path(server.store_path())).lexically_normal().string();
  const auto cfg = server.cfg();
  ordered_json scene;
  {
    // The lock covers the capture alone; path and scene are local to the request.
    std::lock_guard lock(g_scene_mu);
    scene = views::living_preview::capture(std::filesystem::path(path).parent_path().string(), server.clock(),
                                           source_root(), path, cfg.get(), views::living_preview::canvas_label());
  }
  scene["live"] = true;
  ex.json(scene);
}

void get_living_permissions(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  store::Db con = server.con();
  answer(ex, con, views::living_native::permissions(con, *cfg));
}

void get_living_activity(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  answer(ex, con, views::living_native::activity(con, parse_query(ex.request().query)));
}

void get_living_activity_call(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  // The whole query is handed over, not one first_value, so a repeated id can be seen and refused.
  answer(ex, con, views::living_native::activity_call(con, parse_query(ex.request().query), server.clock()));
}


void register_view_routes() {
  http::register_route("GET", "/api/living/scene", get_living_scene);
  http::register_route("GET", "/api/living/permissions", get_living_permissions);
  http::register_route("GET", "/api/living/activity", get_living_activity);
  http::register_route("GET", "/api/living/activity/call", get_living_activity_call);
  http::register_route("GET", "/api/window", get_window);
  http::register_route("GET", "/api/stage", get_stage);
  http::register_route("GET", "/api/stage/stream", get_stage_stream);
  http::register_route("GET", "/api/system-map", get_system_map);
  http::register_route("GET", "/api/horizon", get_horizon);
  http::register_route("GET", "/api/inside/items", get_inside_items);
  http::register_route("GET", "/api/inside/item", get_inside_item);
  http::register_route("GET", "/api/inside/held", get_inside_held);
  http::register_route("POST", "/api/inside/held/retry", post_inside_held_retry);
}
}  // namespace kavio::routes::view_routes
