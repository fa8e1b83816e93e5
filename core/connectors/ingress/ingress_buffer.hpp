// The native-ingress spool: content-addressed envelopes of companion and
// observation batches, published under a per-kind lock by hard link, kept
// until the coordinator's receipt has committed. Failures are ValueError with
// a fixed text.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kavio::connectors::ingress_buffer {

inline constexpr std::size_t MAX_PAYLOAD_BYTES = 2'000'000;

// SHA-256 hex of the payload's canonical bytes (sorted keys, compact, non-ASCII kept).
std::string digest(const nlohmann::ordered_json& payload);

// <spool>/native-ingress/<kind>/.<batch id>-<digest>.pending.json
std::filesystem::path staged_path(const std::filesystem::path& spool, const std::string& kind,
                                  const std::string& batch_id, const std::string& sha);

// Publishes the envelope once; the same batch with the same payload returns
// the same path, another payload "Ingress identity conflict".
std::pair<std::filesystem::path, std::string> put(const std::filesystem::path& spool, const std::string& kind,
                                                  const std::string& batch_id, const nlohmann::ordered_json& payload);

// Removes an acknowledged envelope (and its temporary); whether anything went.
bool ack(const std::filesystem::path& file, const std::string& sha);

}  // namespace kavio::connectors::ingress_buffer
