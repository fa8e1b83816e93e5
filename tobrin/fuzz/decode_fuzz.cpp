// libFuzzer target over decode(): any input either fails with DecodeError or
// decodes to a message whose encoding decodes and encodes to the same bytes.
// The message type is the full name in TOBRIN_FUZZ_TYPE.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tobrin/proto/proto.h"

namespace gp = google::protobuf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const gp::Message* prototype = [] {
    const char* name = std::getenv("TOBRIN_FUZZ_TYPE");
    const gp::Descriptor* d = name ? tobrin::proto::pool().FindMessageTypeByName(name) : nullptr;
    if (!d) {
      std::fprintf(stderr, "set TOBRIN_FUZZ_TYPE to a registered message type\n");
      std::abort();
    }
    return gp::MessageFactory::generated_factory()->GetPrototype(d);
  }();
  std::unique_ptr<gp::Message> a(prototype->New()), b(prototype->New());
  try {
    tobrin::proto::decode({reinterpret_cast<const char*>(data), size}, *a);
  } catch (const tobrin::proto::DecodeError&) {
    if (a->ByteSizeLong() != 0) std::abort();  // a failed decode hands nothing on
    return 0;
  }
  std::string first = tobrin::proto::encode(*a);
  tobrin::proto::decode(first, *b);
  if (tobrin::proto::encode(*b) != first) std::abort();
  (void)tobrin::proto::to_text(*a);
  return 0;
}
