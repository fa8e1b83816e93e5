#include "deliver/coalesce.hpp"

#include "store/db.hpp"

namespace kavio::deliver::coalesce {

std::string group_marker(const std::string& domain, const std::string& type) {
  return "coalesce_group:" + domain + "/" + type;
}

std::string group_probe(const std::string& domain, const std::string& type) {
  // Unescaped, the '_' of a type would match any character of a neighbour.
  return "%\"" + store::like_escape(group_marker(domain, type)) + "\"%";
}

}  // namespace kavio::deliver::coalesce
