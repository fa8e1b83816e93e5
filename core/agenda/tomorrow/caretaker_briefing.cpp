/*
 * Turns one saved agenda into a JSON view of its day: the blocks whose evidence may be cited, and
 * how many seconds of the civil day they cover. for_plan loads the agenda, puts its blocks through
 * the whole-day review's seams, clips them to the day, labels them through basis and files their
 * spans under up to three lists. union_seconds then measures those lists, so overlapping blocks
 * count once. Nothing is written here, and no state is kept between calls.
 */
#include "agenda/tomorrow/caretaker_briefing.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agenda/planner/guess_lane.hpp"
#include "agenda/tomorrow/whole_day_review.hpp"
#include "calendar/occurrences.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda::caretaker_briefing {

namespace {

using util::Instant;
using Span = std::pair<Instant, Instant>;

std::string str(const Json& row, const char* key) { return util::text_of(row, key); }

// Whole seconds of the union of the spans.
long long union_seconds(std::vector<Span> spans) {
  // Start order lets a single forward pass do: 08:00–10:00 and 09:00–11:00 give 7200 s, then 3600
  // s from 10:00 on, 10800 in all.
  std::sort(spans.begin(), spans.end());
  long long total = 0;
  std::optional<Instant> last;
  for (const auto& [s, e] : spans) {
    const Instant from = last ? std::max(s, *last) : s;
    // A span that ends inside time already counted adds nothing and leaves last alone, so last
    // never moves back.
    if (e > from) {
      total += std::chrono::floor<std::chrono::seconds>(e - from).count();
      last = e;
    }
  }
  return total;
}

std::optional<std::chrono::year_month_day> parse_date(const std::string& text) {
  // Read by hand: the date library's parser trips GCC 12's uninitialised-use
  // check at -O3, in code a pragma here cannot reach.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With the eight digits proven here, the std::stoi calls below cannot throw.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  const std::chrono::year_month_day d{std::chrono::year{std::stoi(text.substr(0, 4))},
                                      std::chrono::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                                      std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  // Digits alone would let 2026-02-30 through; ok() turns it away.
  if (!d.ok()) return std::nullopt;
  return d;
}

}  // namespace

// The order decides: free and guess are settled before the other kinds are compared, so a block
// the guess lane claims is never reported as an anchor or a proposal.
std::string basis(const Json& block, bool has_refs) {
  const std::string kind = str(block, "kind");
  if (kind == "free") return "unassigned";
  if (guess_lane::is_guess(block)) return "guess";
  if (kind == "baseline") return str(block, "layer") == "layer1" ? "baseline_personalised" : "baseline_default";
  if (kind == "anchor") return has_refs ? "calendar_anchor" : "anchor";
  if (kind == "intention") return "owner_intention";
  return has_refs ? "evidence_linked_proposal" : "unverified_proposal";
}

Json for_plan(store::Db& con, std::int64_t agenda_id, const util::Clock* clock) {
  const auto agenda = con.query_one("SELECT local_date, timezone, status FROM agendas WHERE id = ?", {agenda_id});
  if (!agenda) return nullptr;
  const std::string status = agenda->get_text("status");
  if (status != "draft" && status != "accepted" && status != "completed") return nullptr;
  const std::string local_date = agenda->get_text("local_date");
  const std::string zone = agenda->get_text("timezone");
  const auto day = parse_date(local_date);
  if (!day) return nullptr;
  const auto [civil_start, civil_end] = util::local_day_bounds(*day, zone);

  const auto saved = store::query_json(con,
                                       "SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status NOT IN ('skipped', "
                                       "'moved') ORDER BY start_at, id",
                                       {agenda_id});
  const bool cites_event = std::any_of(saved.begin(), saved.end(), [](const Json& b) {
    return str(b, "kind") == "anchor" && str(b, "source_ref").rfind("event:", 0) == 0;
  });
  std::vector<calendar::occurrences::Occurrence> none;
  const auto visible = calendar::occurrences::visible_blocks(con, saved, cites_event ? nullptr : &none);

  const auto seams = whole_day_review::installed_seams();
  const util::Clock& clk = util::clock_or_system(clock);
  Json blocks = Json::array();
  std::vector<Span> covered, assigned, grounded;
  for (const auto& b : visible) {
    std::optional<std::vector<std::string>> refs;
    if (seams.block_refs) refs = seams.block_refs(b);
    // A block is left out when the seam is unset or gives no list. An empty list passes without a
    // permission check, since it cites nothing, but it still weakens the basis below.
    if (!refs || (!refs->empty() && !(seams.planner_refs_allowed && seams.planner_refs_allowed(con, *refs, clk))))
      continue;
    const auto s = util::parse_iso_instant(str(b, "start_at"), true), e = util::parse_iso_instant(str(b, "end_at"), true);
    if (!s || !e) continue;
    // Clipping keeps time past midnight out of the totals: 23:00–01:00 adds one hour to this day.
    // A block wholly outside the day is dropped.
    const Instant cs = std::max(*s, civil_start), ce = std::min(*e, civil_end);
    if (ce <= cs) continue;
    const std::string kind_basis = basis(b, !refs->empty());
    covered.emplace_back(cs, ce);
    if (kind_basis != "unassigned") assigned.emplace_back(cs, ce);
    if (kind_basis == "calendar_anchor" || kind_basis == "owner_intention" || kind_basis == "baseline_personalised" ||
        kind_basis == "evidence_linked_proposal")
      grounded.emplace_back(cs, ce);
    Json evidence = Json::array();
    for (const auto& r : *refs) evidence.push_back(r);
    blocks.push_back({{"id", b.value("id", Json())},
                      {"revision", b.value("revision", Json())},
                      {"title", str(b, "title")},
                      {"start_at", str(b, "start_at")},
                      {"end_at", str(b, "end_at")},
                      {"atom_kind", b.value("atom_kind", Json())},
                      {"status", str(b, "status")},
                      {"basis", kind_basis},
                      {"evidence_refs", evidence}});
  }
  // Measured between instants, so a day on which the clocks go back gives 90000 rather than 86400.
  const long long civil = std::chrono::floor<std::chrono::seconds>(civil_end - civil_start).count();
  const long long cov = union_seconds(covered);
  Json out = Json::object();
  out["agenda_id"] = agenda_id;
  out["local_date"] = local_date;
  out["timezone"] = zone;
  out["plan_status"] = status;
  out["blocks"] = blocks;
  // Rows already skipped or moved are not in saved, so they do not count as omitted.
  out["blocks_omitted"] = static_cast<long long>(saved.size()) - static_cast<long long>(blocks.size());
  out["civil_day_seconds"] = civil;
  out["covered_seconds"] = cov;
  out["unscheduled_seconds"] = civil - cov;
  // Where an activity overlaps a free block, the shared time is not unassigned, because the
  // assigned union is taken off the covered one.
  out["unassigned_seconds"] = cov - union_seconds(assigned);
  out["grounded_seconds"] = union_seconds(grounded);
  return out;
}

}  // namespace kavio::agenda::caretaker_briefing
