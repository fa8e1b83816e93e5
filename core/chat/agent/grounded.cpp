/*
 * Answers calendar counts and terminal narrations from saved receipts and sources. calendar_reply
 * matches the question, records its steps, turns a search into a receipt and the receipt into
 * fixed clauses, and repeats the search before each clause to see that the count still holds. For
 * narration, save_terminal_intent must store the bound result first, because terminal_reply
 * compares that step with its own argument before composing and before each chunk. Both paths
 * share the run's steps and status in operator_store; the narration also keeps a progress
 * checkpoint there. A lapse or cancellation sets the run to cancelled and throws Stopped.
 */
#include "chat/agent/grounded.hpp"

#include <algorithm>

#include "chat/agent/operator_store.hpp"
#include "chat/agent_runtime.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/tools/work_tools.hpp"
#include "llm/user_facing.hpp"
#include "privacy/language_policy.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::chat::grounded {

namespace {

using Json = nlohmann::ordered_json;
using chat_operator::Stopped;

// Anchored at both ends, so a question with words before or after the pattern is not taken.
// Straight and curly quotes may be mixed, and the final question mark is optional: How many
// calendar entries match "dentist"? captures dentist.
const privacy::Regex& gr_count_re() {
  // Straight or curly double quotes around 1-200 characters that are no
  // double quote of any kind and no line break.
  static const privacy::Regex re(
      "^How many (?:calendar entries|events on my calendar) match "
      "[\"\\x{201C}]([^\"\\x{201C}\\x{201D}\\x{201E}\\x{201F}\\x{2033}\\x{2036}\\x{FF02}\\r\\n\\x{2028}\\x{2029}"
      "\\x{0085}\\x{000B}\\x{000C}]{1,200})[\"\\x{201D}]\\??$",
      privacy::Regex::Caseless);
  return re;
}

std::optional<operator_store::OperatorStep> gr_step(const operator_store::OperatorRun& run, const std::string& key) {
  for (const auto& s : run.steps)
    if (s.step_key == key) return s;
  return std::nullopt;
}

// The first count and the replay check both search through here. Their arguments must stay
// identical, since the replay compares hashes of the whole result.
Json gr_search(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& phrase) {
  return calendar_tools::execute(con, cfg, clock, "calendar_search", Json{{"query", phrase}, {"limit", COUNT_LIMIT}});
}

}  // namespace

// A quoted phrase of blanks alone passes the pattern but trims to nothing, and then counts as no
// question.
std::optional<std::string> count_question(const std::string& message) {
  privacy::Match m;
  if (!gr_count_re().search(message, m)) return std::nullopt;
  // Blanks and tabs only: a line break inside a receipt line is kept.
  auto phrase = util::trim(m.str(1), " \t");
  if (phrase.empty()) return std::nullopt;
  return phrase;
}

Json count_receipt(store::Db& con, const Json& cfg, const Json& search) {
  const auto status = util::optional_text(search, "status").value_or("");
  // Other statuses pass through unchanged and so gain no fingerprint here; clauses reads that
  // absence as no access.
  if (status != "ok" && status != "no_matches") return search;
  // The fingerprint hashes the whole search result, not just the number: swapping one match for
  // another keeps the count at 3 but changes the hash if the result lists the matches.
  return Json{{"status", status},
              {"match_count", search.value("match_count", Json(0))},
              {"match_count_exact", search.value("match_count_exact", Json(true))},
              {"evidence_refs", search.value("evidence_refs", Json::array())},
              {"fingerprint", util::sha256_hex(agent_runtime::canonical_text(search))},
              {"replay_permission_signature", chat_operator::permission_signature(con, cfg)}};
}

std::vector<std::string> clauses(const Json& receipt) {
  if (!receipt.is_object() || !receipt.contains("fingerprint")) return {NO_ACCESS};
  // A missing or non-integer count reads as 0 instead of throwing.
  std::int64_t n = receipt.value("match_count", Json(0)).is_number_integer() ? receipt["match_count"].get<std::int64_t>() : 0;
  const bool exact = receipt.value("match_count_exact", Json(true)) == true;
  if (!exact) {
    // A cut search collects one match past its limit only to learn that it
    // was cut: the count said is the matches it returned, whatever the limit.
    n = std::max<std::int64_t>(n - 1, 1);
    // With 13 collected and the search cut, n becomes 12 and the line says "at least 12". The
    // floor of 1 above keeps a cut search from ever claiming zero.
    return {"I found at least " + std::to_string(n) + " matching " + (n == 1 ? "entry" : "entries") +
                " in the calendar records on this Mac.",
            CUT_OFF};
  }
  return {"I found " + std::to_string(n) + " matching " + (n == 1 ? "entry" : "entries") +
          " in the calendar records on this Mac."};
}

bool count_replay_permitted(store::Db& con, const Json& cfg, const util::Clock& clock,
                            const operator_store::OperatorStep& step) {
  if (!step.result || !step.result->is_object()) return false;
  const auto& r = *step.result;
  // A denied search states no count that could go stale, so it needs neither fingerprint nor
  // recount.
  if (util::optional_text(r, "status").value_or("") == "permission_denied") return true;
  const auto fp = util::optional_text(r, "fingerprint");
  if (!fp) return false;
  // Compared before the search runs, so a changed permission signature ends the check without
  // another calendar read.
  if (util::optional_text(r, "replay_permission_signature").value_or("") != chat_operator::permission_signature(con, cfg))
    return false;
  // The recount uses the query saved with the step, which makes the check independent of the
  // question's text.
  const auto query = step.args.is_object() ? util::optional_text(step.args, "query") : std::nullopt;
  if (!query) return false;
  const auto again = gr_search(con, cfg, clock, *query);
  return util::sha256_hex(agent_runtime::canonical_text(again)) == *fp;
}

std::optional<chat_operator::Outcome> calendar_reply(store::Db& con, const Json& cfg, const util::Clock& clock,
                                                     const chat_operator::Request& request,
                                                     const std::function<bool()>& cancelled) {
  const auto phrase = count_question(request.question);
  if (!phrase) return std::nullopt;
  auto run = operator_store::load(con, request.request_key);
  if (!run) return std::nullopt;
  // A run that has already taken any other step belongs to another way of answering, so it is left
  // untouched.
  for (const auto& s : run->steps)
    if (s.step_key != chat_operator::OWNER_PLAN_STEP && s.step_key != chat_operator::GROUNDED_COUNT_STEP)
      return std::nullopt;
  const Json args = {{"query", *phrase}, {"limit", COUNT_LIMIT}};
  // The call is recorded with its arguments before it has a result. A run resumed in between finds
  // the step without a result and performs the search then.
  if (!gr_step(*run, chat_operator::GROUNDED_COUNT_STEP))
    operator_store::record_step(con, clock, request.request_key, chat_operator::GROUNDED_COUNT_STEP,
                                std::string("calendar_search"), args, false);
  const auto plan = gr_step(*run, chat_operator::OWNER_PLAN_STEP);
  // A plan step may exist without a result after an interruption; then only the result is added,
  // not a second intent.
  if (!plan || !plan->result) {
    const Json authority =
        work_tools::authorize_owner_plan(Json{{"intent", "question"}, {"owner_quote", request.question}},
                                         request.question, &con);
    if (!plan)
      operator_store::record_step(con, clock, request.request_key, chat_operator::OWNER_PLAN_STEP,
                                  std::string("owner_plan"), Json::object(), false);
    operator_store::record_step(con, clock, request.request_key, chat_operator::OWNER_PLAN_STEP, std::nullopt,
                                std::nullopt, false, authority);
  }
  // The earlier snapshot predates the steps just written, so the run is loaded again before the
  // count step is taken from it.
  run = operator_store::load(con, request.request_key);
  auto step = *gr_step(*run, chat_operator::GROUNDED_COUNT_STEP);
  // A result saved by an earlier attempt is reused. It is not refreshed: if the calendar has moved
  // since, the check below stops the turn.
  if (!step.result) {
    const Json receipt = count_receipt(con, cfg, gr_search(con, cfg, clock, *phrase));
    step = operator_store::record_step(con, clock, request.request_key, chat_operator::GROUNDED_COUNT_STEP,
                                       std::nullopt, std::nullopt, false, receipt);
  }
  const Json receipt = *step.result;
  const bool has_fingerprint = receipt.is_object() && receipt.contains("fingerprint");
  // Run before every clause and once after the last. A cut count has two clauses and therefore up
  // to three recounts. Cancellation is tested first, so a cancelled turn ends with the interrupted
  // line and without a search.
  const auto current = [&] {
    if (cancelled && cancelled()) {
      operator_store::set_status(con, clock, request.request_key, "cancelled");
      throw Stopped(chat_operator::INTERRUPTED);
    }
    if (has_fingerprint && !count_replay_permitted(con, cfg, clock, step)) {
      operator_store::set_status(con, clock, request.request_key, "cancelled");
      throw Stopped(GROUNDED_UNAVAILABLE);
    }
  };
  const auto parts = clauses(receipt);
  std::string text;
  // The no-access line has no fingerprint and is never streamed; it reaches the caller only in the
  // draft.
  bool streaming = request.stream_text && has_fingerprint;
  for (const auto& clause : parts) {
    current();
    const std::string next = text + clause;
    // The text so far is tested together with the new clause, so a violation spanning both is
    // seen. Once streaming stops it stays off, as a later clause would leave a gap, while the
    // draft still receives the full text.
    if (streaming && !privacy::violations(con, next).empty()) streaming = false;
    if (streaming) request.stream_text(clause);
    text = next;
  }
  current();
  chat_operator::Outcome out;
  out.packet = chat_operator::initial_packet();
  chat_operator::add_observation(out.packet, request.request_key, chat_operator::GROUNDED_COUNT_STEP, receipt);
  out.draft = chat_operator::receipt_reply(text, request.request_key, chat_operator::GROUNDED_COUNT_STEP);
  return out;
}

// An unset hook counts as not available, and terminal_reply then stops before composing.
bool narration_available(store::Db& con, const Json& cfg) {
  auto& hook = chat_operator::services().narration_available;
  return hook && hook(con, cfg);
}

// One instance per process, returned by reference, so members set here are what terminal_reply
// later passes to compose.
talk_narration::Calls& narration_calls() {
  static talk_narration::Calls calls;
  return calls;
}

// Does nothing when the run does not exist. The plan part follows calendar_reply: a plan that
// already has a result is kept.
void save_terminal_intent(store::Db& con, const util::Clock& clock, const chat_operator::Request& request,
                          const Json& bound) {
  const auto run = operator_store::load(con, request.request_key);
  if (!run) return;
  const auto plan = gr_step(*run, chat_operator::OWNER_PLAN_STEP);
  if (!plan || !plan->result) {
    const Json authority = work_tools::authorize_owner_plan(
        Json{{"intent", "question"}, {"owner_quote", request.question}}, request.question, &con);
    if (!plan)
      operator_store::record_step(con, clock, request.request_key, chat_operator::OWNER_PLAN_STEP,
                                  std::string("owner_plan"), Json::object(), false);
    operator_store::record_step(con, clock, request.request_key, chat_operator::OWNER_PLAN_STEP, std::nullopt,
                                std::nullopt, false, authority);
  }
  operator_store::record_step(con, clock, request.request_key, talk_narration::STEP, std::string("talk_narration"),
                              Json::object(), false);
  // The result goes in as given, because terminal_reply accepts the step only while its canonical
  // text equals that of its own bound argument.
  operator_store::record_step(con, clock, request.request_key, talk_narration::STEP, std::nullopt, std::nullopt, false,
                              bound);
}

chat_operator::Outcome terminal_reply(store::Db& con, const Json& cfg, const util::Clock& clock,
                                      const chat_operator::Request& request, const Json& bound,
                                      const std::function<bool()>& cancelled) {
  const std::string& key = request.request_key;
  // Always throws, so nothing after a call to it runs. An open transaction is rolled back first,
  // so that the cancelled status is not written inside abandoned work.
  const auto stop = [&](const char* line) {
    if (con.in_transaction()) con.rollback();
    operator_store::set_status(con, clock, key, "cancelled");
    throw Stopped(line);
  };
  // One in-memory copy shared by the lambdas below; each save writes it whole, so every later save
  // carries the earlier marks too.
  Json progress = operator_store::checkpoint(con, key);
  const auto save = [&] { operator_store::save_checkpoint(con, key, progress); };
  // Started before: never told twice.
  if (progress.value("terminal_started", Json(false)) == true) {
    progress["terminal_interrupted"] = true;
    save();
    stop(NARRATION_INTERRUPTED);
  }
  // The sources, while the run and its choice still stand.
  const talk_narration::Request nreq{key, request.question};
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  const std::string bound_text = agent_runtime::canonical_text(bound);
  // An empty object stands for every kind of lapse: cancelled, run gone or no longer running, step
  // changed, or no evidence. The run is read afresh each time, so a status set elsewhere is
  // noticed at the next check.
  const auto sources_now = [&]() -> Json {
    if (is_cancelled()) return Json::object();
    const auto run = operator_store::load(con, key);
    if (!run || run->status != "running") return Json::object();
    const auto step = gr_step(*run, talk_narration::STEP);
    if (!step || !step->result || agent_runtime::canonical_text(*step->result) != bound_text) return Json::object();
    return talk_narration::evidence(con, nreq, bound, chat_operator::permission_signature(con, cfg), true);
  };
  const Json sources = sources_now();
  // Comes before the start mark is saved: a turn refused here is cancelled but not recorded as
  // started.
  if (!narration_available(con, cfg) || sources.empty()) stop(NARRATION_UNAVAILABLE);
  const auto current = [&] { return !sources_now().empty(); };
  // A missing or non-integer counter reads as 0.
  const auto calls_reserved = [&] {
    const Json& c = progress.contains("calls") ? progress["calls"] : Json(0);
    return c.is_number_integer() ? c.get<std::int64_t>() : 0;
  };
  const bool recommended = bound.contains("recommendation");
  // A recommendation has fixed wording and is composed without the model calls, so it uses none of
  // the budget.
  if (!recommended) progress["calls"] = calls_reserved() + 1;
  progress["terminal_started"] = true;
  save();
  // Every chunk is on record before it is shown.
  std::string folded;
  std::int64_t sequence = 0;
  // Numbering continues from a saved preview, but folded starts empty. From zero, chunks "A" and
  // "B" save sequence 1 with the digest of "A", then 2 with the digest of "AB".
  if (progress.contains("terminal_preview") && progress["terminal_preview"].is_object()) {
    const Json& seq = progress["terminal_preview"].value("sequence", Json(0));
    if (seq.is_number_integer()) sequence = seq.get<std::int64_t>();
  }
  talk_narration::OnText on_text;
  if (request.stream_text)
    on_text = [&](const std::string& chunk) {
      folded += chunk;
      progress["terminal_preview"] = {{"sequence", ++sequence}, {"digest", util::sha256_hex(folded)}};
      save();
      // Checked after saving and before showing, so a lapse here can leave a recorded chunk that
      // was not shown, but not the reverse.
      if (!current()) throw llm::gateway::NarrationCancelled();
      request.stream_text(chunk);
    };
  // One repair per turn, inside the loop's call budget.
  const auto reserve_repair = [&] {
    if (progress.value("terminal_repair_started", Json(false)) == true) return false;
    if (calls_reserved() >= chat_operator::MAX_CALLS * 3) return false;
    progress["calls"] = calls_reserved() + 1;
    progress["terminal_repair_started"] = true;
    save();
    return true;
  };
  talk_narration::Composed composed;
  // These four exceptions end in the same unavailable line. Any other one leaves this function
  // with the start mark already saved, so a new attempt ends as interrupted.
  try {
    if (recommended)
      composed = talk_narration::compose_recommendation(con, sources, bound["recommendation"], current, is_cancelled,
                                                        on_text);
    else
      composed = talk_narration::compose(con, cfg, clock, request.question, sources, current, is_cancelled, on_text,
                                         reserve_repair, narration_calls());
  } catch (const llm::gateway::NarrationCancelled&) {
    stop(NARRATION_UNAVAILABLE);
  } catch (const llm::gateway::NarrationRejected&) {
    stop(NARRATION_UNAVAILABLE);
  } catch (const privacy::LanguagePolicyError&) {
    stop(NARRATION_UNAVAILABLE);
  } catch (const privacy::LeakError&) {
    stop(NARRATION_UNAVAILABLE);
  }
  if (composed.partial) {
    progress["terminal_partial"] = true;
    save();
  }
  const auto draft = talk_narration::draft_reply(composed.text, sources, chat_operator::initial_packet(),
                                                 composed.cited, recommended);
  return chat_operator::Outcome{draft.text, draft.packet, ""};
}

// A narration still streaming elsewhere notices the cancelled status in sources_now and stops at
// its next chunk.
bool interrupt_terminal(store::Db& con, const util::Clock& clock, const std::string& request_key) {
  Json progress = operator_store::checkpoint(con, request_key);
  if (progress.value("terminal_started", Json(false)) != true) return false;
  progress["terminal_interrupted"] = true;
  operator_store::save_checkpoint(con, request_key, progress);
  operator_store::set_status(con, clock, request_key, "cancelled");
  return true;
}

}  // namespace kavio::chat::grounded
