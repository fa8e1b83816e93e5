// The day page's stage: the six incoming streams with their counts, what is
// kept on this machine, the last model call as metadata only, and the last
// decisions about contacting the owner; and one stream's recent items for its
// popup. Read-only on the caller's connection: no probes, no model call, no
// write. Texts are restored from aliases for the owner's loopback window.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::views::stage_view {

struct Source {
  const char* key;
  const char* label;
  const char* table;
  const char* where;   // the rows the stream counts; empty: all
};

// In display order.
const std::vector<Source>& SOURCES();

// Intervention level -> the contact verdict; any other level "Interrupt".
std::string VERDICTS(long long level);

nlohmann::ordered_json build(store::Db& con, const util::Clock& clock);

// std::out_of_range for a key that names no stream. The limit is kept within
// 1..200.
nlohmann::ordered_json stream(store::Db& con, const std::string& key, int limit = 40);

// The stored message without its trailing " (#<digits>)" reference.
std::string _trim_reference(const std::string& message);
// Reason codes as shown: no `sensor:` codes, each cut at its first colon,
// underscores as blanks, at most four.
std::vector<std::string> _reasons(const std::string& reason_codes_json);
// The shortest general form with at most 6 significant digits.
std::string _number(double v);

}  // namespace kavio::views::stage_view
