// The seams once filled inside their own rooms (or nowhere): the chat tools'
// calendar and memory search, the calendar tools' read-back and mail read,
// the standing review's slice, the consequence engine's day planner and the
// caretaker's operations.
#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include "assistant/agenda.hpp"
#include "assistant/loop.hpp"
#include "calendar/readback.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/tools/general_tools.hpp"
#include "chat/tools/read_tools.hpp"
#include "consequence/operations.hpp"
#include "jobs/calendar_jobs.hpp"
#include "llm/caretaker_judgement.hpp"

namespace kavio::app::wiring {

using nlohmann::ordered_json;

// The general search and read of the calendar kind are the calendar tools'
// search and read over the retained calendar records, the ones the calendar
// readers keep and the day view shows; memory search matches the ranked
// current memories of the memory ledger.
void chat_tool_services() {
  auto& general = chat::general_tools::services();
  general.calendar = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::string_view name,
                        const ordered_json& arguments, bool) {
    return chat::calendar_tools::execute(con, cfg, clock, std::string(name), arguments);
  };
  general.memory_search = chat::general_tools::memory_keyword_search;
  auto& calendar = chat::calendar_tools::services();
  // The provider read-back the readback sweep makes, for one action.
  calendar.observe = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& action) {
    return calendar::readback::observe(con, cfg, clock, action, jobs::calendar_readback_seams());
  };
  calendar.source_read = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& args) {
    return chat::read_tools::execute(con, cfg, clock, "source_read", args);
  };
}

// The standing review's slice is the assistant loop.
void review_slice() { assistant::agenda::set_review_slice(assistant::loop::review_slice()); }

// The consequence engine's day planning is the day agenda's planner pass.
void day_planner() { consequence::set_day_planner(consequence::agenda_day_planner()); }

// The daemon's caretaker: every operation, the judgement included.
void caretaker() { llm::caretaker::install(llm::caretaker::caretaker_hooks()); }

// Jobs and commands call the model without the caretaker: each operation
// gives its switched-off answer.
void caretaker_off() {
  namespace ct = llm::caretaker;
  ct::Hooks off;
  off.enabled = [](const ct::json&) { return false; };
  off.handles = [](const ct::json&, std::string_view) { return false; };
  off.structured = [](store::Db*, const ct::json&, std::string_view, std::string_view, std::string_view,
                      const std::optional<ct::json>&, const util::Clock*, bool) -> ct::json {
    throw ct::Unavailable("small_local_model_unavailable");
  };
  off.local_config = [](const ct::json& cfg) {
    ct::json out = ct::mark_call(cfg);
    out["inference"]["mode"] = "hybrid";
    return out;
  };
  off.inspect = [](const ct::json&) -> ct::json { throw ct::Unavailable("small_local_model_unavailable"); };
  off.bundled_small = [](const std::string&) { return false; };
  off.record = [](store::Db*, const ct::json&, std::string_view, std::string_view, std::string_view,
                  const util::Clock*, bool) {};
  ct::install(std::move(off));
}

}  // namespace kavio::app::wiring
