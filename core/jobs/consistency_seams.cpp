/*
 * Fills the calendar consistency check's seams with calls into the memory, model and agency code.
 * Each seam takes its database connection when called, while judge and propose copy cfg but hold
 * clock by reference, so the clock must outlive the returned Seams.
 */
#include "jobs/consistency_seams.hpp"

#include "actions/agency.hpp"
#include "llm/json_call.hpp"
#include "memory/behavior.hpp"
#include "memory/memory.hpp"
#include "util/json_text.hpp"
#include "store/db.hpp"

namespace kavio::jobs {

calendar::consistency::Seams consistency_seams(const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  namespace cc = calendar::consistency;
  cc::Seams s;
  s.memories = [](store::Db& con) {
    std::vector<cc::AwayMemory> out;
    for (const auto& m : memory::active_memories(con, nullptr, 50)) {
      const auto from = m.from(), until = m.until();
      // An away span needs both ends, so a memory with only one bound is left out.
      if (!from || !until) continue;
      out.push_back({m.id, m.kind, m.value, *from, *until});
    }
    return out;
  };
  s.lessons = [](store::Db& con) {
    // Starting from an array makes the result "[]" when there are no lessons; a default JSON value
    // would print as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& l : memory::behavior::active_changes(con, 5))
      out.push_back({{"cue", l.cue}, {"desired_behavior", l.desired_behavior}, {"why", l.why}});
    return util::compact_json(out);
  };
  s.judge = [cfg, &clock](store::Db& con, const std::string& system, const std::string& user) {
    return llm::json_call::ollama_json(cfg, system, user, &con, "consistency-judge", std::nullopt, &clock);
  };
  s.propose = [cfg, &clock](store::Db& con, const cc::Proposal& p, const deliver::Push& push) {
    actions::agency::NoticeOptions o;
    // Domain, type, level and taint are fixed for every proposal; the features, sources and speak
    // flag come from the proposal itself.
    o.domain = "admin";
    o.type_ = "calendar_contradiction";
    o.proposed_level = 4;
    o.features_used = p.features_used;
    o.source_refs = p.source_refs;
    o.tainted = true;
    o.speak = p.speak;
    actions::agency::propose_and_notify(con, cfg, clock, push, p.action_type, p.params, p.reason_codes, p.title,
                                        p.body, o);
  };
  return s;
}

}  // namespace kavio::jobs
