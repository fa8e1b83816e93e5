// The owner-local decision context of one persisted action: the source
// messages behind it, the recorded reason and the plain effect, with real
// names put back. No model, no new judgement; reads only, on the caller's
// connection. For the owner's own window, never for a model.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::actions::action_evidence {

inline constexpr std::size_t MAX_SOURCES = 3;
inline constexpr std::size_t REFS_PER_PASS = 30;
inline constexpr int PASSES = 3;
inline constexpr std::size_t REASON_CHARS = 400;

// The lookups of one listing, prepared once on its connection; it must not
// outlive the connection and is used on its thread only.
class Reads {
 public:
  explicit Reads(store::Db& con);
  ~Reads();
  Reads(const Reads&) = delete;
  Reads& operator=(const Reads&) = delete;
  struct Statements;
  Statements& statements() { return *statements_; }

 private:
  std::unique_ptr<Statements> statements_;
};

// {sources (at most three: from, channel, at, text, ref), reason, effect,
// missing_source}.
nlohmann::ordered_json context(store::Db& con, const std::string& kind, const nlohmann::ordered_json& params,
                               const std::vector<std::string>& refs, const std::string& timezone = "UTC");
nlohmann::ordered_json context(store::Db& con, const std::string& kind, const nlohmann::ordered_json& params,
                               const std::vector<std::string>& refs, const std::string& timezone, Reads& reads);

}  // namespace kavio::actions::action_evidence
