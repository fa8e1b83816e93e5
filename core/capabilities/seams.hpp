// Subsystems whose tables or components are not part of this build yet.
// A check over one of them reports "not in this build" through its seam and
// never queries a missing table; the room that adds the subsystem switches
// its seam on.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kavio::capabilities::seams {

inline bool observations_built() { return true; }         // the universal receiver (observations)
inline bool browser_built() { return true; }               // browser sweep and browser_visits
inline bool phone_conversations_built() { return true; }  // reviewed phone conversations
inline bool file_intake_built() { return false; }          // approved folders and notes
inline bool relationships_built() { return true; }         // relationship_profiles
inline bool learning_questions_built() { return true; }    // learning_questions
inline bool companion_built() { return true; }             // companion_pairs and its receipts
inline bool voice_built() { return true; }                 // the voice part (speech in and out)

// The packaged private model's public set-up status ({"managed": false}
// without a packaged engine). A failure to obtain it makes the managed
// set-up reading give no row.
nlohmann::ordered_json local_model_public_status(const nlohmann::ordered_json& cfg);

}  // namespace kavio::capabilities::seams
