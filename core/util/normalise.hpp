// Tolerant reading of model output in front of the strict validators.
// Small models wrap JSON in code fences or prose; `loads` finds the JSON and
// reads it with the strict reader, completing nothing. The offending model
// text never enters an exception message: it travels on PayloadError's
// excerpt, which only log_failure prints, and only to standard error.
// Pure functions (log_failure writes one line to stderr), safe from any thread.
#pragma once

#include <exception>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.hpp"

namespace kavio::util {

inline constexpr std::size_t EXCERPT_CHARS = 200;

// A model payload that cannot be brought into the strict shape. The message
// is the reason (metadata only); the excerpt is for the local log alone.
class PayloadError : public ValueError {
 public:
  explicit PayloadError(std::string reason, std::string excerpt = "")
      : ValueError(reason), reason_(std::move(reason)), excerpt_(std::move(excerpt)) {}
  const std::string& reason() const noexcept { return reason_; }
  const std::string& excerpt() const noexcept { return excerpt_; }

 private:
  std::string reason_;
  std::string excerpt_;
};

// Text: blank raises "model returned an empty response"; otherwise the first
// candidate that reads strictly (the trimmed text, each fenced block, the
// text without fences; of each the text, its first balanced {...} and its
// first balanced [...]), else "model output is not parseable JSON".
nlohmann::ordered_json loads(std::string_view raw);
nlohmann::ordered_json loads(const std::string& raw);
nlohmann::ordered_json loads(const char* raw);
// A value already parsed: objects and arrays pass unchanged, a string is read
// as text, anything else raises "model output is <type>, not JSON text".
nlohmann::ordered_json loads(const nlohmann::ordered_json& raw);

// One line of text: texts as they are, other values as readable JSON; runs of
// white space become one blank, trimmed, cut to EXCERPT_CHARS code points
// followed by "…".
std::string excerpt(std::string_view text);
std::string excerpt(const nlohmann::ordered_json& value);

// A failure's class name without its namespaces ("ValueError"), for a
// receipt that must carry no text; "unknown" for a thrown non-exception.
std::string class_name(const std::exception& exc);
std::string class_name(const std::exception_ptr& exc);

// The only form of a failure that may be stored or logged in rows: the
// PayloadError's reason, else the message, else the class name.
std::string log_reason(const std::exception& exc);

// The stderr line of log_failure: "quendo: <context>[: <class>: <reason>]
// [ | payload≈<excerpt>]".
std::string failure_line(std::string_view context, const std::exception* exc = nullptr);
void log_failure(std::string_view context, const std::exception* exc = nullptr);
inline void log_failure(std::string_view context, const std::exception& exc) { log_failure(context, &exc); }

// Repair of small models' habits in front of the strict validators: only
// what is unambiguous is mended, everything else raises PayloadError with
// the excerpt beside the message. `allowed` holds lower-case words.

// The value names two or more allowed words split by |, /, comma or "or"
// (the model handed back the list instead of choosing).
bool is_spec_echo(const nlohmann::ordered_json& value, const std::vector<std::string>& allowed);
// The allowed word the value names (case, surrounding quotes, stars and
// punctuation and a one-element list forgiven), else none.
std::optional<std::string> match_enum(const nlohmann::ordered_json& value, const std::vector<std::string>& allowed);
// match_enum or PayloadError "<field> echoed the list of allowed values
// instead of choosing one" / "<field> is not one of: a, b, ...".
std::string enum_value(const nlohmann::ordered_json& value, const std::vector<std::string>& allowed,
                       std::string_view field);

// A number in 0..1: decimal commas, percentages ("85%") and whole numbers
// above 1 (85) are read as such; booleans and anything else raise.
double confidence(const nlohmann::ordered_json& value, std::string_view field = "confidence");

// null -> [], a text -> [trimmed] ([] when blank), a list unchanged,
// anything else -> [].
nlohmann::ordered_json str_list(const nlohmann::ordered_json& value);
// The str_list items that are one word matching the reason-code pattern
// once '-' folds to '_' and case to lower; duplicates dropped, order kept.
std::vector<std::string> code_list(const nlohmann::ordered_json& value);
// A non-empty list of texts joined by single blanks (items trimmed, empty
// ones dropped); anything else unchanged, for the validator to report.
nlohmann::ordered_json text_field(const nlohmann::ordered_json& value);

}  // namespace kavio::util
