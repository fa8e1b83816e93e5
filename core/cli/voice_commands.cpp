#include "cli/voice_commands.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "calendar/custody_signal.hpp"
#include "chat/chat_turns.hpp"
#include "chat/turn.hpp"
#include "config/config.hpp"
#include "deliver/voice.hpp"
#include "intervene/gate.hpp"
#include "intervene/interactions.hpp"
#include "privacy/scrub.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "voice/barge.hpp"
#include "voice/voice_pack.hpp"

namespace kavio::cli {

namespace {

// Both switches share one grammar and one refusal; nothing is written then.
int set_switch(const std::string& duration, bool company) {
  store::Db con = store::open_db();
  const util::SystemClock clock;
  std::string until;
  try {
    until = company ? deliver::voice::set_company(con, clock, duration) : deliver::voice::mute(con, clock, duration);
  } catch (const util::ValueError& e) {
    std::cerr << "quendo: " << e.what() << "\n";
    return 1;
  }
  if (company) {
    std::cout << (until.empty() ? std::string("guests gone \xe2\x80\x94 Kavio picks conversations up again.")
                                : "guests until " + until + " \xe2\x80\x94 Kavio answers only to its name")
              << "\n";
  } else {
    std::cout << (until.empty() ? std::string("voice unmuted.") : "voice muted until " + until) << "\n";
  }
  return 0;
}

}  // namespace

int cmd_mute(const std::string& duration) { return set_switch(duration, false); }
int cmd_company(const std::string& duration) { return set_switch(duration, true); }

int cmd_say_test(const std::string& text) {
  const auto cfg = config::load_config();
  if (!deliver::voice::speak(cfg, text)) {
    std::cerr << "quendo: the speech could not be played (is the core serving, with KAVIO_CORE_PORT set, and the "
                 "player installed?)\n";
    return 1;
  }
  return 0;
}

void install_voice_seams() {
  deliver::voice::Seams s;
  s.owner_present = [](store::Db& con, const util::Clock& clock) {
    return scheduler::foreground::owner_present(con, clock);
  };
  s.read_custody = [](store::Db& con, const std::vector<nlohmann::ordered_json>& payloads,
                      const std::string& custody_calendar) {
    namespace cs = calendar::custody_signal;
    const cs::Names names = cs::aliases(con);
    const cs::CustodyDay day = cs::read_day(payloads, custody_calendar, names.owner, names.coparent);
    return std::make_pair(day.value, day.saw_blocks);
  };
  // How far speech got, on the interaction the gate registered for it.
  s.mark_interaction = [](store::Db& con, const std::string& interaction, const std::string& state) {
    intervene::interactions::mark_voice(con, util::SystemClock(), interaction, state);
  };
  s.barge_available = [] { return kavio::voice::barge::available(); };
  s.barge_watch = [](const std::string& text, const std::function<bool()>& stopped,
                     const std::function<void(const std::string&)>& barge) {
    kavio::voice::barge::watch(text, stopped, barge);
  };
  deliver::voice::set_seams(std::move(s));
  // The answer window's chat turn. The gate reaches it only through the
  // interaction it registered for the notice.
  intervene::Conversation conversation;
  conversation.answer_turn = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                const std::string& heard, const std::string& interaction) {
    std::optional<std::int64_t> context;
    if (!interaction.empty() && interaction.find_first_not_of("0123456789") == std::string::npos &&
        interaction.size() <= 18)
      context = std::stoll(interaction);
    const auto answer = chat::turn::answer_turn(con, cfg, clock, heard, {}, {}, context).first;
    if (answer.empty()) return std::string();
    chat::chat_turns::ChatTurn row;
    row.created_at = util::iso_utc(clock.now());
    row.question = heard;
    row.reply_aliased = privacy::scrub(con, answer, false);
    row.model_replayable = false;
    row.channel = chat::chat_turns::CHANNEL_AMBIENT;
    chat::chat_turns::insert(con, row);
    con.commit();
    return answer;
  };
  intervene::set_conversation(std::move(conversation));
  voice::voice_pack::install_verifier();
}

}  // namespace kavio::cli
