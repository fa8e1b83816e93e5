// The token dictionary of the binary node format, version 3: single-byte
// tokens, four double-byte dictionaries, and the tag bytes of the format.
//
// Entries that are service values come from the service constant table. The
// lists and their index are built once on first use (std::call_once) and
// read-only afterwards, from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tobrin/util/errors/errors.h"

namespace tobrin::binary::token {

inline constexpr uint8_t ListEmpty = 0;
inline constexpr uint8_t Dictionary0 = 236;
inline constexpr uint8_t Dictionary1 = 237;
inline constexpr uint8_t Dictionary2 = 238;
inline constexpr uint8_t Dictionary3 = 239;
inline constexpr uint8_t InteropJID = 245;
inline constexpr uint8_t FBJID = 246;
inline constexpr uint8_t ADJID = 247;
inline constexpr uint8_t List8 = 248;
inline constexpr uint8_t List16 = 249;
inline constexpr uint8_t JIDPair = 250;
inline constexpr uint8_t Hex8 = 251;
inline constexpr uint8_t Binary8 = 252;
inline constexpr uint8_t Binary20 = 253;
inline constexpr uint8_t Binary32 = 254;
inline constexpr uint8_t Nibble8 = 255;

inline constexpr int PackedMax = 127;
inline constexpr int SingleByteMax = 256;
inline constexpr int DictVersion = 3;

// 236 entries; index 0 is the empty text and never a token.
const std::vector<std::string>& SingleByteTokens();
// Four dictionaries of 256 entries.
const std::array<std::vector<std::string>, 4>& DoubleByteTokens();

std::pair<uint8_t, bool> IndexOfSingleToken(std::string_view text);
// (dictionary, index, found)
std::tuple<uint8_t, uint8_t, bool> IndexOfDoubleByteToken(std::string_view text);
Result<std::string> GetDoubleToken(int dictionary, int index);

// One lookup for the encoder: 0 when the text is no token, 1..235 a
// single-byte token, 0x100 + dictionary * 256 + index a double-byte token.
uint16_t Lookup(std::string_view text);

// The numbers of entries in the two indexes.
size_t SingleIndexSize();
size_t DoubleIndexSize();

}  // namespace tobrin::binary::token
