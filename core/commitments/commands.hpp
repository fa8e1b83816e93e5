// The owner's `promise` and `log` commands. Each takes the caller's
// connection and configuration and writes its lines to the given streams.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::commitments::commands {

// The exclusive end of a typed local day (the next local midnight) in UTC;
// none for none. ValueError for text that is not a date YYYY-MM-DD.
std::optional<std::string> due_local_to_utc(const std::optional<std::string>& value, const std::string& zone);
// The date a stored due instant lists as: local time minus one second.
std::string due_local_date(const std::string& due_by, const std::string& zone);

int promise_add(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& what,
                const std::string& to, const std::optional<std::string>& due, std::ostream& out, std::ostream& err);
int promise_list(store::Db& con, const nlohmann::ordered_json& cfg, std::ostream& out);
int promise_confirm(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t id,
                    std::ostream& out);
// verb: done, broke, renegotiate or reject.
int promise_mark(store::Db& con, const std::string& verb, std::int64_t id, std::ostream& out);
int log(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const std::string& text,
        bool promise, const std::optional<std::string>& to, const std::optional<std::string>& due, std::ostream& out,
        std::ostream& err);

}  // namespace kavio::commitments::commands
