/*
 * Groups calendar events by the series encoded in their record id and folds each group into one
 * series node. A pass first collects node keys per (source, calendar, series), then loads the
 * member nodes, orders them by start, picks a representative, and writes the series node, the
 * owner's edge and the links from the occurrences. Passes are meant to repeat: the existing series
 * node and its part_of edges decide which superseded occurrences still belong. Skipped groups are
 * left before their first write, so they stay as they were.
 */
#include "graph/fold.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::graph::fold {

using nlohmann::ordered_json;
using store::Db;

namespace {

// True if n digits start at position at. Text that is too short gives false, so callers can probe
// past the end without checking the length first.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A date, optionally `T` with hours and minutes, optional seconds with an
// optional fraction, and an optional `Z` or signed offset; nothing after it.
bool is_stamp(std::string_view s) {
  // The digit and size tests come first because they guard the direct indexing of s[4] and s[7].
  if (!(digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2)))
    return false;
  std::size_t i = 10;
  if (i == s.size()) return true;
  if (s[i] != 'T') return false;
  ++i;
  // Reads two digits and moves i past them, optionally skipping a colon first. This lets both
  // "T10:30" and "T1030" pass, and both "+02:00" and "+0200".
  auto two = [&](bool colon_allowed) {
    if (colon_allowed && i < s.size() && s[i] == ':') ++i;
    if (!digits(s, i, 2)) return false;
    i += 2;
    return true;
  };
  if (!two(false) || !two(true)) return false;
  if (i < s.size() && (s[i] == ':' || std::isdigit(static_cast<unsigned char>(s[i])))) {
    if (!two(true)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == start) return false;
    }
  }
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (!two(false) || !two(true)) return false;
  return i == s.size();
}

// Stricter than is_stamp: exactly 20 characters with colons and a final Z, as in
// "2024-05-01T10:00:00Z".
bool is_utc_stamp(std::string_view s) {
  return s.size() == 20 && is_stamp(s) && s[10] == 'T' && s[13] == ':' && s[16] == ':' && s[19] == 'Z';
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// A view into the text, trimmed by the C library's isspace; the kit's trim returns a copy.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Member {
  Node node;
  std::int64_t event_id = 0;
};

}  // namespace

// Tries the colons from left to right until the rest of the text is a complete stamp. For
// "a:b:2024-05-01T10:00" the first rest, "b:2024-05-01T10:00", fails and the second passes, giving
// "a:b". The colon inside the time cannot match, since "00" is no date.
std::optional<std::string> series_of_record_id(std::string_view record_id) {
  const std::string_view rid = trimmed(record_id);
  for (std::size_t p = rid.find(':'); p != std::string_view::npos; p = rid.find(':', p + 1)) {
    const std::string_view head = rid.substr(0, p);
    if (!blank(head) && is_stamp(rid.substr(p + 1))) return std::string(head);
  }
  const std::size_t at = rid.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view head = rid.substr(0, at), tail = rid.substr(at + 1);
    // After the last '@' a run of digits or a full UTC stamp marks an occurrence: "abc@1714550400"
    // gives "abc", while "abc@example" gives no series.
    const bool epoch = !tail.empty() && digits(tail, 0, tail.size());
    if (!blank(head) && (epoch || is_utc_stamp(tail))) return std::string(head);
  }
  return std::nullopt;
}

std::optional<std::string> series_id(const ordered_json& payload) {
  const auto rid = util::optional_text(payload, "source_record_id");
  if (!rid) return std::nullopt;
  return series_of_record_id(*rid);
}

std::string series_key(std::string_view source, std::string_view calendar, std::string_view series) {
  return std::string(SERIES_PREFIX) + std::string(source) + ":" + std::string(calendar) + ":" + std::string(series);
}

// The literal 13 is the length of 'event:series:' and must change together with SERIES_PREFIX. The
// status of the part_of edge itself is not looked at.
bool folded(Db& con, std::int64_t node_id) {
  return con
      .scalar_int(
          "SELECT 1 FROM graph_nodes o JOIN graph_edges e ON e.src_id = o.id AND e.type = 'part_of' "
          "JOIN graph_nodes s ON s.id = e.dst_id AND s.type = 'event' AND substr(s.node_key, 1, 13) = 'event:series:' "
          "WHERE o.id = ? AND o.status = 'superseded' LIMIT 1",
          {node_id})
      .has_value();
}

void fold_repeating_events(Db& con, const ordered_json&, const util::Clock& clock, project::Tally& tally,
                           std::int64_t owner_id) {
  // (source, calendar, series) -> the rows' node keys, each once, with the first row behind it.
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::pair<std::string, std::int64_t>>>
      groups;
  // The id order makes the smallest event id stand for a node key that several rows share; that id
  // is the one named in skip notes.
  for (const auto& r : con.query("SELECT id, ts, source, payload FROM events WHERE source = 'calendar' ORDER BY id")) {
    const std::int64_t id = r.get_int("id");
    const auto payload = ordered_json::parse(r.opt_text("payload").value_or(""), nullptr, false);
    if (!payload.is_object()) {
      project::note_skipped("events:" + std::to_string(id), "unreadable payload");
      continue;
    }
    const auto series = series_id(payload);
    if (!series) continue;
    const std::string source = r.get_text("source");
    const std::string key = project::event_node_key(source, payload, id, r.opt_text("ts").value_or(""));
    auto& keys = groups[{source, util::optional_text(payload, "calendar").value_or(""), *series}];
    if (std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; }))
      keys.emplace_back(key, id);
  }

  const auto now = clock.now();
  for (const auto& [group, keys] : groups) {
    const auto& [source, calendar, series] = group;
    const std::string skey = series_key(source, calendar, series);
    // Read before anything is written: membership, the minimum size, queueing and reactivation
    // below all depend on the series as it was before this pass.
    const auto series_node = get_node_by_key(con, "event", skey);
    std::vector<Member> members;
    for (const auto& [key, event_id] : keys) {
      auto node = get_node_by_key(con, "event", key);
      if (!node) continue;
      // A superseded node counts only if it is already part_of this series. One superseded for
      // another reason is not drawn in.
      const bool member = node->status == "active" ||
                          (node->status == "superseded" && series_node &&
                           get_edge(con, node->id, series_node->id, "part_of").has_value());
      if (member) members.push_back({std::move(*node), event_id});
    }
    // A single occurrence does not start a series, but it does keep an existing one up to date.
    if (members.empty() || (members.size() < 2 && !series_node)) continue;

    // Holds pointers into members, so members must not grow or shrink from here on.
    std::vector<std::pair<util::Instant, const Member*>> dated;
    bool offsetless = false;
    for (const auto& m : members) {
      // A member without a start is left out of dated, so it is neither linked nor superseded
      // below.
      if (!m.node.valid_from || m.node.valid_from->empty()) continue;
      const auto start = util::parse_iso_instant(*m.node.valid_from, false);
      if (!start) {
        project::note_skipped("events:" + std::to_string(m.event_id), "start without an offset");
        offsetless = true;
        break;
      }
      dated.emplace_back(*start, &m);
    }
    if (offsetless || dated.empty()) continue;
    // Equal starts are ordered by node id, which keeps the choice of representative the same from
    // pass to pass.
    std::sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second->node.id < b.second->node.id;
    });
    // The last occurrence stands in unless one starts now or later; then the earliest of those
    // wins. With starts on 1, 8 and 15 May and now on 10 May, the representative and next are both
    // 15 May. After that date next is null.
    const Member* rep = dated.back().second;
    std::optional<std::string> next;
    for (const auto& [start, m] : dated) {
      if (start >= now) {
        rep = m;
        next = util::iso_utc(start);
        break;
      }
    }

    const ordered_json rep_props = rep->node.props();
    ordered_json props = ordered_json::object();
    for (const char* k : {"source", "type", "calendar", "custody", "claim", "subject", "role_confidence",
                          "role_confirmed"})
      if (rep_props.contains(k)) props[k] = rep_props[k];
    props["series"] = true;
    ordered_json occurrences = ordered_json::array();
    for (const auto& d : dated) occurrences.push_back(util::iso_utc(d.first));
    props["occurrences"] = occurrences;
    props["first"] = occurrences.front();
    props["last"] = occurrences.back();
    props["next"] = next ? ordered_json(*next) : ordered_json();
    props["count"] = dated.size();

    Fields f;
    f.label = rep->node.label;
    // Starts at zero so that the result is the highest confidence among the dated members,
    // whatever default Fields carries.
    f.confidence = 0;
    for (const auto& d : dated) {
      f.confidence = std::max(f.confidence, d.second->node.confidence);
      for (const auto& ref : d.second->node.evidence())
        if (ref.is_string() && std::find(f.evidence.begin(), f.evidence.end(), ref.get<std::string>()) == f.evidence.end())
          f.evidence.push_back(ref.get<std::string>());
    }
    f.valid_from = util::iso_utc(dated.front().first);
    f.valid_until = dated.back().second->node.valid_until;
    // Queueing is requested for a new series or a changed label, not when merely the dates move
    // on.
    f.queue = !series_node || series_node->label != f.label;
    const std::int64_t sid = project::upsert_projected_node(con, clock, tally, "event", skey, props, f);
    if (series_node && series_node->status == "superseded") project::apply_projected_status(con, clock, tally, sid, "active", false);

    if (owner_id) {
      // A claim that is absent or null counts as attending; a value other than "attend" supersedes
      // the owner's edge to the series.
      const bool attends = !rep_props.contains("claim") || rep_props["claim"].is_null() || rep_props["claim"] == "attend";
      if (attends) {
        Fields ef;
        ef.evidence = f.evidence;
        project::upsert_edge(con, clock, tally, owner_id, sid, "attends", ordered_json::object(), ef);
        project::apply_projected_edge_status(con, clock, tally, get_edge(con, owner_id, sid, "attends"), "active");
      } else {
        project::apply_projected_edge_status(con, clock, tally, get_edge(con, owner_id, sid, "attends"), "superseded");
      }
    }
    for (const auto& d : dated) {
      const Node& member = d.second->node;
      Fields pf;
      pf.queue = false;
      for (const auto& ref : member.evidence())
        if (ref.is_string()) pf.evidence.push_back(ref.get<std::string>());
      // The link must be written before the status. If a pass stopped between the two in the other
      // order, the occurrence would be superseded without a part_of edge, and the membership test
      // above would leave it out of later passes.
      project::upsert_edge(con, clock, tally, member.id, sid, "part_of", ordered_json{{"projection", "fold_events"}}, pf);
      project::apply_projected_status(con, clock, tally, member.id, "superseded", false);
      // The owner's attendance is carried by the series, so the edge to the single occurrence is
      // retired.
      if (owner_id)
        project::apply_projected_edge_status(con, clock, tally, get_edge(con, owner_id, member.id, "attends"),
                                             "superseded");
    }
  }
}

}  // namespace kavio::graph::fold
