// The sense handlers of the sensor ingest socket: OwnTracks fixes and phone
// event documents go to their sensor spools under the owner's switch (an
// immediate transaction re-reads the consent before the spool write),
// observation envelopes through the receiver's buffered road. Each request
// opens its own connection; the handlers are safe from the server's threads.
// The ingest server answers a path without a handler itself.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::http {
class Exchange;
}

namespace kavio::routes::sense_ingest {

// Answers the request for a parsed payload (the token, size and shape are
// already checked). `peer` is the sender's address for the log line.
using SenseHandler =
    std::function<void(http::Exchange& ex, const nlohmann::ordered_json& payload, const std::string& peer)>;

struct SenseHandlers {
  SenseHandler owntracks;
  SenseHandler observations;
  SenseHandler phone;
};

SenseHandlers sense_handlers(const nlohmann::ordered_json& cfg, const std::optional<std::string>& db_path = std::nullopt);

}  // namespace kavio::routes::sense_ingest
