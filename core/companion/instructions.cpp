/*
 * Turns a phone message into a request for the thread layer and shapes its reply. The key depends
 * solely on the pair and message ids, so the same message yields the same key whatever its payload
 * says.
 */
#include "companion/instructions.hpp"

#include "threads/threads.hpp"
#include "util/crypto.hpp"

namespace kavio::companion::instructions {

using nlohmann::ordered_json;

std::string request_key(const std::string& pair_id, const std::string& message_id) {
  return "phone-" + util::sha256_hex(pair_id + ":" + message_id);
}

ordered_json receive(store::Db& con, const ordered_json&, const util::Clock& clock, const std::string& pair_id,
                     const std::string& message_id, const ordered_json& payload) {
  // Only these fields pass: the phone cannot target drafts or alternatives.
  ordered_json request = ordered_json::object();
  request["request_key"] = request_key(pair_id, message_id);
  // Absent fields stay absent, and a payload that is not an object contributes nothing, leaving
  // the thread layer to judge the incomplete request.
  for (const char* k : {"text", "node_id", "module"})
    if (payload.is_object() && payload.contains(k)) request[k] = payload[k];
  const ordered_json done = threads::instruct(con, clock, request);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["node_id"] = done["node_id"];
  out["instruction_id"] = done["id"];
  out["source_state"] = SOURCE_STATE;
  return out;
}

}  // namespace kavio::companion::instructions
