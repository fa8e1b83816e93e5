#include "store/row_json.hpp"

namespace kavio::store {

nlohmann::ordered_json row_json(const Row& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto& names = row.names();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const auto& v = row[i];
    if (const auto* n = std::get_if<std::int64_t>(&v)) out[names[i]] = *n;
    else if (const auto* d = std::get_if<double>(&v)) out[names[i]] = *d;
    else if (const auto* s = std::get_if<std::string>(&v)) out[names[i]] = *s;
    else out[names[i]] = nullptr;
  }
  return out;
}

}  // namespace kavio::store
