#include "threads/care_schedule.hpp"

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "threads/threads.hpp"

namespace kavio::threads::thread_care {

namespace {

std::optional<std::string> text_of(const store::Row& r, const char* column) {
  const store::Value* v = r.find(column);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

// An absent time has not come.
bool has_come(const std::optional<std::string>& at, const std::string& now) { return at && *at <= now; }

}  // namespace

bool _needs_review(const std::optional<store::Row>& row, const std::string& marker, const std::string& now,
                   const std::optional<std::string>& routing_marker) {
  if (!row) return true;
  const auto retry_marker = text_of(*row, "retry_marker");
  const auto retry_at = text_of(*row, "retry_at");
  const bool same_input_failed = retry_marker && *retry_marker == marker;
  if (same_input_failed && !retry_at) return false;   // same-input attempts used up
  if (text_of(*row, "source_marker") != marker) return !(same_input_failed && retry_at && *retry_at > now);
  if (retry_at) return *retry_at <= now;
  if (routing_marker) {
    const auto assessment = _json(text_of(*row, "assessment"), nlohmann::ordered_json::object());
    const auto stored = assessment.find("_routing_marker");
    if (stored == assessment.end() || !stored->is_string() || stored->get<std::string>() != *routing_marker) return true;
  }
  return has_come(text_of(*row, "review_at"), now);
}

}  // namespace kavio::threads::thread_care
