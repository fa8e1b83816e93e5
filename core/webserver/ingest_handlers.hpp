// The ingest socket's payload handlers: OwnTracks fixes and phone event
// documents go to their sensor spools under the owner's switch (an immediate
// transaction re-reads the consent before the spool write), observation
// envelopes through the receiver's buffered road. Each request opens its
// own connection; the handlers are safe from the server's threads.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "webserver/ingest_server.hpp"

namespace kavio::webserver {

IngestHandlers sense_ingest_handlers(const nlohmann::ordered_json& cfg,
                                     const std::optional<std::string>& db_path = std::nullopt);

}  // namespace kavio::webserver
