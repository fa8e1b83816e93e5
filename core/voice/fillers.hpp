// The phrases the window may speak while a model call is outstanding, and
// how many clips of each its cache holds.
#pragma once

#include <array>

#include <nlohmann/json_fwd.hpp>

namespace kavio::voice::fillers {

inline constexpr std::array<const char*, 8> PHRASES = {
    "Hmm, okay. Let me have a proper look at that.",
    "Right \xe2\x80\x94 give me a second, I want to get this right.",
    "Okay, hang on. I'm just pulling that together.",
    "Mm. Let me think about that properly for a moment.",
    "Hold on, let me check what I've actually got.",
    "Okay, so. Let me work through that one.",
    "Give me a moment \xe2\x80\x94 I'm looking at it now.",
    "Hmm. That's worth thinking about for a second.",
};
inline constexpr int TAKES = 2;

// {"phrases": [...], "takes": 2}
nlohmann::ordered_json catalog();

}  // namespace kavio::voice::fillers
