/*
 * Packs the phrase table, in its own order, and the take count into one ordered JSON object.
 */
#include "voice/fillers.hpp"

#include <nlohmann/json.hpp>

namespace kavio::voice::fillers {

nlohmann::ordered_json catalog() {
  nlohmann::ordered_json phrases = nlohmann::ordered_json::array();
  for (const char* p : PHRASES) phrases.push_back(p);
  return nlohmann::ordered_json{{"phrases", phrases}, {"takes", TAKES}};
}

}  // namespace kavio::voice::fillers
