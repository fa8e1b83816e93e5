// plan_review: the reviewable form of one day agenda and its revision, the
// identity a view receipt or a chat about the plan is tied to. Blocks are in
// their stored (aliased) form.
//
// Contract: reads only, on the caller's connection and thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::agenda::plan_review {

// {id, local_date, status, blocks: [{id, start_at, end_at, title, kind,
// status, reason, source_ref}]}, blocks by start then id; none without the
// agenda.
std::optional<nlohmann::ordered_json> material(store::Db& con, std::int64_t agenda_id);

// SHA-256 hex of the material's canonical JSON, non-ASCII kept.
std::string revision(const nlohmann::ordered_json& material);

}  // namespace kavio::agenda::plan_review
