// The structured consistency checks of the response policy: custody facts
// from calendar records and the handover-continuity validator.
#include <cstdio>

#include "calendar/custody_signal.hpp"
#include "chat/verify/response_policy.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"

namespace kavio::chat {

using nlohmann::ordered_json;

namespace {

using namespace std::chrono;
namespace custody = calendar::custody_signal;

// Zero-padded ISO date, so 10 March 2026 gives "2026-03-10" and the presence reference
// "calendar:custody:2026-03-10". Ten characters and the terminator fit the 16-byte buffer.
std::string consistency_day_text(year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// A null section reads the key from the top level of the config. A missing, null or non-string
// value gives the fallback, but an empty string is returned as it stands; custody_facts relies on
// that to tell a calendar name left blank from one never set.
std::string consistency_text(const ordered_json& cfg, const char* section, const char* key, const std::string& fallback) {
  if (!cfg.is_object()) return fallback;
  const ordered_json* obj = &cfg;
  if (section) {
    auto s = cfg.find(section);
    if (s == cfg.end() || !s->is_object()) return fallback;
    obj = &*s;
  }
  auto it = obj->find(key);
  if (it == obj->end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : fallback;
}

// Trims and lower-cases first, so " OUT " reads as to_coparent. A word outside the two lists, or a
// value that is not text, gives none, which lets the caller try its next field.
std::optional<std::string> consistency_direction(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string d = privacy::to_lower(privacy::strip(v.get<std::string>()));
  if (d == "to_coparent" || d == "to_co_parent" || d == "out") return std::string("to_coparent");
  if (d == "to_owner" || d == "in") return std::string("to_owner");
  return std::nullopt;
}

// Returns the day's presence fact first, even when it is "unknown", then one fact per event with a
// readable handover direction, in order of start and id.
std::vector<StructuredFact> consistency_facts_of_day(store::Db& con, year_month_day day, const std::string& zone,
                                                     const std::string& custody_calendar, const custody::Names& names,
                                                     const std::string& day_word) {
  // The local day's bounds become UTC text because the query compares them with ts and ts_end as
  // strings. An event with an end counts when it starts before the day closes and ends after the
  // day opens, so one running over midnight counts on both days.
  const auto [start, end] = util::local_day_bounds(day, zone);
  const std::string s = util::iso_utc(start), e = util::iso_utc(end);
  struct Ev {
    std::int64_t id;
    ordered_json payload;
  };
  std::vector<Ev> events;
  // An empty end is no end; it sorts before every instant, so it is read by start.
  for (const auto& r : con.query("SELECT id, payload FROM events WHERE source = 'calendar' AND ts < ? "
                                 "AND (((ts_end IS NULL OR ts_end = '') AND ts >= ?) OR ts_end > ?) ORDER BY ts, id",
                                 {e, s, s})) {
    ordered_json p = ordered_json::object();
    if (const auto* text = std::get_if<std::string>(&r["payload"])) {
      // Parsing with exceptions off yields a discarded value for malformed text. That value, like
      // an array or a scalar, is no object, so the event stays in the list with an empty payload
      // and declares no handover.
      ordered_json j = ordered_json::parse(*text, nullptr, false);
      if (j.is_object()) p = std::move(j);
    }
    events.push_back({r.get_int("id"), std::move(p)});
  }
  // read_day gets bare payloads, while the events list keeps the ids needed for the handover
  // references below.
  std::vector<ordered_json> payloads;
  for (const auto& ev : events) payloads.push_back(ev.payload);
  const custody::CustodyDay reading = custody::read_day(payloads, custody_calendar, names.owner, names.coparent);

  StructuredFact presence;
  presence.kind = CUSTODY_PRESENCE;
  presence.day = day;
  presence.source_ref = "calendar:custody:" + consistency_day_text(day);
  if (reading.value == custody::WITH_OWNER) {
    presence.value = "yes";
    presence.owner_text = "the custody calendar says the children are with you " + day_word;
  } else if (reading.value == custody::AWAY) {
    presence.value = "no";
    presence.owner_text = "the custody calendar says the children are away " + day_word;
  } else {
    presence.value = "unknown";
    presence.owner_text = "the custody calendar has no confirmed entry for " + day_word;
  }
  // Only the wording changes for a tentative reading. The yes or no stays, so a proposal can still
  // contradict a handover in find_consistency_issues.
  if (reading.tentative && presence.value != "unknown")
    presence.owner_text = std::string("a proposal block on the custody calendar has the children ") +
                          (presence.value == "yes" ? "with you" : "away") + " " + day_word + "; nothing is confirmed";

  std::vector<StructuredFact> out = {presence};
  // Handovers are taken from all the day's calendar events, not just those of the custody
  // calendar, since the query filters by source and time alone.
  for (const auto& ev : events) {
    const auto direction = _typed_handover_direction(ev.payload);
    if (!direction) continue;
    // A missing, non-text or blank handover_with falls back to "your co-parent", so the sentence
    // below is never left without a name.
    std::string with;
    if (auto it = ev.payload.find("handover_with"); it != ev.payload.end() && it->is_string())
      with = privacy::strip(it->get<std::string>());
    if (with.empty()) with = "your co-parent";
    StructuredFact f;
    f.kind = CUSTODY_HANDOVER;
    f.day = day;
    f.value = *direction;
    f.source_ref = "event:" + std::to_string(ev.id);
    f.owner_text = *direction == "to_coparent" ? "you hand the children to " + with + " " + day_word
                                               : with + " hands the children to you " + day_word;
    out.push_back(std::move(f));
  }
  return out;
}

// Starting from an array keeps an empty list as [] in the output; a default-constructed value
// would stay null.
ordered_json consistency_strings(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

ordered_json StructuredFact::as_dict() const {
  return ordered_json{{"kind", kind},
                      {"day", consistency_day_text(day)},
                      {"value", value},
                      {"source_ref", source_ref},
                      {"owner_text", owner_text}};
}

ordered_json ConsistencyIssue::as_dict() const {
  ordered_json f = ordered_json::array();
  for (const auto& x : facts) f.push_back(x.as_dict());
  return ordered_json{{"code", code},
                      {"scope", scope},
                      {"severity", severity},
                      {"facts", f},
                      {"reason_codes", consistency_strings(reason_codes)},
                      {"correction_instruction", correction_instruction}};
}

// The flat handover_direction wins when it can be read; otherwise the nested
// custody_handover.direction is tried. With "later" in the flat field and "to_owner" in the nested
// one the result is to_owner. Free text such as the summary is not consulted.
std::optional<std::string> _typed_handover_direction(const ordered_json& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (auto it = payload.find("handover_direction"); it != payload.end())
    if (auto d = consistency_direction(*it)) return d;
  if (auto it = payload.find("custody_handover"); it != payload.end() && it->is_object())
    if (auto d = it->find("direction"); d != it->end())
      if (auto v = consistency_direction(*d)) return v;
  return std::nullopt;
}

// Today's facts come before tomorrow's, and each day opens with its presence fact. An empty result
// means the check does not apply, which differs from a day whose presence is "unknown".
std::vector<StructuredFact> custody_facts(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  std::string zone = consistency_text(cfg, nullptr, "timezone", "UTC");
  // An empty or unknown zone name must not reach the day arithmetic below, so both fall back to
  // UTC.
  if (zone.empty() || !util::zone_exists(zone)) zone = "UTC";
  const std::string custody_calendar = consistency_text(cfg, "calendars", "custody_calendar", "Custody");
  // A config without the key uses "Custody", while a blank name turns the check off.
  if (privacy::strip(custody_calendar).empty() || !custody::custody_has_history(con, custody_calendar)) return {};
  // The date is taken from local wall time, not UTC: at 22:30 UTC on 10 March, a zone two hours
  // ahead already has 11 March as today.
  const year_month_day today{floor<days>(util::to_local(clock.now(), zone).wall)};
  // Going through sys_days carries over month and year ends, so 31 March is followed by 1 April.
  const year_month_day tomorrow{sys_days{today} + days{1}};
  const auto names = custody::aliases(con);
  auto facts = consistency_facts_of_day(con, today, zone, custody_calendar, names, "today");
  auto more = consistency_facts_of_day(con, tomorrow, zone, custody_calendar, names, "tomorrow");
  facts.insert(facts.end(), more.begin(), more.end());
  return facts;
}

// Compares each handover with the presence fact of the day before it. If 10 March says "yes" and a
// handover on 11 March is to_owner, the children would be handed to someone they are already with,
// which is an issue. Each contradicting handover gives its own issue, in the order of the facts.
std::vector<ConsistencyIssue> find_consistency_issues(const std::vector<StructuredFact>& facts) {
  std::vector<ConsistencyIssue> out;
  for (const auto& h : facts) {
    if (h.kind != CUSTODY_HANDOVER) continue;
    const year_month_day before{sys_days{h.day} - days{1}};
    const StructuredFact* presence = nullptr;
    for (const auto& f : facts)
      if (f.kind == CUSTODY_PRESENCE && f.day == before && !presence) presence = &f;
    // Without a fact for the day before there is nothing to compare. That is the case for a
    // handover today, because custody_facts starts at today.
    if (!presence) continue;
    // "unknown" matches neither side, so a day without a confirmed entry raises no issue.
    const bool contradiction = (h.value == "to_coparent" && presence->value == "no") ||
                               (h.value == "to_owner" && presence->value == "yes");
    if (!contradiction) continue;
    ConsistencyIssue issue;
    issue.code = CUSTODY_CONTINUITY;
    issue.scope = "custody";
    // Presence goes first and the handover second; reconcile_issue quotes them by position.
    issue.facts = {*presence, h};
    issue.reason_codes = {"structured_fact_contradiction", CUSTODY_CONTINUITY};
    // The fixed words "today" and "tomorrow" fit because custody_facts covers just those two days,
    // so the only pair one day apart is today's presence and tomorrow's handover.
    issue.correction_instruction = "Tell me which record is wrong: today's custody state or tomorrow's handover direction.";
    out.push_back(std::move(issue));
  }
  return out;
}

std::vector<ConsistencyIssue> collect_consistency_issues(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  return find_consistency_issues(custody_facts(con, cfg, clock));
}

// Builds the whole reply from the issue's own texts, so the same issue gives the same words. The
// scope is put into the sentence twice, as in "custody records" and "custody-dependent advice".
PolicyResult reconcile_issue(const ConsistencyIssue& issue) {
  PolicyResult r;
  // The size checks keep an issue with fewer than two facts from being read out of range; its
  // missing text is left empty.
  const std::string first = issue.facts.size() > 0 ? issue.facts[0].owner_text : "";
  const std::string second = issue.facts.size() > 1 ? issue.facts[1].owner_text : "";
  r.reply = "Your " + issue.scope + " records conflict. One record says " + first + ". Another says " + second +
            ". I am suspending " + issue.scope + "-dependent advice until this is resolved. " +
            issue.correction_instruction;
  r.decision = {"learn", true, "structured_consistency_gate", issue.reason_codes};
  ReasoningAssessment& a = r.reasoning;
  a.disposition = "clarify";
  a.purpose = "learn";
  a.rationale = "Structured records conflict under validator " + issue.code + ".";
  a.confidence = 1.0;
  for (const auto& f : issue.facts) a.evidence_refs.push_back(f.source_ref);
  // Copied after the loop has filled evidence_refs, since both records are in dispute; copying
  // earlier would leave the list empty.
  a.disputed_claims = a.evidence_refs;
  a.next_move = issue.correction_instruction;
  a.next_move_class = "ask_for_correction";
  a.verified = true;
  a.brain = "deterministic";
  r.issues = {issue};
  return r;
}

// None means no conflict was found and the turn can go on. With several issues only the first is
// put to the owner, which is the earliest contradicting handover by start and id.
std::optional<PolicyResult> preflight(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto issues = collect_consistency_issues(con, cfg, clock);
  if (issues.empty()) return std::nullopt;
  return reconcile_issue(issues.front());
}

}  // namespace kavio::chat
