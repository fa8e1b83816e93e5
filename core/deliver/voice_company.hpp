// The voice layer's company switch: while the owner has declared guests
// (sys_kv `voice.company_until` in the future), spoken delivery answers only
// to its name. Reads and writes the caller's connection.
#pragma once

#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::deliver::voice {

inline constexpr const char* COMPANY_KEY = "voice.company_until";

// "off" deletes the key; "<n>m" or "<n>h" stores now plus that span and
// returns the instant text ("" for off). util::ValueError "duration must look
// like 30m / 2h / off, got '<value>'" for anything else (nothing written).
std::string set_company(store::Db& con, const util::Clock& clock, const std::string& duration, bool commit = true);
// True while the stored instant is after now; an unreadable value is none.
bool company_now(store::Db& con, const util::Clock& clock);

}  // namespace kavio::deliver::voice
