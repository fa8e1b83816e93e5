// The model's own day plan as a plan tool: the blocks checked on the agenda
// side (agenda/compose), then written into the day's agenda as fixed
// intentions in one immediate transaction.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "agenda/plan_mirror.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "chat/plan/plan_tools_internal.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::chat::plan_tools {

namespace {

using util::Instant;

std::string pc_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string pc_reason(const std::function<std::string(std::string_view)>& scrub, const Json& item) {
  std::vector<std::string> parts;
  const std::string basis = pc_text(item.value("basis", Json()));
  if (basis == "estimated") parts.push_back("Estimated.");
  if (basis == "inferred") parts.push_back("Inferred.");
  if (item.contains("note")) {
    const std::string note = privacy::strip(privacy::collapse_ws(pc_text(item["note"])));
    if (!note.empty()) parts.push_back(scrub(note));
  }
  if (item.value("with_kids", Json()) == true) parts.push_back("With the kids.");
  if (parts.empty()) return "You asked for this.";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The block records of an agenda read whole, ordered as block_records orders
// them. The rows are taken apart: each row's members move into its record.
Json records_of(Json rows) {
  static const Json none;
  const auto text_at = [](const Json& r, const char* key) -> const std::string& {
    static const std::string empty;
    const auto it = r.find(key);
    return it != r.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
  };
  std::vector<Json*> sorted;
  sorted.reserve(rows.size());
  for (auto& r : rows) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(), [&](const Json* a, const Json* b) {
    const std::string &sa = text_at(*a, "start_at"), &sb = text_at(*b, "start_at");
    return sa != sb ? sa < sb : a->at("id").get<std::int64_t>() < b->at("id").get<std::int64_t>();
  });
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(sorted.size());
  for (Json* r : sorted) {
    Json rec = Json::object();
    for (const char* k : {"id", "agenda_id", "start_at", "end_at", "title", "kind", "status", "revision", "source_ref",
                          "evidence_json", "goal_ref", "reason"}) {
      const auto it = r->find(k);
      rec[k] = it != r->end() ? std::move(*it) : none;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

Json composed_view(const Json& plan) {
  // Members read in place: the saved blocks are not copied for the view.
  static const Json none;
  const auto at = [](const Json& obj, const char* key) -> const Json& {
    if (!obj.is_object()) return none;
    const auto it = obj.find(key);
    return it == obj.end() ? none : *it;
  };
  const std::string zone = at(plan, "timezone").is_string() ? plan["timezone"].get<std::string>() : "UTC";
  const std::string date = at(plan, "local_date").is_string() ? plan["local_date"].get<std::string>() : "";
  std::set<std::int64_t> ids;
  for (const auto& id : at(plan, "composed_ids"))
    if (id.is_number_integer()) ids.insert(id.get<std::int64_t>());
  HmReader hm(zone, date);
  Json blocks = Json::array();
  std::optional<Instant> first, last;
  for (const auto& b : at(plan, "blocks")) {
    if (!pt_whole(at(b, "id")) || !ids.count(b["id"].get<std::int64_t>())) continue;
    const Json& st = at(b, "status");
    if (st != "done" && st != "active" && st != "planned") continue;
    const auto s = util::parse_iso_instant(pc_text(at(b, "start_at")), false),
               e = util::parse_iso_instant(pc_text(at(b, "end_at")), false);
    if (!s || !e) continue;
    const auto basis = composed_basis(b);
    blocks.push_back({{"id", b["id"]},
                      {"title", at(b, "title")},
                      {"start_local", hm.text(*s)},
                      {"end_local", hm.closing_text(*e)},
                      {"basis", basis ? Json(*basis) : Json()}});
    first = first ? std::min(*first, *s) : *s;
    last = last ? std::max(*last, *e) : *e;
  }
  const std::size_t count = blocks.size();
  return {{"plan_id", at(plan, "plan_id")},
          {"revision", at(plan, "revision")},
          {"agenda_id", at(plan, "agenda_id")},
          {"local_date", date},
          {"timezone", zone},
          {"created_at", at(plan, "created_at")},
          {"blocks", std::move(blocks)},
          {"block_count", count},
          {"first_local", first ? Json(hm.text(*first)) : Json()},
          {"last_local", last ? Json(hm.closing_text(*last)) : Json()},
          {"already_held", at(plan, "already_held").is_array() ? plan["already_held"] : Json::array()},
          {"removed_guesses", at(plan, "removed_guesses").is_array() ? plan["removed_guesses"] : Json::array()},
          {"displaced_guesses", at(plan, "displaced_guesses").is_number_integer() ? plan["displaced_guesses"] : Json(0)},
          {"warnings", at(plan, "warnings").is_array() ? plan["warnings"] : Json::array()},
          {"composed", true},
          {"external_action_executed", false},
          {"plan_reference", plan_reference(plan)}};
}

ToolResult compose_checks(const Json& cfg, const util::Clock& clock, const Json& args, const Json& selection,
                          std::string* date) {
  if (args.contains("keep_guesses") && !args["keep_guesses"].is_boolean()) return pt_result("invalid_arguments");
  if (auto problem = items_problem(pt_get(args, "blocks")))
    return pt_result("rejected", Json{{"reasons", Json::array({*problem})}}, *problem);
  std::string day;
  try {
    day = _plan_date(cfg, clock, selected_day(selection));
  } catch (const util::ValueError&) {
    return pt_result("rejected", nullptr, "Select a valid date");
  }
  if (day < agenda::local_date_of(clock.now(), pt_zone(cfg)))
    return pt_result("rejected", nullptr, "Choose today or a later day to compose");
  *date = day;
  return Json();
}

ToolResult _compose(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                    const std::string& request_key, const std::string& owner_request, const std::string& date) {
  const std::string plan_id = plan_id_for("owner_compose", request_key);
  const bool keep = args.value("keep_guesses", Json(false)) == true;
  const Json& items = args["blocks"];
  const std::string compose_args = digest(Json::array({items, keep, date}));
  if (auto saved = saved_plan(con, plan_id)) {
    if (pt_get(*saved, "owner_request_hash") != owner_request_hash(owner_request))
      return pt_result("rejected", nullptr, "Request identity belongs to a different plan request");
    if (pt_get(*saved, "compose_args") == compose_args && _current(con, *saved, &cfg))
      return pt_result("saved", composed_view(*saved));
  }
  if (auto problem = items_problem(items)) return pt_result("rejected", Json{{"reasons", Json::array({*problem})}}, *problem);
  const std::string zone = pt_zone(cfg);
  const auto entries = fixed_entries(con, date, zone);
  const Spans spans = compose_spans(con, zone, clock, items, date, entries);
  if (!spans.reasons.empty()) {
    std::string joined;
    for (const auto& r : spans.reasons) joined += (joined.empty() ? "" : "; ") + r;
    return pt_result("rejected", Json{{"reasons", spans.reasons}, {"warnings", spans.warnings}},
                     privacy::cut_chars(joined, 2000));
  }
  auto live = agenda::plan_mirror::live_agenda(con, date);
  std::int64_t agenda_id = live ? live->id : agenda::compose_today(con, cfg, clock, 8, 22, date);
  if (con.in_transaction()) con.commit();
  const Instant now = clock.now();
  const std::string now_text = util::iso_utc(now);
  Json composed_ids = Json::array(), removed = Json::array(), already_held = Json::array();
  std::set<std::string> cited_events;
  int displaced = 0;
  {
    store::ImmediateTx tx(con);
    Json before = agenda::revision_blocks(con, agenda_id);
    const auto scrub = privacy::local_pass_scrubber(con);   // one vault read for every title and note
    // The earlier composition and the guesses give way whole
    std::vector<std::pair<std::int64_t, agenda::plan_mirror::Span>> vacated;
    for (const auto& r : con.query("SELECT id, kind, source_ref, start_at, end_at FROM agenda_blocks WHERE agenda_id = ? "
                                   "AND status = 'planned' AND end_at > ? ORDER BY start_at, id",
                                   {agenda_id, now_text})) {
      const bool composed = r.get_text("source_ref").rfind(agenda::plan_records::COMPOSED_PREFIX, 0) == 0;
      const bool guess = r.get_text("kind") == "guess";
      if (!composed && !(guess && !keep)) continue;
      con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {r.get_int("id")});
      if (guess) removed.push_back(r.get_int("id"));
      vacated.push_back({r.get_int("id"), {pt_instant(r.get_text("start_at")), pt_instant(r.get_text("end_at"))}});
    }
    const auto planned_guesses = [&] {
      return con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind = 'guess'",
                            {agenda_id})
          .value_or(0);
    };
    const std::int64_t guesses_before = planned_guesses();
    // Room is carved only where something the carve would cut or
    // displace stands in the composition's range.
    std::optional<Instant> lo, hi;
    for (const auto& s : spans.spans) {
      lo = lo ? std::min(*lo, s.start) : s.start;
      hi = hi ? std::max(*hi, s.end) : s.end;
    }
    const bool carve =
        lo && con.scalar_int("SELECT 1 FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind IN "
                             "('suggestion', 'guess', 'free', 'baseline') AND end_at > ? AND start_at < ? LIMIT 1",
                             {agenda_id, util::iso_utc(*lo), util::iso_utc(*hi)})
                  .has_value();
    for (const auto& s : spans.spans) {
      const std::string title = privacy::strip(s.item["title"].get<std::string>());
      if (s.held) {
        already_held.push_back(title);
        continue;
      }
      for (const auto& ref : s.cited)
        if (ref.rfind("event:", 0) == 0) cited_events.insert(ref);
      agenda::Block b = agenda::block_of(util::iso_utc(s.start), util::iso_utc(s.end), scrub(title),
                                         "intention", "fixed", 60, pc_reason(scrub, s.item), COMPOSE_CONSEQUENCE,
                                         std::string(agenda::plan_records::COMPOSED_PREFIX) +
                                             s.item["basis"].get<std::string>() + ":" + request_key);
      const std::int64_t id = agenda::insert_block(con, agenda_id, b);
      composed_ids.push_back(id);
      if (carve) agenda::plan_mirror::carve(con, agenda_id, s.start, s.end, id);
    }
    displaced = static_cast<int>(std::max<std::int64_t>(0, guesses_before - planned_guesses()));
    for (const auto& [id, span] : vacated) agenda::plan_mirror::fill_vacated(con, agenda_id, span, std::nullopt, id);
    agenda::accept(con, clock, agenda_id, false);
    Json changes = {{"before", std::move(before)},
                    {"after", agenda::revision_blocks(con, agenda_id)},
                          {"agenda_status", "accepted"},
                          {"operations",
                           Json::array({{{"change", "composed"},
                                         {"block_ids", composed_ids},
                                         {"removed_guesses", removed},
                                         {"displaced_guesses", displaced}}})},
                          {"change_receipt", nullptr}};
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, ?, ?, ?, ?)",
             {agenda_id, now_text, COMPOSE_TRIGGER, COMPOSE_RATIONALE, util::compact_json(changes)});
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {now_text, agenda_id});
    // Saved with the agenda change, so a kill between the two can never
    // leave a composed day without its snapshot.
    Json plan = {{"plan_id", plan_id},
                 {"agenda_id", agenda_id},
                 {"local_date", date},
                 {"timezone", zone},
                 {"blocks", records_of(std::move(changes["after"]))},
                 {"provider_binding", calendar_tools::provider_binding(cfg)},
                 {"destination_revision", destination_revision(cfg)},
                 {"owner_request_hash", owner_request_hash(owner_request)},
                 {"created_at", now_text},
                 {"composed", true},
                 {"composed_ids", composed_ids},
                 {"cited_events", Json(std::vector<std::string>(cited_events.begin(), cited_events.end()))},
                 {"already_held", already_held},
                 {"compose_args", compose_args},
                 {"rework", nullptr},
                 {"removed_guesses", removed},
                 {"displaced_guesses", displaced},
                 {"warnings", spans.warnings}};
    store::kv_set(con, SNAPSHOT_PREFIX + plan_id, with_revision_text(plan));
    tx.commit();
    return pt_result("saved", composed_view(plan));
  }
}

}  // namespace kavio::chat::plan_tools
