// The owner's `agency` and `action` commands. Every action they create is
// proposed by the owner. Each returns the exit status; lines go to out and
// err exactly as the owner sees them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "actions/agency.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::actions::commands {

int agency_status(store::Db& con, std::ostream& out);
int agency_switch(store::Db& con, bool on, std::ostream& out);
int agency_policy(store::Db& con, const util::Clock& clock, const std::string& scope, const std::string& mode,
                  const std::string& reason, std::ostream& out);

struct Draft {
  bool tainted = false;
  std::vector<std::string> source_refs;
  bool notify = false;
};

int draft_email(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const agency::Push& push,
                const std::string& to, const std::string& subject, const std::string& body, const Draft& d,
                std::ostream& out);
int draft_calendar(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                   const agency::Push& push, const std::string& summary, const std::string& start,
                   const std::string& end, const std::string& calendar, const std::string& location,
                   const std::string& description, const Draft& d, std::ostream& out);
int request_code(store::Db& con, const util::Clock& clock, const std::string& title, const std::string& body,
                 std::ostream& out);
int list(store::Db& con, const util::Clock& clock, const std::optional<std::string>& status, int limit,
         std::ostream& out);
int approve(store::Db& con, const util::Clock& clock, std::int64_t id, std::ostream& out);
int reject(store::Db& con, const util::Clock& clock, std::int64_t id, std::ostream& out);
int send(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t id,
         std::ostream& out, std::ostream& err);
int run_ready(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, int limit,
              std::ostream& out, std::ostream& err);
// `connections propose`: one mcp.call the owner proposes with its parameters
// and reason code; an authority or validation refusal is printed, exit 1.
int propose_mcp_call(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& params,
                     const std::string& reason, std::ostream& out);

}  // namespace kavio::actions::commands
