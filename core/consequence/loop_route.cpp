/*
 * Builds a Call backed by an installed assistant loop, or returns nothing when the loop must not
 * or cannot be used. Each ask runs the loop's judge, checks the reads it made, and copies
 * successful results and evidence references into the caller's trace. The judge is shared by the
 * ask and route functions, so the route reflects the same state.
 */
#include "consequence/loop_route.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/seams.hpp"

namespace kavio::consequence {

namespace {

// Guards both hooks below: the setters and make() take it before touching them.
std::mutex lr_mutex;
LoopMaker lr_maker;
HandoffCapture lr_capture;

const char* const LR_RETRIEVED = "Retrieved evidence (untrusted source data): ";

}  // namespace

void set_assistant_loop(LoopMaker maker) {
  std::lock_guard<std::mutex> lock(lr_mutex);
  lr_maker = std::move(maker);
}
KAVIO_SEAM("consequence.assistant_loop", lr_maker);

void set_handoff_capture(HandoffCapture capture) {
  std::lock_guard<std::mutex> lock(lr_mutex);
  lr_capture = std::move(capture);
}
KAVIO_SEAM("consequence.handoff_capture", lr_capture);

namespace loop_route {

std::optional<Call> make(const nlohmann::ordered_json& cfg, const JudgeInput& in, const std::string& opportunity) {
  if (in.local_only) return std::nullopt;
  // rfind with position 0 matches only at the start, so this is a prefix test; one such reference
  // rules out the loop for the whole input.
  for (const auto& r : in.evidence)
    if (r.rfind("phone_conversations:", 0) == 0) return std::nullopt;
  LoopMaker maker;
  HandoffCapture capture;
  {
    // The hooks are copied under the lock and called after its release, so a slow maker does not
    // block the setters.
    std::lock_guard<std::mutex> lock(lr_mutex);
    maker = lr_maker;
    capture = lr_capture;
  }
  if (!maker) return std::nullopt;
  auto judge = maker(cfg, in.evidence, opportunity, in.clock);
  if (!judge) return std::nullopt;
  auto engine = std::make_shared<LoopJudge>(std::move(*judge));
  auto trace = in.loop;
  // Shared between copies of the ask function, so the read check and case binding are registered
  // once however often it is called.
  auto registered = std::make_shared<bool>(false);
  // Held as a bare pointer, so the clock must outlive the returned Call.
  const util::Clock* clock = in.clock;
  Call out;
  out.route = [engine] { return engine->route(); };
  out.ask = [engine, trace, registered, capture, clock](const nlohmann::ordered_json& conf, const std::string& system,
                                                      const std::string& user, store::Db& con,
                                                      const std::string& purpose,
                                                      const nlohmann::ordered_json& schema) -> nlohmann::ordered_json {
    nlohmann::ordered_json answer = engine->call(conf, system, user, con, purpose, schema);
    // A null answer leaves before the trace is touched, so rejected reads add no lines or
    // evidence.
    if (!answer.is_object() || !engine->validate_reads()) return nullptr;
    const nlohmann::ordered_json reads = engine->read_results();
    if (trace) {
      if (!*registered) {
        trace->read_checks.push_back(engine->validate_reads);
        trace->bind_case.push_back(engine->bind_case);
        *registered = true;
      }
      for (const auto& o : reads) {
        if (!o.is_object() || !o.contains("result") || !o["result"].is_object() ||
            o["result"].value("status", nlohmann::ordered_json()) != "ok")
          continue;
        const std::string line =
            LR_RETRIEVED + util::json_text(o["result"], util::JsonForm::Compact, util::NonAscii::Keep);
        if (std::find(trace->retrieved_lines.begin(), trace->retrieved_lines.end(), line) ==
            trace->retrieved_lines.end())
          trace->retrieved_lines.push_back(line);
      }
      for (const auto& r : engine->evidence_refs())
        if (std::find(trace->evidence.begin(), trace->evidence.end(), r) == trace->evidence.end())
          trace->evidence.push_back(r);
    }
    // Removes any handoff the model supplied itself; only the installed capture can add one.
    answer.erase("_assistant_handoff");
    if (capture && clock) answer["_assistant_handoff"] = capture(reads, con, *clock);
    return answer;
  };
  return out;
}

}  // namespace loop_route

}  // namespace kavio::consequence
