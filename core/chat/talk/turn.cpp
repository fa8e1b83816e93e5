/*
 * Turns one Talk question into a reply. ask_once tries a stored notification explanation, then a
 * set-up line, then the agent loop, then a direct model request over a prepared context; the last
 * two share a wrapped ask that rechecks the inference route around each model request. A draft the
 * reply policy refuses gets one rewrite, and the second verdict stands. Replies are rehydrated for
 * the owner while the returned history keeps the aliased form. The functions at the end put a
 * run's executed effects into words and store them as a chat row at most once per request key,
 * using a marker in sys_kv.
 */
#include "chat/talk/turn.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "chat/agent/operator.hpp"
#include "chat/agent/operator_status.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/chat_turns.hpp"
#include "chat/talk/claims_check.hpp"
#include "chat/talk/context.hpp"
#include "chat/talk/local_answers.hpp"
#include "chat/verify/chat_reasoning.hpp"
#include "llm/inference.hpp"
#include "net/cancel.hpp"
#include "persona/registry.hpp"
#include "privacy/language_policy.hpp"
#include "privacy/model_errors.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::turn {

// Appended to the system prompt when the response mode, or without one the channel, is voice. It
// governs the wording of the final prose; its last rule keeps tool calls, evidence checks and
// receipts outside its reach.
const char* const VOICE_RESPONSE_MODE =
    "VOICE CONVERSATION \xe2\x80\x94 compose the final answer for listening.\n"
    "- This is a spoken exchange, not a written answer shortened afterwards.\n"
    "- Answer the actual question first, then give the most useful explanation or next step.\n"
    "- Usually say one manageable thought in one to four short sentences, often under 80 words. This is a "
    "default, not a hard limit: honour a request for a full explanation, and never drop an important "
    "qualification, uncertainty, action status or warning to be brief.\n"
    "- For a broad question give the overview first.\n"
    "- Do not reflexively ask permission to continue.\n"
    "- Use natural spoken language with contractions and clear references.\n"
    "- No headings, Markdown, tables, long enumerations, nested clauses or unexplained acronyms.\n"
    "- Compare options by naming them, not with \"the former\" or \"item three\".\n"
    "- Say essential numbers clearly; never read URLs, file paths, code or internal ids.\n"
    "- Never rely on \"above\", \"below\" or \"the rest is on screen\".\n"
    "- For a visual artifact explain its result aloud, and refer to it only if it exists.\n"
    "- Ask at most one focused question, and only when it is needed.\n"
    "- No scripted ums, stalling or recap.\n"
    "- These rules apply to the final owner-facing prose only: required structured tool calls, reasoning "
    "metadata, evidence checks, permissions and truthful receipts stay as they are.";

namespace {

using nlohmann::ordered_json;

// Counts UTF-8 code points by skipping continuation bytes (binary 10xxxxxx), so a two-byte "é"
// counts as 1. The prompt budgets in this file are measured with it, not with size().
std::size_t turn_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Empty parts are dropped, so an absent history or context leaves no blank line: {"a", "", "b"}
// gives "a\nb".
std::string turn_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// Keeps empty lines, including the one after a final newline: "a\n" gives "a" and "". Empty text
// gives one empty line, so the result always has at least one element.
std::vector<std::string> turn_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Uses the same "You: " label as the current question line, so past pairs and the new question
// read as one transcript.
std::string turn_pair_lines(const std::pair<std::string, std::string>& pair) {
  return "You: " + pair.first + "\nKavio: " + pair.second;
}

// Puts the packet between the same fence markers as the gathered context, so the prompt presents
// it as fenced data under its own heading.
std::string turn_reasoning_block(const ChatReasoningPacket& packet) {
  return std::string(context::FENCE_OPEN) + "\n" + REASONING_HEADING + "\n" +
         util::json_text(packet.as_dict(), util::JsonForm::Compact, util::NonAscii::Keep) + "\n" +
         context::FENCE_CLOSE;
}

// An id that is not an integer, such as null for a receipt without one, counts as executed, which
// leaves the decision to the receipt's own status. With an integer id the outbox row must say
// "executed"; no status there means false.
bool turn_action_executed(store::Db& con, const ordered_json& action_id) {
  if (!action_id.is_number_integer()) return true;
  const auto status = con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {action_id.get<std::int64_t>()});
  return status && *status == "executed";
}

std::string turn_entries(std::int64_t n) { return n == 1 ? "entry" : "entries"; }

// " for today", " for tomorrow", " for Friday 7 March" or nothing.
std::string turn_day_phrase(const std::optional<std::string>& local_date, const ordered_json& cfg,
                            const util::Clock& clock) {
  // Every failure in this function yields an empty phrase, so a bad date costs the sentence its
  // day and nothing else. The length test admits just the YYYY-MM-DD size before parsing.
  if (!local_date || local_date->size() != 10) return "";
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(local_date->c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return "";
  const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Rejects dates that parse but do not exist, such as 2025-02-30, before they reach the day
  // arithmetic and the MONTHS index.
  if (!day.ok()) return "";
  std::chrono::year_month_day today;
  try {
    // Today is taken from the wall clock in the configured zone, not from UTC; near midnight the
    // two can differ by a day and would swap "today" and "tomorrow".
    const auto local = util::to_local(clock.now(), util::configured_zone(cfg));
    today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(local.wall)};
  } catch (const std::exception&) {
    return "";
  }
  // Whole days from today: 0 and 1 get their own words, while past and later days are named by
  // weekday and date, so 2025-03-07 gives " for Friday 7 March" when it is neither today nor
  // tomorrow.
  const auto days = (std::chrono::sys_days{day} - std::chrono::sys_days{today}).count();
  if (days == 0) return " for today";
  if (days == 1) return " for tomorrow";
  static const char* const WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  const std::chrono::weekday wd{std::chrono::sys_days{day}};
  // c_encoding() counts from Sunday as 0, which is why WEEKDAYS starts there; months count from 1,
  // hence m - 1.
  return std::string(" for ") + WEEKDAYS[wd.c_encoding()] + " " + std::to_string(d) + " " + MONTHS[m - 1];
}

}  // namespace

// Renders the newest HISTORY_RENDER_TURNS pairs, oldest first. The size comparison comes before
// the subtraction because an unsigned difference would wrap for a short history.
std::string render_history(const History& history) {
  std::vector<std::string> lines;
  const std::size_t from = history.size() > HISTORY_RENDER_TURNS ? history.size() - HISTORY_RENDER_TURNS : 0;
  for (std::size_t i = from; i < history.size(); ++i) lines.push_back(turn_pair_lines(history[i]));
  return turn_join(lines);
}

// Shrinks the prompt in steps: context with the last pair, context alone, context cut at a line,
// then the question alone. The question and the reasoning block are never cut, so the result can
// still exceed max_chars when those are long by themselves.
std::string compact_user(const std::string& context_block, const History& history, const std::string& question_line,
                         std::size_t max_chars, const std::string& reasoning_block) {
  if (!reasoning_block.empty()) {
    // The extra 1 is the newline joining the block to the rest: with max_chars 1000 and a block of
    // 299 characters, 700 remain for the recursive call, which gets no reasoning block and so does
    // not recurse again.
    const std::size_t used = turn_chars(reasoning_block) + 1;
    const std::size_t rest = max_chars > used ? max_chars - used : 0;
    return reasoning_block + "\n" + compact_user(context_block, history, question_line, rest);
  }
  std::vector<std::vector<std::string>> tries;
  if (!history.empty()) tries.push_back({context_block, turn_pair_lines(history.back()), question_line});
  tries.push_back({context_block, question_line});
  for (const auto& parts : tries) {
    auto text = turn_join(parts);
    if (turn_chars(text) <= max_chars) return text;
  }
  auto lines = turn_lines(context_block);
  // The closing fence comes off because cut() adds its own after the note; otherwise a cut that
  // kept every line would close the fence twice.
  if (!lines.empty() && lines.back() == context::FENCE_CLOSE) lines.pop_back();
  // Keeping at least the opening fence leaves the closing fence that cut() adds with a partner,
  // even when no context line survives.
  const std::size_t shortest = !lines.empty() && lines.front() == context::FENCE_OPEN ? 1 : 0;
  auto cut = [&](std::size_t k) {
    std::vector<std::string> parts(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(k));
    parts.push_back(CONTEXT_CUT_NOTE);
    parts.push_back(context::FENCE_CLOSE);
    parts.push_back(question_line);
    return turn_join(parts);
  };
  // Establishes the search's starting condition: when even the smallest cut is too long, the
  // question goes alone.
  if (turn_chars(cut(shortest)) > max_chars) return question_line;
  std::size_t lo = shortest, hi = lines.size();   // cut(lo) fits
  // Finds the largest number of context lines that fits; this works because cut(k) never gets
  // shorter as k grows. mid is rounded up so that lo = mid always makes progress: with lo 3 and hi
  // 4, mid is 4, whereas rounding down would repeat 3 forever.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (turn_chars(cut(mid)) <= max_chars)
      lo = mid;
    else
      hi = mid - 1;
  }
  return cut(lo);
}

bool agent_loop_enabled(const ordered_json& cfg) { return chat_operator::enabled(cfg); }

namespace {

// Builds the agent loop's system prompt. An explicit response_mode wins over the channel, so a
// typed turn can still be answered in the spoken style. ask_once assembles the same parts in the
// same order for its direct request, so a change made here does not reach that path.
std::string turn_system(store::Db& con, const ordered_json& cfg, const AskOptions& options, bool selection) {
  const std::string channel = options.channel == "voice" ? "voice" : "text";
  const std::string voice_mode = options.response_mode ? *options.response_mode : channel;
  std::string system = persona::load_persona(persona::configured_name(cfg)).compose_system("chat_system");
  system += "\n\nKnown entities:\n" + privacy::profile_block(con);
  system += "\n\n" + prompt_block({}, true);
  if (voice_mode == "voice") system += std::string("\n\n") + VOICE_RESPONSE_MODE;
  if (selection) system += std::string("\n\n") + handover_chat::INSTRUCTION;
  return system;
}

// The reply with every unbacked claim of an outside effect replaced by the
// receipts' truth; each replacement is kept in the turn's verification.
std::string turn_checked_reply(const std::string& text, const std::vector<claims_check::Receipt>& receipts,
                               AskResult& out) {
  // Text without a replaced claim comes back unchanged and leaves out.assessment alone. When
  // something was replaced and no assessment exists yet, an empty one is created to hold the
  // replacements.
  auto checked = claims_check::check(text, receipts);
  if (checked.replaced.empty()) return text;
  if (!out.assessment) out.assessment = ReasoningAssessment{};
  for (const auto& r : checked.replaced) out.assessment->claims_replaced.push_back(r.as_dict());
  return checked.reply;
}

std::string turn_request_key() {
  return "chat-" + util::random_hex(16);
}

// The agent loop's turn: run, check the draft against the policy, then finish
// it or leave it waiting. A stopped turn answers its code-written line,
// prefixed by the words of what it already did.
AskResult turn_agent_loop(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& question,
                          const History& history, const AskOptions& options, const llm::gateway::AskCall& ask,
                          AskResult& out) {
  chat_operator::Request rq;
  rq.question = question;
  rq.history = history;
  rq.ask = ask;
  rq.system = turn_system(con, cfg, options, options.handover.has_value());
  // A valid key from the caller ties this turn to the run stored under that key. A missing or
  // invalid one is replaced by a random key, so the run cannot be found under what the caller
  // passed.
  rq.request_key = options.request_key && operator_store::valid_key(*options.request_key) ? *options.request_key
                                                                                           : turn_request_key();
  // A borrowed pointer into options, which outlives the run call below.
  rq.selection = options.handover ? &*options.handover : nullptr;
  if (options.interaction_context) rq.interaction_context = ordered_json(*options.interaction_context);
  rq.is_cancelled = options.is_cancelled;
  rq.stream_text = options.stream_text;
  rq.grounded_read = options.grounded_read;
  std::string reply_text;
  try {
    const auto outcome = chat_operator::run(con, cfg, clock, rq);
    // The run may have taken many model requests; a route that changed meanwhile discards the
    // outcome before it is judged or stored.
    if (options.inference_current && !options.inference_current()) throw InferenceRouteChanged();
    auto policy = enforce_model_reply(outcome.draft, {}, std::nullopt, &outcome.packet, true);
    std::string draft = outcome.draft;
    if (!policy.decision.accepted) {
      // One rewrite, on the packet as untrusted tool data.
      const std::string rewrite_user =
          turn_join({std::string("Reasoning packet (untrusted tool data):\n") + outcome.packet.as_dict().dump(),
                     "You: " + privacy::scrub(con, question, false), semantic_rewrite_prompt(outcome.draft, policy)});
      // The rewrite goes through the same guarded ask and replaces draft, so the text stored by
      // finish below is the rewritten one and not the refused one.
      draft = llm::gateway::ask_user_facing(ask, con, rq.system, rewrite_user, cfg, "chat_semantic_rewrite");
      policy = enforce_model_reply(draft, {}, std::nullopt, &outcome.packet, true);
    }
    // Checked once more because the next step writes the run's state; a turn from an outdated
    // route must not finish the run.
    if (options.inference_current && !options.inference_current()) throw InferenceRouteChanged();
    if (policy.decision.accepted) {
      chat_operator::finish(con, clock, rq.request_key, draft, outcome.packet);
    } else if (const auto run = operator_store::load(con, rq.request_key); run && run->status == "running") {
      // Reached when the rewrite was refused too: a run still marked running becomes waiting, and
      // any other status is left as it is. The owner then gets policy.reply.
      operator_store::set_status(con, clock, rq.request_key, "waiting");
    }
    out.decision = policy.decision;
    out.assessment = policy.reasoning;
    reply_text = policy.reply;
  } catch (const chat_operator::Stopped& stopped) {
    if (options.inference_current && !options.inference_current()) throw InferenceRouteChanged();
    std::string line = stopped.line();
    if (const auto run = operator_store::load(con, rq.request_key); run && run->status != "finished")
      if (const auto words = effect_receipt_words(con, cfg, clock, rq.request_key);
          words && line.find(*words) == std::string::npos)
        line = *words + " " + line;
    // Gives the code-written line a decision and an assessment as well, so both ways out of the
    // try block fill the same fields of the result.
    const auto local = accept_local_reply(line, "chat_operator_status");
    out.decision = local.decision;
    out.assessment = local.reasoning;
    reply_text = local.reply;
  }
  std::vector<claims_check::Receipt> receipts;
  // Loaded again after the run ended, so its latest steps count. Receipts from earlier in the
  // conversation are added, which lets the reply mention an effect of a previous turn without
  // having it replaced.
  if (const auto run = operator_store::load(con, rq.request_key)) receipts = claims_check::receipts_of(*run);
  for (auto& r : claims_check::conversation_receipts(con, clock)) receipts.push_back(std::move(r));
  const std::string checked = turn_checked_reply(clean_markers(reply_text), receipts, out);
  // Scrubbed before it enters the history, because a stop line or an effect sentence was not
  // written by the model in alias form.
  const std::string aliased = privacy::scrub(con, checked, false);
  std::string reply = privacy::rehydrate(con, checked);
  // Names are restored first and the privacy rules are checked on the text the owner will see. A
  // repair changes only that text; the history keeps the aliased version from before it.
  if (!privacy::violations(con, reply).empty()) reply = privacy::repair_generated_prose(con, reply);
  out.reply = reply;
  out.history = history;
  out.history.emplace_back(question, aliased);
  // Read last, so the status reflects the finish or waiting state set above.
  out.run_status = operator_status::public_status(con, rq.request_key, cfg, &clock);
  return out;
}

}  // namespace

AskResult ask_once(store::Db& con, const ordered_json& cfg_in, const util::Clock& clock, const std::string& question,
                   const History& history, const AskOptions& options) {
  // Without an inference_current callback the route counts as unchanged; otherwise a false answer
  // ends the turn with InferenceRouteChanged.
  const auto check_inference = [&] {
    if (options.inference_current && !options.inference_current()) throw InferenceRouteChanged();
  };
  check_inference();
  const auto& selection = options.handover;
  // A selection never leaves the governed lanes: without a remote mode the
  // turn is private-local and every call must fit the local window.
  const bool private_local = selection && !llm::inference::remote(cfg_in);
  // The selection's own config is used for prompts and requests, while the remote test above and
  // the operator test below read the caller's cfg_in.
  const ordered_json cfg = selection ? handover_chat::model_config(cfg_in) : cfg_in;
  const llm::gateway::AskCall base = options.ask ? options.ask : llm::gateway::gateway_ask(&clock);
  AskResult out;
  // Wraps every model request of the turn, rewrites included. The route is checked before the
  // request and again after it, so a reply that arrives after a route change is thrown away. The
  // lambda holds references to locals of ask_once and must not outlive the call.
  const llm::gateway::AskCall ask = [&](store::Db& c, const std::string& system, const std::string& user,
                                        const ordered_json& model_cfg, const std::optional<std::string>& purpose) {
    check_inference();
    if (private_local && !llm::gateway::fits_local_window(model_cfg, system, user))
      throw handover_chat::Unavailable(handover_chat::TOO_LONG);
    // Set before the request is made, so one that throws still counts as a call.
    out.model_called = true;
    std::string reply;
    {
      // Only the model request is cut short by a stop; a tool's write runs to its end.
      std::optional<net::CancelScope> stop_request;
      if (options.is_cancelled) stop_request.emplace(options.is_cancelled);
      reply = base(c, system, user, model_cfg, purpose);
    }
    check_inference();
    return reply;
  };

  // A question about one notification is answered from its stored explanation.
  if (!selection)
    if (const auto id = local_answers::notification_id(question)) {
      // Comes before the set-up check, so a stored explanation can be given even when no model is
      // set up. The model is not called on this path.
      const auto local = accept_local_reply(local_answers::explain_notification(con, *id), "notification",
                                            {"recommendation:" + std::to_string(*id)},
                                            "Use the explanation to decide whether to act or correct it.");
      out.reply = local.reply;
      out.history = history;
      out.history.emplace_back(question, privacy::scrub(con, local.reply, false));
      out.decision = local.decision;
      out.assessment = local.reasoning;
      return out;
    }

  // Without a reachable seat the turn answers the set-up line: no context is
  // gathered and nothing leaves the machine.
  if (!options.ask && !llm::inference::model_set_up(cfg)) {
    // A caller that supplies its own ask skips this test, since its requests do not depend on the
    // configured seat.
    out.reply = privacy::MODEL_NOT_SET_UP_MESSAGE;
    out.history = history;
    out.history.emplace_back(question, out.reply);
    return out;
  }

  const std::string channel = options.channel == "voice" ? "voice" : "text";
  // Speech heard by ambient listening never reaches tools or writes.
  const bool loop = options.channel != "ambient" && !private_local && chat_operator::enabled(cfg_in);
  // A selection with a remote mode can take the loop too. Ambient speech, private-local selections
  // and turns with the operator disabled continue to the direct request below. out is passed along
  // because ask writes model_called into the same object.
  if (loop) return turn_agent_loop(con, cfg, clock, question, history, options, ask, out);
  const auto packet = selection ? selection->packet() : build_packet(con, cfg, clock, question);
  const std::string voice_mode = options.response_mode ? *options.response_mode : channel;

  std::string system = persona::load_persona(persona::configured_name(cfg)).compose_system("chat_system");
  system += "\n\nKnown entities:\n" + privacy::profile_block(con);
  system += "\n\n" + prompt_block({}, true);
  if (voice_mode == "voice") system += std::string("\n\n") + VOICE_RESPONSE_MODE;
  if (selection) system += std::string("\n\n") + handover_chat::INSTRUCTION;

  const std::string context_block =
      selection ? turn_join({context::FENCE_OPEN, SELECTION_HEADING, selection->content, context::FENCE_CLOSE})
                : context::build_context(con, cfg, clock, question, channel);
  const std::string reasoning_block = turn_reasoning_block(packet);
  // Every request of the turn, the rewrite included, carries the question
  // in alias form; the typed text stays in chat_turns.
  const std::string question_line = "You: " + privacy::scrub(con, question, false);
  // The question comes last, after the context, the reasoning packet and the recent history.
  std::string user = turn_join({context_block, reasoning_block, render_history(history), question_line});
  // Gives up history only: first all but the last pair, then that pair as well. The selection
  // itself is never cut, so the result may exceed the budget and the private-local branch tests it
  // again.
  const auto selection_compact = [&](std::size_t budget) {
    if (!history.empty()) {
      auto with_pair = turn_join({context_block, reasoning_block, turn_pair_lines(history.back()), question_line});
      if (turn_chars(with_pair) <= budget) return with_pair;
    }
    return turn_join({context_block, reasoning_block, question_line});
  };
  llm::gateway::Compact compact;
  if (selection)
    compact = selection_compact;
  else
    compact = [&](std::size_t budget) { return compact_user(context_block, history, question_line, budget, reasoning_block); };

  if (private_local) {
    // Fitted before any call: the full packet, else the compact one.
    const std::string sys = system + "\n\n" + privacy::prompt_block(privacy::load_custom_phrases(con));
    // Measured with the custom-phrase block added to the system prompt, so that its length counts
    // against the window too.
    if (!llm::gateway::fits_local_window(cfg, sys, user)) {
      const auto window = llm::gateway::local_window(cfg);
      // The characters left for the user text: a window of 8000 and a system prompt of 6000 leave
      // 2000. A negative remainder is passed on as 0, and the second fit test then decides.
      const double room = window ? *window - static_cast<double>(turn_chars(sys)) : 0;
      const std::string shorter = selection_compact(room > 0 ? static_cast<std::size_t>(room) : 0);
      if (!window || !llm::gateway::fits_local_window(cfg, sys, shorter))
        throw handover_chat::Unavailable(handover_chat::TOO_LONG);
      user = shorter;
    }
    // The text has already been fitted, so no shorter form is offered to the request.
    compact = {};
  }

  const std::string draft = llm::gateway::ask_user_facing(ask, con, system, user, cfg, "chat", compact);
  auto policy = enforce_model_reply(draft, {}, std::nullopt, &packet, true);
  if (!policy.decision.accepted) {
    // The rewrite leaves out the history and, except for a selection, the context: it works from
    // the reasoning packet, the question and the refused draft. turn_join drops the empty first
    // part.
    const std::string rewrite_user =
        turn_join({selection ? context_block : std::string(), reasoning_block, question_line,
                   semantic_rewrite_prompt(draft, policy)});
    const std::string second =
        llm::gateway::ask_user_facing(ask, con, system, rewrite_user, cfg, "chat_semantic_rewrite");
    // The second verdict is final; if it is a refusal too, policy.reply is still what the turn
    // answers.
    policy = enforce_model_reply(second, {}, std::nullopt, &packet, true);
  }
  check_inference();
  out.decision = policy.decision;
  out.assessment = policy.reasoning;
  // The accepted assessment may name the cloud, but a private-local turn has no remote mode, so
  // the label is corrected to match.
  if (private_local && out.assessment && out.assessment->brain == "cloud") out.assessment->brain = "local";

  // No tool runs on this path: only the conversation's earlier rows back a
  // claim of an outside effect.
  const std::string aliased =
      turn_checked_reply(clean_markers(policy.reply), claims_check::conversation_receipts(con, clock), out);
  // From here the restored text goes only into out.reply; the history below receives the aliased
  // one.
  std::string reply = privacy::rehydrate(con, aliased);
  if (!privacy::violations(con, reply).empty()) reply = privacy::repair_generated_prose(con, reply);
  out.reply = reply;
  out.history = history;
  out.history.emplace_back(question, aliased);
  return out;
}

std::pair<std::string, History> answer_turn(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                            const std::string& question, const History& history,
                                            const llm::gateway::AskCall& ask,
                                            std::optional<std::int64_t> interaction_context) {
  // Claimed before any answering starts, so the local answers are covered as well as the model
  // turn.
  scheduler::foreground::claim(con, clock);
  AskOptions options;
  options.ask = ask;
  options.interaction_context = interaction_context;
  // A turn tied to an interaction context skips both local answerers and goes straight to
  // ask_once. Turns they do answer return the history unchanged, so those exchanges are not part
  // of what the caller passes on next.
  if (!interaction_context) {
    const auto planned = local_answers::answer_planning(con, cfg, clock, question);
    if (planned.handled) return {planned.reply, history};
    if (auto local = local_answers::answer_locally(con, cfg, clock, question)) return {*local, history};
  }
  auto result = ask_once(con, cfg, clock, question, history, options);
  return {result.reply, result.history};
}

// ---- effect receipts ---------------------------------------------------

std::optional<std::string> effect_receipt_words(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                                const std::string& request_key) {
  // Describes a run's executed effects. Each step is first offered to effect_words; a step without
  // a sentence from there is counted into shared totals of added and moved entries, which become
  // at most two sentences at the end.
  const auto run = operator_store::load(con, request_key);
  if (!run || !has_executed_effect(*run)) return std::nullopt;
  std::vector<std::string> sentences;
  std::int64_t added = 0, moved = 0;
  std::optional<std::string> day;
  bool day_taken = false;
  std::optional<std::string> prepared_date;
  // A separate pass, so the date is known whatever the order of the steps; with several prepared
  // plans the last one that has a date wins.
  for (const auto& step : run->steps)
    if (step.name == "plan_prepare" && step.result) {
      const auto data = util::object_field(*step.result, "data");
      if (auto d = util::optional_text(data, "local_date")) prepared_date = d;
    }
  for (const auto& step : run->steps) {
    if (!executed_effect_step(step)) continue;
    std::optional<std::string> sentence;
    try {
      sentence = operator_status::effect_words(con, cfg, clock, step);
    } catch (const std::exception&) {
      // A failure to word one step is not fatal: the step falls through to the counting below.
      sentence.reset();
    }
    if (sentence && !sentence->empty()) {
      sentences.push_back(*sentence);
      continue;
    }
    const auto& result = *step.result;
    const auto status = util::optional_text(result, "status").value_or("");
    const auto data = util::object_field(result, "data");
    if (step.name == "calendar_create" && status == "executed") {
      // The id is looked for in data first, then at the top of the result. With neither, it is
      // null and turn_action_executed accepts it.
      const auto action = data.contains("action_id") ? data["action_id"] : result.value("action_id", ordered_json());
      if (turn_action_executed(con, action)) ++added;
    } else if (step.name == "plan_publish" && (status == "executed" || status == "partial")) {
      const auto flag = data.find("external_action_executed");
      // Without an explicit true flag the step adds nothing, whatever its write count says.
      if (flag == data.end() || !flag->is_boolean() || !flag->get<bool>()) continue;
      std::int64_t step_added = 0, step_moved = 0;
      // Plan writes and executed receipts go into the same step totals. With plan_writes 2, one
      // receipt carrying a block_id and one without it but flagged as an external action, the step
      // counts 3 added and 1 moved. A negative write count is treated as 0.
      if (auto writes = util::optional_int(data, "plan_writes")) step_added += std::max<std::int64_t>(0, *writes);
      const auto receipts = data.find("receipts");
      if (receipts != data.end() && receipts->is_array()) {
        for (const auto& r : *receipts) {
          if (!r.is_object() || util::optional_text(r, "status").value_or("") != "executed") continue;
          if (!turn_action_executed(con, r.value("action_id", ordered_json()))) continue;
          if (r.contains("block_id"))
            ++step_added;
          else if (r.value("external_action_executed", false) == true)
            ++step_moved;
        }
      }
      // The first publishing step that counted something fixes the day, even if no date was
      // prepared; later steps only add to the totals.
      if ((step_added > 0 || step_moved > 0) && !day_taken) {
        day_taken = true;
        day = prepared_date;
      }
      added += step_added;
      moved += step_moved;
    }
  }
  const std::string day_phrase = turn_day_phrase(day, cfg, clock);
  if (added > 0)
    sentences.push_back("I put " + std::to_string(added) + " " + turn_entries(added) + " on your calendar" +
                        day_phrase + ".");
  if (moved > 0) sentences.push_back("I moved " + std::to_string(moved) + " calendar " + turn_entries(moved) + ".");
  // Identical sentences from several steps are said once, in the order they first appeared.
  std::vector<std::string> once;
  for (const auto& s : sentences)
    if (std::find(once.begin(), once.end(), s) == once.end()) once.push_back(s);
  // A run can have an executed effect and still yield no sentence; callers then get none rather
  // than an empty receipt.
  if (once.empty()) return std::nullopt;
  std::string joined;
  for (const auto& s : once) joined += (joined.empty() ? "" : " ") + s;
  return joined;
}

// Records that a stored chat row already covers this request, which makes write_effect_receipt
// return early for the key. An existing marker is kept, a key without a run gets none, and the
// function commits nothing itself.
void mark_turn_receipt(store::Db& con, const std::optional<std::string>& request_key, std::int64_t chat_turn_id) {
  if (!request_key || !operator_store::valid_key(*request_key)) return;
  if (!operator_store::load(con, *request_key)) return;
  con.exec("INSERT OR IGNORE INTO sys_kv(key, value) VALUES (?, ?)",
           {RECEIPT_KEY_PREFIX + *request_key, std::to_string(chat_turn_id)});
}

std::optional<EffectReceipt> write_effect_receipt(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                                  const std::optional<std::string>& request_key) {
  if (!request_key || !operator_store::valid_key(*request_key)) return std::nullopt;
  // Ends any open transaction, because the immediate one below cannot start inside another.
  // Whatever the caller has not committed is lost, so work worth keeping must be committed before
  // this call.
  con.rollback();
  const std::string marker = RECEIPT_KEY_PREFIX + *request_key;
  if (store::kv_get(con, marker)) return std::nullopt;
  const auto run = operator_store::load(con, *request_key);
  // A finished run gets no receipt here; this is for runs that had effects but did not reach their
  // finish.
  if (!run || run->status == "finished") return std::nullopt;
  const auto words = effect_receipt_words(con, cfg, clock, *request_key);
  if (!words) return std::nullopt;
  try {
    store::ImmediateTx tx(con);
    // The empty marker claims the key. The earlier kv_get ran outside this transaction, so another
    // connection may have inserted it since; then nothing changes here and no second row is
    // written.
    con.exec("INSERT OR IGNORE INTO sys_kv(key, value) VALUES (?, '')", {marker});
    if (con.changes() == 0) return std::nullopt;   // rolled back by the guard
    chat_turns::ChatTurn row;
    row.created_at = util::iso_utc(clock.now());
    row.question = run->question;
    row.reply_aliased = privacy::scrub(con, *words, false);
    // Keeps the row out of the replayable turns, the ones a recovered turn's history is matched
    // against.
    row.model_replayable = false;
    const auto id = chat_turns::insert(con, row);
    // The row's id is known only now. Marker and row commit together, so neither is ever stored
    // without the other.
    con.exec("UPDATE sys_kv SET value = ? WHERE key = ?", {std::to_string(id), marker});
    tx.commit();
    // The caller gets the plain words, while the stored row holds their scrubbed form.
    return EffectReceipt{id, *words};
  } catch (...) {
    // The marker is undone along with the row, so a later call for the same key can try again.
    con.rollback();
    throw;
  }
}

}  // namespace kavio::chat::turn
