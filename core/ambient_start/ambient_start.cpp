/*
 * Takes each transcript the microphone monitor hands over, records it as an observation and, when
 * it was meant for the assistant, stores and speaks a reply. The retry loop calls
 * `start_ambient_listener`, whose monitor callback reaches `Listener::on_heard` and from there
 * `handle`, which opens a database connection per utterance. What lasts between utterances is the
 * listener's conversation context, plus the foreground lease and voice_log rows in the database.
 * The order inside `handle` matters: the lease is checked before anything is recorded, and the
 * record id made for the observation is used again by the proposal and by the final update.
 */
#include "ambient_start/ambient_start.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "ambient_start/local_turn.hpp"
#include "chat/chat_turns.hpp"
#include "chat/talk/calendar_commands.hpp"
#include "chat/talk/claims_check.hpp"
#include "chat/talk/local_answers.hpp"
#include "deliver/voice.hpp"
#include "intervene/gate.hpp"
#include "observations/observations.hpp"
#include "persona/registry.hpp"
#include "privacy/scrub.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "voice/earcons.hpp"
#include "voice/failure_line.hpp"
#include "voice/settings.hpp"

namespace kavio::ambient_start {
namespace {

using json = nlohmann::ordered_json;
namespace ambient = voice::ambient;

// Gates the earcons only; the reply goes to `hooks_.speak` whatever this returns. Each level is
// tested with `contains` first because `operator[]` on a const json needs the key to exist. A
// string "true" or a number 1 does not equal the boolean, so it counts as off.
bool may_speak(const json& cfg) {
  return cfg.is_object() && cfg.contains("voice") && cfg["voice"].is_object() && cfg["voice"].contains("enabled") &&
         cfg["voice"]["enabled"] == true;
}

std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The newest spoken voice_log row moves the context's last answer forward.
void note_recent_speech(store::Db& con, ambient::ConversationContext& ctx) {
  // Best effort: a failed query or an unreadable time leaves the context as it was, and the
  // utterance is still handled.
  try {
    const auto ts = con.scalar_text("SELECT ts FROM voice_log WHERE spoke = 1 ORDER BY id DESC LIMIT 1");
    if (!ts) return;
    const auto at = util::parse_iso_instant(*ts, true);
    if (!at) return;
    // Moves forward only. With 12:05 in the context, a row from 12:00 changes nothing, and neither
    // does the same row read again.
    if (!ctx.last_answered_at || *ctx.last_answered_at < *at) ctx.note_answered(*at);
  } catch (...) {
  }
}

}  // namespace

std::string record_id(const std::string& stamp, const std::string& transcript) {
  std::string data = stamp;
  // Added with `push_back` because appending "\0" as a C string would add nothing. The NUL marks
  // where the stamp ends, and equal stamp and words give the same id.
  data.push_back('\0');
  data += transcript;
  return stamp + ":" + util::sha256_hex(data).substr(0, 16);
}

std::string cut_examples(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // `<=` lets a text that ends in a newline yield a last empty line: "a\n" splits into "a" and "".
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // At least one blank must follow the two signs. "##Examples" and "### Examples" fail because `i`
  // stays at 2, while "## Examples of tone" passes since only the first eight letters are
  // compared.
  auto is_examples = [](const std::string& l) {
    if (l.rfind("##", 0) != 0) return false;
    std::size_t i = 2;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    return i > 2 && l.compare(i, 8, "Examples") == 0;
  };
  auto rtrim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  std::size_t start = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (is_examples(lines[i])) {
      start = i;
      break;
    }
  // Without the section the text comes back untouched, trailing blanks included; the trimming
  // below applies only after a cut.
  if (start == lines.size()) return text;
  std::size_t end = lines.size();
  // Only a line starting "# " ends the section, so a later "## Tone" under the examples is cut
  // with them.
  for (std::size_t i = start + 1; i < lines.size(); ++i)
    if (lines[i].rfind("# ", 0) == 0) {
      end = i;
      break;
    }
  auto join = [&](std::size_t a, std::size_t b) {
    std::string out;
    for (std::size_t i = a; i < b; ++i) {
      if (i > a) out += '\n';
      out += lines[i];
    }
    return out;
  };
  // Trimmed before joining, so exactly one blank line separates the two parts however many stood
  // before the heading.
  const std::string before = rtrim(join(0, start));
  const std::string after = join(end, lines.size());
  return rtrim(after.empty() ? before : before + "\n\n" + after);
}

// Any failure gives no system text rather than an error, so the turn can still run without a
// persona.
std::optional<std::string> spoken_persona_system(const json& cfg) {
  try {
    return cut_examples(persona::load_persona(persona::configured_name(cfg)).compose_system("spoken_system"));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> propose_heard_request(store::Db& con, const json& cfg, const util::Clock& clock,
                                                  const std::string& request, const std::string& rid) {
  std::optional<chat::calendar_commands::CalendarDraft> draft;
  try {
    draft = chat::calendar_commands::calendar_phrase_draft(cfg, clock, request);
  } catch (const util::ValueError&) {
    // Only a ValueError means "no draft". Other exceptions pass through `handle` to `on_heard`,
    // and that utterance gets no reply.
    return std::nullopt;
  }
  if (!draft) return std::nullopt;
  actions::policy::DispositionInput in;
  in.action_type = "calendar.create";
  in.proposed_by = "user";
  in.clock = &clock;
  in.params = draft->params();
  // Policy can only veto here. Any milder disposition it gives is replaced below by
  // "conversation_confirm", so a permissive policy does not let room speech act without the tap.
  if (actions::policy::disposition(con, in).first == "forbidden") return std::nullopt;
  actions::ledger::Proposal p;
  p.action_type = "calendar.create";
  p.params = draft->params();
  p.reason_codes = {NEEDS_TAP};
  p.source_refs = {"observation:microphone:" + rid};
  p.proposed_by = "user";
  p.disposition = "conversation_confirm";
  return actions::ledger::propose_action(con, clock, p);
}

Listener::Listener(json cfg, std::string db_path, std::shared_ptr<const util::Clock> clock, Hooks hooks)
    : cfg_(std::move(cfg)), db_path_(std::move(db_path)), clock_(std::move(clock)), hooks_(std::move(hooks)) {
  if (!clock_) clock_ = std::make_shared<util::SystemClock>();
  // Empty hooks are filled once here, so `handle` can call them without testing.
  if (!hooks_.speak)
    hooks_.speak = [](store::Db& con, const json& cfg, const util::Clock& clock, const std::string& text,
                      const std::string& kind, int level) {
      return deliver::voice::maybe_speak(con, cfg, clock, text, kind, {}, level);
    };
  if (!hooks_.turn)
    hooks_.turn = [](const json& cfg, const std::string& transcript, store::Db& con, const util::Clock& clock,
                     const std::optional<std::string>& system) {
      return local_turn::answer(cfg, transcript, {}, &con, &clock, system);
    };
  // Copies the configuration instead of capturing `this`, so the hook does not depend on the
  // listener's address.
  if (!hooks_.play)
    hooks_.play = [cfg = cfg_](const std::string& earcon) {
      return voice::earcons::play(earcon, deliver::read_speech_settings(cfg).player);
    };
}

void Listener::on_heard(const ambient::Heard& heard) {
  try {
    handle(heard);
  } catch (const std::exception& e) {
    // Prints the failure's kind and not its message, which may carry words heard in the room.
    std::cerr << "quendo: ambient hearing failed: " << voice::failure_kind(e) << "\n";
  } catch (...) {
    std::cerr << "quendo: ambient hearing failed: unknown error\n";
  }
}

void Listener::handle(const ambient::Heard& heard) {
  store::Db con = store::Db::open(db_path_);
  const util::Clock& clock = *clock_;
  // 1. The window is mid-exchange: nothing is recorded.
  const auto holder = scheduler::foreground::holder(con, clock);
  // A lease held under the ambient name is left from an earlier answer and does not block. Any
  // other holder drops the utterance, and clearing the context keeps later room speech from being
  // read as a follow-up to an answer given before that exchange.
  if (holder && *holder != HOLDER_AMBIENT) {
    context_.clear();
    return;
  }
  // 2-4. Follow-up evidence against the context.
  note_recent_speech(con, context_);
  // One instant serves the follow-up evidence, the observation and the chat turn, so their times
  // agree.
  const auto now = clock.now();
  const auto evidence = context_.evaluate(heard.transcript, now);
  const bool company = deliver::voice::company_now(con, clock);
  // Declared company or switched-off spontaneous speech rules out follow-ups only; a named request
  // is answered in either case.
  const bool followup =
      !heard.addressed && evidence.requested && !company && intervene::spontaneous_enabled(cfg_);
  const bool requested = heard.addressed || followup;
  // 5. Room speech a rule recognises.
  std::optional<ambient::Candidate> candidate;
  // Classified only when nothing was requested, so an utterance is either answered or offered to
  // the gate, not both.
  if (!requested) candidate = ambient::classify(heard.transcript);
  // 6. The transparency record.
  const std::string stamp = util::iso_utc(now);
  const std::string rid = record_id(stamp, heard.transcript);
  const std::string classification = heard.addressed ? "direct_address"
                                     : followup      ? "conversation_followup"
                                     : candidate     ? candidate->kind
                                                     : "ordinary";
  json reasons = json::array();
  if (heard.addressed) {
    reasons.push_back("ambient_explicit_name");
  } else {
    for (const auto& r : evidence.reason_codes) reasons.push_back(r);
  }
  if (company) reasons.push_back("ambient_company_declared");
  // `direct_address` is also true for a follow-up; `explicit_address` tells the two apart.
  // `confidence` is 1.0 for any request, while `address_confidence` keeps the evidence's own
  // figure for unnamed speech.
  json attrs{{"classification", classification},
             {"candidate_kind", classification},
             {"confidence", requested ? json(1.0) : candidate ? json(candidate->confidence) : json(nullptr)},
             {"permission", "voice.ambient_listening"},
             {"sensitivity", "tier0"},
             {"retention", "durable_owner_transparency"},
             {"speaker", "unknown"},
             {"direct_address", requested},
             {"explicit_address", heard.addressed},
             {"conversation_followup", followup},
             {"address_confidence", heard.addressed ? 1.0 : evidence.confidence},
             {"address_reason_codes", reasons}};
  const auto receipt = observations::receive(
      con,
      json{{"source", "microphone"}, {"source_record_id", rid}, {"kind", "ambient_transcript"},
           {"ts", stamp}, {"body", heard.transcript}, {"attrs", attrs}},
      clock);
  if (receipt.accepted > 0 && candidate) ambient::note_relevant();

  if (requested) {
    // 7. The spoken answer: local answers, then the loopback turn; never a
    // tool, the agent loop or a cloud model.
    // Polite, like the re-claim below: a window lease taken since step 1 wins.
    if (!scheduler::foreground::claim(con, clock, scheduler::foreground::DEFAULT_LEASE_SECONDS, HOLDER_AMBIENT,
                                      std::vector<std::string>{HOLDER_AMBIENT})) {
      context_.clear();
      return;
    }
    if (heard.addressed && may_speak(cfg_)) hooks_.play("addressed");
    // A follow-up has no name to strip, so the whole transcript is the request.
    const std::string request = heard.addressed ? heard.request : heard.transcript;
    std::string reply;
    if (request.empty()) {
      reply = "Yes?";
    } else {
      std::optional<std::string> local;
      // When the local dispatch throws, `local` stays empty and the question goes on to the
      // loopback turn.
      try {
        local = chat::local_answers::answer_locally(con, cfg_, clock, request, nullptr, chat::chat_turns::CHANNEL_AMBIENT);
      } catch (const std::exception& e) {
        std::cerr << "quendo: local dispatch failed: " << voice::failure_kind(e) << "\n";
      }
      // The refusal text marks a writing request. "add a dentist appointment tomorrow at 9am"
      // becomes a proposal and PUT_IN_WINDOW is spoken; "guests are gone" yields no draft and
      // keeps the refusal.
      if (local && *local == chat::local_answers::AMBIENT_REFUSAL) {
        reply = propose_heard_request(con, cfg_, clock, request, rid) ? std::string(PUT_IN_WINDOW) : *local;
      } else if (local && !local->empty()) {
        reply = *local;
      } else {
        try {
          reply = hooks_.turn(cfg_, heard.transcript, con, clock, spoken_persona_system(cfg_));
          // What is spoken is prose only, and claims no effect the
          // conversation's rows do not back: this turn runs no tool.
          reply = chat::claims_check::check(chat::claims_check::without_machine_text(reply),
                                            chat::claims_check::conversation_receipts(con, clock))
                      .reply;
          // The check may strip the whole reply, for instance one that was only a tool call; the
          // fixed sentence then stands in for silence.
          if (reply.empty()) reply = NOT_ANSWERING;
        } catch (const std::exception& e) {
          if (may_speak(cfg_)) hooks_.play("error");
          reply = NOT_ANSWERING;
        }
      }
    }
    if (reply.empty()) return;
    chat::chat_turns::ChatTurn turn;
    turn.created_at = stamp;
    turn.question = heard.transcript;
    turn.reply_aliased = privacy::scrub(con, reply, false);
    turn.model_replayable = false;
    turn.channel = chat::chat_turns::CHANNEL_AMBIENT;
    chat::chat_turns::insert(con, turn);
    // Committed before speaking, so the stored turn survives a speaker that throws.
    con.commit();
    const bool spoke = hooks_.speak(con, cfg_, clock, reply, "direct_address", 3);
    // Whether it was spoken is known only now, so the whole attrs value is written again to the
    // row found by record id.
    attrs["spoken"] = spoke;
    con.exec("UPDATE observations SET attrs = ? WHERE source = 'microphone' AND source_record_id = ?",
             {util::compact_json(attrs), rid});
    con.commit();
    // Only a reply that was really spoken opens the way for follow-ups and renews the lease, which
    // has been running since before the answer was worked out.
    if (spoke) {
      if (heard.addressed)
        context_.note_addressed(clock.now());
      else
        context_.note_inferred(clock.now());
      // A window lease claimed meanwhile is never overwritten.
      scheduler::foreground::claim(con, clock, scheduler::foreground::DEFAULT_LEASE_SECONDS, HOLDER_AMBIENT,
                                   std::vector<std::string>{HOLDER_AMBIENT});
    }
    return;
  }
  // 8. Room speech reaches the gate only as an interjection (observe and ask).
  if (!candidate || !candidate->interject) return;
  intervene::SpokenCandidate sc;
  sc.domain = "admin";
  sc.type = "ambient_interjection";
  sc.level = candidate->proposed_level;
  sc.body = candidate->response;
  sc.reason_codes = candidate->reason_codes;
  sc.features_used = {"observation:microphone:" + rid, "ambient:candidate:" + candidate->kind,
                      "ambient:confidence:" + two_decimals(candidate->confidence), "ambient:speaker:unknown",
                      "ambient:authority:observe_ask_only", "ambient:risk:low_reversible"};
  const auto id = intervene::gate_and_speak(con, cfg_, clock, sc);
  // The gate may hold the interjection back, so its stored row is read and the interjection is
  // noted only when delivered is 1.
  const auto delivered = con.scalar_text("SELECT CAST(delivered AS TEXT) FROM recommendations WHERE id = ?", {id});
  if (delivered && *delivered == "1") ambient::note_interjection();
}

std::unique_ptr<Handle> start_ambient_listener(const json& cfg, const std::string& db_path,
                                               std::shared_ptr<const util::Clock> clock, Hooks hooks,
                                               ambient::Transcriber transcriber) {
  const voice::VoiceSettings settings = voice::read_voice_settings(cfg);
  if (!settings.ambient_listening) return nullptr;
  auto handle = std::make_unique<Handle>();
  handle->listener = std::make_shared<Listener>(cfg, db_path, std::move(clock), std::move(hooks));
  // The callback holds a weak pointer, so the monitor does not keep the listener alive; `lock`
  // keeps it for the length of one call.
  std::weak_ptr<Listener> weak = handle->listener;
  handle->monitor = ambient::start(
      settings,
      [weak](const ambient::Heard& h) {
        if (auto l = weak.lock()) l->on_heard(h);
      },
      nullptr, std::move(transcriber));
  if (!handle->monitor) return nullptr;
  std::string line = "ambient hearing: listening locally";
  const std::string& word = settings.wake_word;
  if (!word.empty()) line += "; '" + word + "' marks direct address";
  std::cout << line << std::endl;
  // Runs one throwaway turn 180 seconds after the start and ignores its outcome. The thread is
  // detached and outlasts this call, so it captures copies and not references to the arguments.
  std::thread([cfg, listener = handle->listener] {
    ::pthread_setname_np(::pthread_self(), "kavio-spoken-warm");
    std::this_thread::sleep_for(std::chrono::duration<double>(WARM_SPOKEN_DELAY_SECONDS));
    try {
      local_turn::answer(cfg, "Say OK.", {}, nullptr, nullptr, spoken_persona_system(cfg));
    } catch (...) {
    }
  }).detach();
  return handle;
}

std::unique_ptr<Handle> ambient_listener_loop(const json& cfg, const std::string& db_path,
                                              std::shared_ptr<const util::Clock> clock, double retry_seconds,
                                              const std::atomic<bool>& stop, Hooks hooks,
                                              ambient::Transcriber transcriber) {
  // Tested here because a null from `start_ambient_listener` can mean either "off" or "not
  // started", and only the second is worth retrying.
  if (!voice::read_voice_settings(cfg).ambient_listening) return nullptr;
  while (!stop.load()) {
    // Passed as copies because the callee moves from its parameters; the next attempt needs them
    // whole.
    if (auto h = start_ambient_listener(cfg, db_path, clock, hooks, transcriber)) return h;
    // Sleeps in 50 ms slices so that a stop is noticed soon and not after the full retry time; the
    // steady clock ignores changes of the wall clock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(retry_seconds);
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

}  // namespace kavio::ambient_start
