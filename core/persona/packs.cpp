#include "persona/packs.hpp"

#include <map>

namespace kavio::persona {

const PackFactory* find_pack(const std::string& name) {
  static const std::map<std::string, PackFactory> packs = {{"kavio", kavio_pack::make}};
  auto it = packs.find(name);
  return it == packs.end() ? nullptr : &it->second;
}

}  // namespace kavio::persona
