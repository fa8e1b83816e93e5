#include "llm/vesk.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::vesk {

namespace {
using json = nlohmann::ordered_json;

std::size_t size_of(const std::string& system, const json& state, const json& questions) {
  return util::readable_json(json{{"system", system}, {"state", state}, {"questions", questions}}).size();
}

std::mutex mu;
Batcher& slot() {
  static Batcher b = &batches;
  return b;
}
}  // namespace

std::vector<json> batches(const std::string& system, const json& packet) {
  if (!packet.is_object() || packet.size() != 2 || !packet.contains("state") || !packet.contains("questions") ||
      !packet["questions"].is_object())
    throw util::ValueError("Vesk requires a state/questions packet");
  const json& state = packet["state"];
  std::vector<json> out;
  json current = json::object();
  for (const auto& [name, q] : packet["questions"].items()) {
    if (!current.empty()) {
      json grown = current;
      grown[name] = q;
      if (grown.size() > MAX_QUESTIONS || size_of(system, state, grown) > MAX_REQUEST_BYTES) {
        out.push_back(json{{"state", state}, {"questions", current}});
        current = json::object();
      }
    }
    current[name] = q;
    if (size_of(system, state, current) > MAX_REQUEST_BYTES) throw util::ValueError(TOO_LARGE);
  }
  if (!current.empty()) out.push_back(json{{"state", state}, {"questions", current}});
  return out;
}

const Batcher& batcher() {
  std::lock_guard<std::mutex> lock(mu);
  return slot();
}

void set_batcher(Batcher b) {
  std::lock_guard<std::mutex> lock(mu);
  slot() = b ? std::move(b) : Batcher(&batches);
}

}  // namespace kavio::llm::vesk
