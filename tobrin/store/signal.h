// The device as the Signal library's store: the C store hooks of
// libsignal-protocol-c call the device's Signal operations (store.h), and the
// session cache batches the sessions of one message fan-out.
//
// The hooks only get a user-data pointer, so every encrypt or decrypt call
// makes one `SignalStore`, which binds the device and the caller's context:
// the session cache and an open transaction carried by that context reach the
// stores. The library's own lock is the shared Signal context's recursive
// mutex (util/keys/signal_context.h).
//
// Lock order: client locks, then a database transaction, then the Signal
// lock, then the session cache's lock. A library call that may write runs
// inside a transaction or session cache opened before the Signal lock is
// taken, so no hook waits for the database while holding it; the hooks never
// take a client lock or call into the client.
//
// Records cross the stores in the form `SignalProtobufSerializer()` gives:
// wire messages are the library's protocol-buffer forms; session and
// sender-key records are stored as compact JSON (records/records.h),
// converted from and to the library's serialisation on their way in and out
// of the stores.
#pragma once

#include <memory>

#include "tobrin/store/store.h"

struct signal_protocol_store_context;

namespace tobrin::store {

// Stored bytes to the library's serialised record and back.
struct SignalRecordSerializer {
  Result<Bytes> (*Parse)(const Bytes& stored) = nullptr;
  Result<Bytes> (*Write)(const Bytes& record) = nullptr;
};

struct SignalSerializer {
  SignalRecordSerializer Session;
  SignalRecordSerializer SenderKey;
};

// The one serializer of the package, set up at start-up.
const SignalSerializer& SignalProtobufSerializer();

// One bound store context for the library; not copyable, used on one thread
// for one library call sequence.
class SignalStore {
 public:
  SignalStore(std::shared_ptr<Device> device, const rt::Context& ctx);
  ~SignalStore();
  SignalStore(const SignalStore&) = delete;
  SignalStore& operator=(const SignalStore&) = delete;

  signal_protocol_store_context* get() const { return store_; }
  // The error of a failed library call: the wrapped store error a hook met,
  // else "signal library error <code>".
  Error Err(int code) const;

  struct Binding;

 private:
  std::unique_ptr<Binding> binding_;
  signal_protocol_store_context* store_ = nullptr;
};

}  // namespace tobrin::store
