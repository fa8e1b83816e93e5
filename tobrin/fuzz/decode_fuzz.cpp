// libFuzzer target over decode(), decode_partial(), to_text() and the enum
// JSON reader: any input either fails with its typed error or decodes to a
// message whose encoding decodes and encodes to the same bytes. Every input
// runs on the main thread and again on a thread with a 1 MiB stack, where
// deep input must not crash either. The message type is the full name in
// TOBRIN_FUZZ_TYPE.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "tobrin/proto/proto.h"

namespace gp = google::protobuf;

namespace {

const gp::Message& prototype() {
  static const gp::Message* p = [] {
    const char* name = std::getenv("TOBRIN_FUZZ_TYPE");
    const gp::Descriptor* d = name ? tobrin::proto::pool().FindMessageTypeByName(name) : nullptr;
    if (!d) {
      std::fprintf(stderr, "set TOBRIN_FUZZ_TYPE to a registered message type\n");
      std::abort();
    }
    return gp::MessageFactory::generated_factory()->GetPrototype(d);
  }();
  return *p;
}

void check_enum_json(std::string_view text) {
  try {
    (void)tobrin::proto::enum_from_json("WACommon.Command.CommandType", text);
  } catch (const tobrin::proto::EnumJsonError&) {
  }
}

void one_input(std::string_view bytes) {
  std::unique_ptr<gp::Message> a(prototype().New()), b(prototype().New());
  // The partial form keeps what was read; it must still print and clear.
  (void)tobrin::proto::decode_partial(bytes, *a);
  (void)tobrin::proto::to_text(*a);
  tobrin::proto::clear(*a);
  if (a->ByteSizeLong() != 0) std::abort();
  try {
    tobrin::proto::decode(bytes, *a);
  } catch (const tobrin::proto::DecodeError&) {
    if (a->ByteSizeLong() != 0) std::abort();  // a failed decode hands nothing on
    check_enum_json(bytes);
    return;
  }
  std::string first = tobrin::proto::encode(*a);
  tobrin::proto::decode(first, *b);
  if (tobrin::proto::encode(*b) != first) std::abort();
  (void)tobrin::proto::to_text(*a);
  tobrin::proto::clear(*a);
  tobrin::proto::clear(*b);
  check_enum_json(bytes);
}

// One long-lived thread with a 1 MiB stack takes each input after the main
// thread (a thread per input would cost more than the input).
class SmallStackWorker {
 public:
  SmallStackWorker() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(1) << 20);
    if (pthread_create(&th_, &attr, &SmallStackWorker::loop, this) != 0) std::abort();
    pthread_attr_destroy(&attr);
  }
  void run(std::string_view bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    input_ = bytes;
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pending_; });
  }

 private:
  static void* loop(void* p) {
    auto* w = static_cast<SmallStackWorker*>(p);
    std::unique_lock<std::mutex> lock(w->mu_);
    for (;;) {
      w->cv_.wait(lock, [&] { return w->pending_; });
      one_input(w->input_);
      w->pending_ = false;
      w->cv_.notify_all();
    }
    return nullptr;
  }
  pthread_t th_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view input_;
  bool pending_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SmallStackWorker* worker = new SmallStackWorker;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  one_input(bytes);
  worker->run(bytes);
  return 0;
}
