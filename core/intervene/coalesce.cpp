#include "intervene/coalesce.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "intervene/gate.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::intervene::coalesce {

using json = nlohmann::ordered_json;

namespace {

std::vector<std::string> text_list(const std::string& text) {
  std::vector<std::string> out;
  const json list = json::parse(text, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  json list = json::array();
  for (const auto& s : items) list.push_back(s);
  return util::readable_json(list);
}

std::optional<std::int64_t> action_id_of(const std::string& ref) {
  if (ref.rfind("action:", 0) != 0) return std::nullopt;
  const std::string digits = ref.substr(7);
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

std::string group_marker(const std::string& domain, const std::string& type) {
  return "coalesce_group:" + domain + "/" + type;
}

std::string group_probe(const std::string& domain, const std::string& type) {
  // Unescaped, the '_' of a type would match any character of a neighbour.
  return "%\"" + store::like_escape(group_marker(domain, type)) + "\"%";
}

std::vector<std::int64_t> pending_members(store::Db& con, const std::string& domain, const std::string& type) {
  std::vector<std::int64_t> ids;
  auto stmt = con.prepare(
      "SELECT id FROM action_outbox WHERE status = 'proposed' AND reason_codes LIKE ? ESCAPE '\\' ORDER BY id");
  stmt.bind(1, group_probe(domain, type));
  while (stmt.step()) ids.push_back(stmt.get_int(0));
  return ids;
}

std::vector<std::string> action_members(store::Db& con, const std::string& domain, const std::string& type) {
  std::vector<std::string> refs;
  for (auto id : pending_members(con, domain, type)) refs.push_back("action:" + std::to_string(id));
  return refs;
}

std::vector<std::string> pending_refs(store::Db& con, const std::string& domain, const std::string& type,
                                      const MemberSource& source) {
  return source ? source(con, domain, type) : action_members(con, domain, type);
}

std::optional<Summary> last_summary(store::Db& con, const std::string& domain, const std::string& type) {
  const std::string probe = "%\"" + store::like_escape(SUMMARY_CODE) + "\"%";
  for (const auto& row : con.query("SELECT id, ts, reason_codes, features_used FROM recommendations"
                                   " WHERE delivered = 1 AND domain = ? AND type = ? AND reason_codes LIKE ? ESCAPE '\\'"
                                   " ORDER BY id DESC",
                                   {domain, type, probe})) {
    // The pattern only narrows; the code must be a list element of its own.
    const auto codes = text_list(row.get_text("reason_codes"));
    if (std::find(codes.begin(), codes.end(), SUMMARY_CODE) == codes.end()) continue;
    return Summary{row.get_int("id"), row.get_text("ts"), text_list(row.get_text("features_used"))};
  }
  return std::nullopt;
}

bool summary_outstanding(store::Db& con, const std::string& domain, const std::string& type,
                         const MemberSource& source, const util::Clock* clock, std::optional<int> holds_for_days) {
  const auto summary = last_summary(con, domain, type);
  if (!summary || summary->covered.empty()) return false;
  if (holds_for_days && clock) {
    const auto at = util::parse_iso_utc(summary->ts);
    if (at && clock->now() - *at >= std::chrono::days(*holds_for_days)) return false;
  }
  if (source) {
    const auto pending = source(con, domain, type);
    return std::any_of(summary->covered.begin(), summary->covered.end(), [&](const std::string& ref) {
      return std::find(pending.begin(), pending.end(), ref) != pending.end();
    });
  }
  // The default source only yields outbox rows: look the covered ones up by
  // id instead of scanning the outbox for the whole group.
  json ids = json::array();
  for (const auto& ref : summary->covered)
    if (auto id = action_id_of(ref)) ids.push_back(*id);
  if (ids.empty()) return false;
  return con
      .scalar_int("SELECT 1 FROM action_outbox WHERE id IN (SELECT value FROM json_each(?)) AND status = 'proposed'"
                  " AND reason_codes LIKE ? ESCAPE '\\' LIMIT 1",
                  {ids.dump(), group_probe(domain, type)})
      .has_value();
}

std::int64_t note_member(store::Db& con, const util::Clock& clock, const Member& m) {
  std::vector<std::string> codes = m.reason_codes;
  codes.push_back(group_marker(m.domain, m.type));
  codes.push_back(MEMBER_CODE);
  std::vector<std::string> goals = m.goal_refs;
  if (m.action_id) goals.push_back("action:" + std::to_string(*m.action_id));
  con.exec("INSERT INTO recommendations (ts, domain, type, intervention_level, message, reason_codes, features_used,"
           " goal_refs, delivered, outcome) VALUES (?, ?, ?, 0, ?, ?, ?, ?, 0, 'suppressed')",
           {util::iso_utc(clock.now()), m.domain, m.type, privacy::scrub(con, m.body, false), list_text(codes),
            list_text(m.features_used), list_text(goals)});
  const std::int64_t id = con.last_insert_rowid();
  con.commit();
  return id;
}

std::optional<std::int64_t> deliver_summary(store::Db& con, const json& cfg, const util::Clock& clock,
                                            const deliver::Push& push, const SummaryRequest& r) {
  const auto pending = pending_refs(con, r.domain, r.type, r.source);
  if (pending.empty()) return std::nullopt;
  if (summary_outstanding(con, r.domain, r.type, r.source, &clock, r.holds_for_days)) return std::nullopt;
  intervene::Candidate c;
  c.domain = r.domain;
  c.type = r.type;
  c.level = r.proposed_level;
  c.title = r.title;
  c.body = r.body ? r.body(pending.size()) : std::string();
  c.reason_codes = {group_marker(r.domain, r.type), SUMMARY_CODE, COUNT_PREFIX + std::to_string(pending.size())};
  c.reason_codes.insert(c.reason_codes.end(), r.reason_codes.begin(), r.reason_codes.end());
  c.features_used = pending;
  c.actions = r.buttons;
  c.speak = r.speak;
  return intervene::gate_and_deliver(con, cfg, clock, push, c);
}

}  // namespace kavio::intervene::coalesce
