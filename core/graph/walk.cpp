/*
 * Turns a question and the entries in view into text lines describing graph facts, with a model
 * picking the route. directed_lines runs the whole path: direct builds the two prompts and gets an
 * answer, validate reduces it to a WalkRequest, walk resolves the anchors and queries the graph,
 * and each fact is rendered. The functions keep no state between calls apart from the parsed
 * schema; caps and menu are read again for each direct call. A failed model call or a refused
 * answer ends as an empty result, not an exception.
 */
#include "graph/edge_types.hpp"
#include "graph/utility.hpp"
#include "graph/walk.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "llm/json_call.hpp"
#include "store/db.hpp"

namespace kavio::graph::walk {

using nlohmann::ordered_json;

namespace {

// Accepts JSON integers only: 2.0 or "2" yields the fallback here, although walk_hops would read
// both. Zero and negative values pass through unchanged.
int walk_int(const ordered_json& section, const char* key, int fallback) {
  if (!section.is_object()) return fallback;
  auto it = section.find(key);
  if (it == section.end() || !it->is_number_integer()) return fallback;
  return it->get<int>();
}

// A whole number, a fraction truncated toward zero, or text holding an integer.
std::optional<long long> walk_hops(const ordered_json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // 2.9 becomes 2 and -0.5 becomes 0; validate then lifts anything below 1.
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const auto b = s.find_first_not_of(" \t\n\r");
    const auto e = s.find_last_not_of(" \t\n\r");
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b, e - b + 1);
    char* end = nullptr;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    // The first test catches text with no digits, the second anything left after the number, so "
    // 2 " gives 2 while "2.5" and "2 hops" are refused.
    if (end == s.c_str() || *end != '\0') return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Keeps the model's order, not the order of the offer. The cap counts accepted items, so unknown,
// repeated or non-text items use up no place: with a, b, c offered and a cap of 2, the answer b,
// x, b, a, c gives b, a. The match is exact, including case and blanks.
std::vector<std::string> walk_pick(const ordered_json& raw, const char* key, const std::vector<std::string>& offered,
                                   int cap) {
  std::vector<std::string> out;
  auto it = raw.find(key);
  if (it == raw.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (static_cast<int>(out.size()) >= cap) break;
    if (!item.is_string()) continue;
    const auto s = item.get<std::string>();
    if (std::find(offered.begin(), offered.end(), s) == offered.end()) continue;
    if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

WalkCaps caps(const ordered_json& cfg) {
  WalkCaps c;
  // The key must be known to exist before the next line, because operator[] on a const JSON object
  // may not be used with a missing key.
  if (!cfg.is_object() || !cfg.contains("graph_walk")) return c;
  const auto& s = cfg["graph_walk"];
  c.max_hops = walk_int(s, "max_hops", c.max_hops);
  c.max_anchors = walk_int(s, "max_anchors", c.max_anchors);
  c.max_edge_types = walk_int(s, "max_edge_types", c.max_edge_types);
  return c;
}

const ordered_json& ANSWER_SCHEMA() {
  // Parsed once, on the first call; the returned reference stays valid until the program ends.
  static const ordered_json s = ordered_json::parse(R"({
    "type": "object",
    "properties": {
      "anchors": {"type": "array", "items": {"type": "string"}},
      "follow": {"type": "array", "items": {"type": "string"}},
      "hops": {"type": "integer"},
      "why": {"type": "string"}
    },
    "required": ["anchors", "follow", "hops", "why"]
  })");
  return s;
}

std::vector<EdgeType> edge_menu(store::Db& con) {
  std::vector<EdgeType> menu;
  for (const auto& r : con.query(
           "SELECT type, label, inverse_type, symmetric, description, source FROM graph_edge_types "
           "ORDER BY source, type")) {
    EdgeType t;
    t.type = r.get_text("type");
    t.label = r.opt_text("label").value_or("");
    // Stays optional, so a missing inverse remains distinct from an empty one, while a NULL label,
    // description or source becomes empty text.
    t.inverse_type = r.opt_text("inverse_type");
    t.symmetric = r.opt_int("symmetric").value_or(0) != 0;
    t.description = r.opt_text("description").value_or("");
    t.source = r.opt_text("source").value_or("");
    menu.push_back(std::move(t));
  }
  return menu;
}

std::optional<WalkRequest> validate(const ordered_json& raw, const std::vector<std::string>& candidates,
                                    const std::vector<EdgeType>& menu, int max_hops, int max_anchors,
                                    int max_edge_types) {
  if (!raw.is_object()) return std::nullopt;
  std::vector<std::string> types;
  for (const auto& t : menu) types.push_back(t.type);
  WalkRequest req;
  req.anchors = walk_pick(raw, "anchors", candidates, max_anchors);
  req.edge_types = walk_pick(raw, "follow", types, max_edge_types);
  // Both lists are needed: without an anchor there is no start, and without a type nothing to
  // follow. A cap of zero or less on either list therefore refuses every answer.
  if (req.anchors.empty() || req.edge_types.empty()) return std::nullopt;
  // Missing or unreadable hops do not refuse the answer; they count as one hop.
  long long hops = 1;
  if (auto it = raw.find("hops"); it != raw.end())
    if (auto h = walk_hops(*it)) hops = *h;
  // With max_hops 3, an answer of 9 becomes 3 and -2 becomes 1. The inner max keeps the upper
  // bound from falling below the lower one, which std::clamp does not allow.
  req.hops = static_cast<int>(std::clamp<long long>(hops, 1, std::max(1, max_hops)));
  return req;
}

std::string system_text(std::string_view stance, int max_hops) {
  std::string task =
      "You are deciding where to look in someone's knowledge graph before answering them. You are given their "
      "question, the entries already in view and the kinds of connection the graph can follow. Choose the entries "
      "to start from, the kinds of connection to follow and how far to go. Answer with JSON only, in the form "
      "{\"anchors\": [...], \"follow\": [...], \"hops\": 1, \"why\": \"<one sentence>\"}.\n"
      "Rules:\n"
      "- Copy anchors exactly from the entries given.\n"
      "- Copy connection kinds exactly from the list given.\n"
      "- hops is 1 to " +
      std::to_string(max_hops) +
      ".\n"
      "- Choose few.\n"
      "- An empty anchors list means nothing more is worth looking at.";
  return std::string(stance) + "\n\n" + task;
}

std::string user_text(std::string_view question, const std::vector<std::string>& candidates,
                      const std::vector<EdgeType>& menu) {
  std::string out = "question: " + std::string(question) + "\n\nentries in view:\n";
  for (const auto& c : candidates) out += c + "\n";
  out += "\nconnection kinds:\n";
  for (const auto& t : menu) out += t.type + ": " + t.description + "\n";
  // Drops the final line break, so the text ends with the last connection kind.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<WalkRequest> direct(const ordered_json& cfg, store::Db& con, std::string_view question,
                                  const std::vector<std::string>& candidates, const Ask& ask, std::string_view stance) {
  const WalkCaps c = caps(cfg);
  // The same menu and caps feed both the prompt and validate, so a kind is accepted only if this
  // very call offered it.
  const auto menu = edge_menu(con);
  const std::string system = system_text(stance, c.max_hops);
  const std::string user = user_text(question, candidates, menu);
  ordered_json answer;
  // Covers the model call alone: an exception from reading the menu above still reaches the
  // caller.
  try {
    if (ask)
      answer = ask(system, user, ANSWER_SCHEMA());
    else
      answer = llm::json_call::ollama_json(cfg, system, user, &con, "graph_walk", ANSWER_SCHEMA());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return validate(answer, candidates, menu, c.max_hops, c.max_anchors, c.max_edge_types);
}

std::vector<utility::GraphFact> walk(store::Db& con, const util::Clock& clock, std::string_view query_id,
                                     const WalkRequest& request, std::string_view direction,
                                     const ordered_json* cfg) {
  // Read once, so anchor lookup and query use the same instant.
  const auto now = clock.now();
  const auto ids = utility::anchor_ids_for_labels(con, query_id, request.anchors, now);
  if (ids.empty()) return {};
  // Builds one identical hop entry per step: a request for 3 hops gives three entries, each with
  // the same edge types and direction.
  std::vector<utility::GraphHop> hops(
      static_cast<std::size_t>(std::max(1, request.hops)),
      utility::GraphHop{request.edge_types, std::string(direction), {"*"}, 32});
  return utility::query(con, query_id, ids, now, hops, cfg);
}

std::vector<std::string> directed_lines(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                        std::string_view query_id, std::string_view question,
                                        const std::vector<std::string>& candidates, const Ask& ask,
                                        std::string_view stance) {
  auto req = direct(cfg, con, question, candidates, ask, stance);
  if (!req) return {};
  std::vector<std::string> lines;
  for (const auto& f : walk(con, clock, query_id, *req, "both", &cfg)) {
    auto line = utility::render_path(f);
    // Different facts can render to the same text; the first occurrence stays, and the order of
    // the query result is kept.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kavio::graph::walk
