// JSON Schema (2020-12) validation of model arguments, tool inputs and model
// answers. compile() once, then validate() as often as needed.
//
// Fails closed: compile() throws SchemaError (with the schema location) for
// a keyword it does not implement (if/then/else, dependentRequired,
// dependentSchemas, propertyNames, unevaluated*, minContains/maxContains,
// $dynamicRef, $dynamicAnchor, $anchor, $recursiveRef, and an $id below the
// root, which would move what its pointers mean), a $ref that is not a JSON
// pointer into the same document (nothing is fetched), the array form of
// items (2020-12 has prefixItems), a reference cycle that never reaches into
// the instance, a malformed keyword value or an uncompilable pattern. Annotations and words outside the
// vocabularies (title, description, default, examples, $comment, $schema,
// the root $id, format, definitions, x-..., and draft-era words such as
// additionalItems and dependencies) are ignored, as 2020-12 does; formats
// are not asserted.
//
// Numbers: `integer` takes only numbers written as integers (3, not 3.0 or
// 3e0); booleans are never numbers; enum, const and uniqueItems compare
// numbers by value (1 equals 1.0) and objects regardless of member order.
// Patterns are PCRE2 searches (UTF, UCP, JIT) under match, depth and heap
// limits; a pattern that hits a limit fails as `pattern`.
//
// A violation names the failing keyword and its absolute location in the
// schema, the parts joined by '/' ("properties/limit/maximum"; through a
// reference "properties/a/$ref/<path inside the target>"), never a value of
// the instance. Violations come in schema order, at most max_errors.
//
// A Schema is immutable after compile; validate() is safe from several
// threads at once. Copies share the compiled form.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/errors.hpp"

namespace kavio::util::jsonschema {

class SchemaError : public ValueError {
 public:
  SchemaError(std::string location, const std::string& reason)
      : ValueError("schema refused at '" + location + "': " + reason), location_(std::move(location)) {}
  const std::string& location() const noexcept { return location_; }

 private:
  std::string location_;
};

struct Violation {
  std::string location;
  std::string keyword;
  bool operator==(const Violation&) const = default;
};

struct Compiled;

class Schema {
 public:
  // At most max_errors violations (none when max_errors is 0: ask is_valid).
  std::vector<Violation> validate(const nlohmann::ordered_json& instance, std::size_t max_errors = 8) const;
  bool is_valid(const nlohmann::ordered_json& instance) const;

 private:
  friend Schema compile(const nlohmann::ordered_json& schema);
  Schema() = default;
  std::shared_ptr<const Compiled> compiled_;
};

// Throws SchemaError for a schema that is neither an object nor a boolean,
// or for anything listed above.
Schema compile(const nlohmann::ordered_json& schema);

// "<location> (<keyword>)", the form errors are shown in.
std::string describe(const Violation& v);

}  // namespace kavio::util::jsonschema
