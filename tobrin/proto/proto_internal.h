// Tables shared by the files of the layer; filled once by register_all().
#pragma once

#include <unordered_map>
#include <vector>

#include "proto.h"

namespace google::protobuf {
class Descriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace tobrin::proto {

// How the order fixer reads the records of one type: per field number, the
// type to descend into (only types that can hold a reordered one) and the
// sort key of the field (0 outside oneofs, 1 + oneof index; unknown: INT32_MAX).
struct FieldSlot {
  const google::protobuf::Descriptor* descend = nullptr;
  int key = 0x7fffffff;
};
struct Layout {
  bool reorder = false;
  std::vector<FieldSlot> by_number;
};

struct Tables {
  std::unordered_map<const google::protobuf::Descriptor*, Layout> layouts;
  std::vector<const google::protobuf::FileDescriptor*> files;
  // int32 field -> the enum whose numbers it carries.
  std::unordered_map<const google::protobuf::FieldDescriptor*, const google::protobuf::EnumDescriptor*> enum_fields;
  // Types whose own fields are written out of ascending order, with that order.
  std::unordered_map<const google::protobuf::Descriptor*, std::vector<const google::protobuf::FieldDescriptor*>> reordered;
  // Types written by the reflective writer (reordered ones and those that can
  // reach one), with their field order.
  std::unordered_map<const google::protobuf::Descriptor*, std::vector<const google::protobuf::FieldDescriptor*>> custom;
};

const Tables& tables();

// Runs fn on the calling thread when its stack can hold `depth` nested
// levels, else on a helper thread with a stack that can.
void run_with_stack(int depth, void (*fn)(void*), void* arg);

}  // namespace tobrin::proto
