#include "tobrin/binary/token/token.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "tobrin/types/constants.h"

namespace tobrin::binary::token {
namespace {

using tobrin::types::ServiceRole;

struct Entry {
  const char* text;
  bool service;
  ServiceRole role;
};
#define T(s) Entry{s, false, ServiceRole::PhoneServer}
#define S(r) Entry{nullptr, true, ServiceRole::r}
#include "tobrin/binary/token/tokens.inc"
constexpr Entry SINGLE[] = {TOBRIN_SINGLE_BYTE_TOKENS};
constexpr Entry DOUBLE0[] = {TOBRIN_DOUBLE_BYTE_TOKENS_0};
constexpr Entry DOUBLE1[] = {TOBRIN_DOUBLE_BYTE_TOKENS_1};
constexpr Entry DOUBLE2[] = {TOBRIN_DOUBLE_BYTE_TOKENS_2};
constexpr Entry DOUBLE3[] = {TOBRIN_DOUBLE_BYTE_TOKENS_3};
#undef T
#undef S
static_assert(std::size(SINGLE) == 236);
static_assert(std::size(DOUBLE0) == 256 && std::size(DOUBLE1) == 256 && std::size(DOUBLE2) == 256 &&
              std::size(DOUBLE3) == 256);

struct Tables {
  std::vector<std::string> single;
  std::array<std::vector<std::string>, 4> doubles;
  std::unordered_map<std::string_view, uint16_t> index;
  size_t single_count = 0, double_count = 0;
};

std::string text_of(const Entry& e) {
  return e.service ? tobrin::types::service_constant(e.role) : std::string(e.text);
}

const Tables& tables() {
  static const Tables* t = [] {
    auto* t = new Tables;
    for (const Entry& e : SINGLE) t->single.push_back(text_of(e));
    const Entry* lists[] = {DOUBLE0, DOUBLE1, DOUBLE2, DOUBLE3};
    for (int d = 0; d < 4; ++d)
      for (int k = 0; k < 256; ++k) t->doubles[d].push_back(text_of(lists[d][k]));
    t->index.reserve(2048);
    for (size_t k = 1; k < t->single.size(); ++k)
      if (t->index.emplace(t->single[k], static_cast<uint16_t>(k)).second) ++t->single_count;
    for (int d = 0; d < 4; ++d)
      for (int k = 0; k < 256; ++k)
        if (t->index.emplace(t->doubles[d][k], static_cast<uint16_t>(0x100 + d * 256 + k)).second) ++t->double_count;
    if (t->single_count != 235 || t->double_count != 1024)
      throw std::logic_error("token dictionary has repeated entries (check the service constants)");
    return t;
  }();
  return *t;
}

}  // namespace

const std::vector<std::string>& SingleByteTokens() { return tables().single; }
const std::array<std::vector<std::string>, 4>& DoubleByteTokens() { return tables().doubles; }

uint16_t Lookup(std::string_view text) {
  const auto& idx = tables().index;
  auto it = idx.find(text);
  return it == idx.end() ? 0 : it->second;
}

std::pair<uint8_t, bool> IndexOfSingleToken(std::string_view text) {
  uint16_t c = Lookup(text);
  if (c == 0 || c >= 0x100) return {0, false};
  return {static_cast<uint8_t>(c), true};
}

std::tuple<uint8_t, uint8_t, bool> IndexOfDoubleByteToken(std::string_view text) {
  uint16_t c = Lookup(text);
  if (c < 0x100) return {0, 0, false};
  c -= 0x100;
  return {static_cast<uint8_t>(c / 256), static_cast<uint8_t>(c % 256), true};
}

Result<std::string> GetDoubleToken(int dictionary, int index) {
  const auto& d = tables().doubles;
  if (dictionary < 0 || dictionary >= static_cast<int>(d.size()))
    return Errorfv("index out of double byte token bounds %d-%d", dictionary, index);
  if (index < 0 || index >= static_cast<int>(d[dictionary].size()))
    return Errorfv("index out of double byte token index %d bounds %d", dictionary, index);
  return d[dictionary][index];
}

size_t SingleIndexSize() { return tables().single_count; }
size_t DoubleIndexSize() { return tables().double_count; }

}  // namespace tobrin::binary::token
