// The stored form of Signal session and sender-key records: compact JSON,
// converted to and from the Signal library's own record serialisation.
//
// The library cannot list a record's chains or kept keys through its
// headers, so the conversion goes through its serialised form: JSON ⇄ the
// local-storage messages (local_storage.proto) ⇄ the library's record
// serialise/deserialise.
//
// Writing is byte-exact: keys in fixed order, no whitespace, padded Base64,
// null for an absent byte string or object, [] for an empty list. Reading
// takes keys in any order and skips unknown ones, but is strict on kinds and
// on the lengths of public keys (33 bytes, type byte 5), root keys and chain
// keys (32 bytes). Error texts never carry key material.
#pragma once

#include <cstdint>
#include <vector>

#include "tobrin/util/errors/errors.h"

namespace tobrin::store::records {

using Bytes = std::vector<uint8_t>;

// Stored JSON to the library's serialised session record, and back.
Result<Bytes> SessionFromJSON(const Bytes& json);
Result<Bytes> SessionToJSON(const Bytes& record);

// The same for sender-key records. Reading always yields a signing private
// key: its first 32 stored bytes, zero-padded (null gives all zeros); the
// library keeps only iteration and seed of a kept message key, so IV and
// cipher key are derived from the seed when written and ignored when read.
Result<Bytes> SenderKeyFromJSON(const Bytes& json);
Result<Bytes> SenderKeyToJSON(const Bytes& record);

}  // namespace tobrin::store::records
