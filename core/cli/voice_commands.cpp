/*
 * Runs the owner's voice commands and turns each outcome into an exit code: 0 when done, 1 when
 * refused or failed. The two switches go through one helper, which opens the store, hands the
 * typed duration to the voice delivery code and prints the state that comes back. The speech test
 * needs only the loaded configuration and opens no store itself.
 */
#include "cli/voice_commands.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "calendar/custody_signal.hpp"
#include "chat/chat_turns.hpp"
#include "chat/talk/turn.hpp"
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
  // Empty after the call means the switch is now off; otherwise it holds the end time that goes
  // into the message.
  std::string until;
  try {
    // A duration that is refused arrives as ValueError, whose text becomes the whole error line.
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

}  // namespace kavio::cli
