// The owner's review of detected promises, as plain route functions for the
// window server: GET /api/review/pending and POST /api/review/decide. No
// model is involved; the pending cards carry the message body as received
// because the page is local and rendered by code.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::commitments::review {

struct Answer {
  int status = 200;
  nlohmann::ordered_json body;   // the reply on success (and on 409)
  std::string error;             // the refusal text for 400
};

nlohmann::ordered_json _review_item(store::Db& con, const nlohmann::ordered_json& cfg,
                                    const nlohmann::ordered_json& promise);
// {pending: [cards], resting}. resting: the rest line of model work, or null.
Answer pending(store::Db& con, const nlohmann::ordered_json& cfg,
               const std::optional<std::string>& resting = std::nullopt);
Answer decide(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::string_view raw_body);

}  // namespace kavio::commitments::review
