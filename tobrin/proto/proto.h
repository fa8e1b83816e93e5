// tobrin::proto: the one entry for encoding and decoding schema messages.
//
// The generated packages under tobrin/proto/<package>/ declare enum-typed
// fields as int32 (so any number that arrives stays in the field); this layer
// adds what the C++ runtime's defaults do not give:
//  - decode(): 10,000 levels of nesting (parsed on a larger stack when the
//    caller's cannot hold it), required fields checked at every depth, a
//    typed error instead of protobuf's log line, never a partly filled
//    message on failure, and unknown fields kept as the bytes that arrived;
//  - encode(): required fields checked as an error (never an abort), in the
//    message-content packages the fields outside oneofs first, then the set
//    member of each oneof, and the unknown fields last, byte for byte;
//  - enum names both ways, the enum JSON reader, and a one-line text form that
//    shows enum fields by name.
// decode(), encode(), to_text() and clear() work on any thread whose stack is
// 256 KiB or more, whatever the input. The runtime's own destructor and copy
// take about 50 bytes of the caller's stack per level (half a megabyte for
// 10,000 levels): on a small stack, clear() a deep tree before dropping it.
// All functions are safe to call from several threads; a message itself is
// not locked (one writer, no concurrent readers while it changes).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
class Message;
class FieldDescriptor;
class EnumDescriptor;
class DescriptorPool;
}  // namespace google::protobuf

namespace tobrin::proto {

inline constexpr int MAX_NESTING = 10000;

class ProtoError : public std::runtime_error {
 public:
  ProtoError(std::string code, const std::string& what)
      : std::runtime_error(what), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }
  bool retryable() const noexcept { return false; }
  const char* user_message() const noexcept { return "A WhatsApp payload could not be read."; }

 private:
  std::string code_;
};

// code(): proto_truncated, proto_bad_wire_type, proto_length_past_end,
// proto_too_deep, proto_missing_required, proto_malformed.
class DecodeError : public ProtoError {
 public:
  using ProtoError::ProtoError;
};

// code(): proto_missing_required.
class EncodeError : public ProtoError {
 public:
  using ProtoError::ProtoError;
};

// code(): proto_enum_json.
class EnumJsonError : public ProtoError {
 public:
  using ProtoError::ProtoError;
};

// Builds the descriptors of every schema file and the tables this layer reads
// of them. Idempotent. Without it each file is built on the first encode,
// decode or lookup of one of its types (after the files it imports).
void register_all();

// Replaces the content of `msg` with `bytes`. On failure `msg` is cleared and
// DecodeError is thrown.
void decode(std::string_view bytes, google::protobuf::Message& msg);

// Like decode(), but on failure leaves whatever was read in `msg` (for the
// call sites that go on with a partly read record) and returns the error.
std::optional<DecodeError> decode_partial(std::string_view bytes, google::protobuf::Message& msg);

// Encodes `msg`; throws EncodeError when a required field is unset anywhere.
std::string encode(const google::protobuf::Message& msg);
void encode(const google::protobuf::Message& msg, std::string& out);

// Empties `msg` and frees its parts level by level, at any depth and on any
// stack (the runtime's Clear() and destructor recurse once per level).
void clear(google::protobuf::Message& msg);

// One line in the text format, enum fields by name (an undeclared number as
// its digits), unknown fields by number. For logs only.
std::string to_text(const google::protobuf::Message& msg);

// The enum an int32 field carries, or nullptr for a plain integer field.
const google::protobuf::EnumDescriptor* enum_of(const google::protobuf::FieldDescriptor* field);

// Number to name: the declared name, else the number's decimal digits.
// Throws std::out_of_range for an enum full name that is not registered.
std::string enum_name(std::string_view enum_full_name, int32_t number);
// Name to number; nullopt when the enum declares no such name.
std::optional<int32_t> enum_number(std::string_view enum_full_name, std::string_view name);

// Reads one JSON value: a string naming a declared value, or a number with an
// integral value in any spelling ("2", "2.0", "2e0"; kept whether declared or
// not). Anything else throws EnumJsonError naming the enum's full name and the
// rejected input.
int32_t enum_from_json(std::string_view enum_full_name, std::string_view json_text);

// For older callers: the gzip stream of the serialized descriptor of the
// type's schema file (made once, on the first request, and kept) and the
// index path of the type in it (top-level index, then each nested index;
// an enum's last index counts among its parent's enums).
struct DescriptorPath {
  std::string_view gzip;
  std::vector<int> path;
};
DescriptorPath Descriptor(const google::protobuf::Descriptor* type);
DescriptorPath EnumDescriptor(const google::protobuf::EnumDescriptor* type);

// The process-wide pool every schema file is registered in.
const google::protobuf::DescriptorPool& pool();

template <class M>
M decode_as(std::string_view bytes) {
  M m;
  decode(bytes, m);
  return m;
}

}  // namespace tobrin::proto
