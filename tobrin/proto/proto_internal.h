// Tables shared by the files of the layer, built per schema file on first use.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proto.h"

namespace google::protobuf {
class Descriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace tobrin::proto {

// How the order fixer reads the records of one type: per field number, the
// type to descend into (only types that can hold a reordered one), the sort
// key of the field (0 outside oneofs, 1 + oneof index; unknown: INT32_MAX)
// and the wire types the field is read with (a record of another wire type is
// an unknown field, written after the known ones).
struct FieldSlot {
  const google::protobuf::Descriptor* descend = nullptr;
  int key = 0x7fffffff;
  int8_t wire = -1;
  bool packed_too = false;  // a repeated number field: also length-delimited
};
struct Layout {
  bool reorder = false;
  std::vector<FieldSlot> by_number;
};

// How the byte walks read the records of one type: per field number its
// field, the wire type of one value, whether it is also read packed, and for
// a message field the reader of its type.
struct Reader {
  struct Slot {
    const google::protobuf::FieldDescriptor* field = nullptr;
    int8_t wire = -1;
    bool packed_too = false;
    bool message = false;  // the field holds a message
    const Reader* child = nullptr;
    // Whether a record of `w` is read as this field (else it is unknown).
    bool fits(int w) const { return field && (w == wire || (w == 2 && packed_too)); }
  };
  const google::protobuf::Descriptor* type = nullptr;
  bool dense = true;          // slots indexed by number, else by field index
  std::vector<Slot> slots;
  const Slot* find(uint64_t num) const;
};

// The tables of one schema file, keyed by its types (and their fields).
struct Tables {
  std::unordered_map<const google::protobuf::Descriptor*, Layout> layouts;
  // int32 field -> the enum whose numbers it carries.
  std::unordered_map<const google::protobuf::FieldDescriptor*, const google::protobuf::EnumDescriptor*> enum_fields;
  // Types whose own fields are written out of ascending order, with that order.
  std::unordered_map<const google::protobuf::Descriptor*, std::vector<const google::protobuf::FieldDescriptor*>> reordered;
  // Types written by the reflective writer (reordered ones and those that can
  // reach one).
  std::unordered_set<const google::protobuf::Descriptor*> custom;
  // Per type, its fields that hold messages (for walks over a tree).
  std::unordered_map<const google::protobuf::Descriptor*, std::vector<const google::protobuf::FieldDescriptor*>> message_fields;
  // Per type, how its records are read on the wire.
  std::unordered_map<const google::protobuf::Descriptor*, Reader> readers;
};

// The reader of a schema type, or nullptr for a type outside the schemas.
const Reader* reader_of(const google::protobuf::Descriptor* d);

// The fields of `d` that hold messages.
const std::vector<const google::protobuf::FieldDescriptor*>& message_fields(const google::protobuf::Descriptor* d);

// Wire type of one value of a field (a repeated number field is read in that
// form and also length-delimited, packed).
int wire_type_of(const google::protobuf::FieldDescriptor* f);

// Whether a tree holds unknown records kept as raw bytes (field number 0),
// and their replacement by the fields they hold (for the text form).
bool holds_raw_records(const google::protobuf::Message& msg);
void expand_raw_records(google::protobuf::Message& msg);

// Levels of nesting below and including `msg`: messages and unknown groups.
int tree_depth(const google::protobuf::Message& msg);

// The order fixer's layout of a type that the reflective writer writes, or
// nullptr when the generated serializer's order stands.
const Layout* layout_of(const google::protobuf::Descriptor* d);

// Every int32 field of the schema files that carries an enum (builds them all).
void for_each_enum_field(
    const std::function<void(const google::protobuf::FieldDescriptor*, const google::protobuf::EnumDescriptor*)>& fn);

// Stack that one nesting level may take in the runtime's recursive code:
// parsing, encoding and checking; printing the text form; or only sizing,
// clearing and freeing.
enum class StackUse { codec, print, light };

// Bytes of stack left below the caller (thread bounds looked up once per thread).
size_t stack_left();

// Runs fn on the calling thread when its stack can hold `depth` nested
// levels of `use`, else on a helper thread with a stack that can.
void run_with_stack(int depth, StackUse use, void (*fn)(void*), void* arg);
// Levels of `use` the calling thread's stack can hold now.
int levels_that_fit(StackUse use);

}  // namespace tobrin::proto
