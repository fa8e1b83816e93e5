// Small builders the cloudkit tests share: envelopes and the phone's writes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Shared/ck.hpp"
#include "Shared/envelope.hpp"
#include "Shared/mailbox.hpp"

namespace kavio::cloudkit::testing {

inline WireEnvelope env(const std::string& id, std::int64_t rev = 1, const std::string& dir = "down",
                        const std::string& pair = "p1", std::size_t cipher = 8) {
  return WireEnvelope{1, pair, id, rev, dir, std::string(cipher, 'A')};
}

// The phone's write: the envelope's record saved over whatever is there.
inline void phone_put(ck::Backend& b, const std::string& container, const WireEnvelope& e) {
  ck::Record r;
  r.type = RECORD_TYPE;
  r.id = {"Kavio-" + e.pair_id, e.direction + "-" + e.id};
  r.fields["revision"] = e.revision;
  r.fields["envelope"] = ck::Bytes{encode(e)};
  auto db = b.privateDatabase(container);
  db->saveZone(r.id.zone, {});
  auto res = db->modifyRecords({r}, {}, ck::SavePolicy::allKeys, false, {});
  if (!std::holds_alternative<ck::Record>(res.saved.at(0).second)) throw std::get<ck::Error>(res.saved.at(0).second);
}

// Polls `done` until it holds or `within` has passed; whether it held.
inline bool wait_for(std::chrono::steady_clock::duration within, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kavio::cloudkit::testing
