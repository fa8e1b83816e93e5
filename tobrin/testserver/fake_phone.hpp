// The owner's phone and the service's pairing side, beside the Noise
// responder: after the handshake it hands out pairing references, and given
// the text of one QR code (and nothing else of the device) it signs a device
// identity with its own account key, sends the pairing success and checks
// the device's confirmation. It also makes the server's pairing notices and
// answers the passkey options query.
//
// Frames are plaintext nodes for Server::send_frame and Responder::answer.
// Thread-safe: answer() runs on the server's I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tobrin/binary/node.h"
#include "tobrin/util/keys/keys.h"

namespace tobrin::testserver {

class FakePhone {
 public:
  using Bytes = std::vector<std::uint8_t>;
  enum class Tamper { none, hmac, signature };

  struct Confirmation {
    std::uint32_t key_index = 0;
    bool account_key_present = false;
    bool device_signature_valid = false;
  };

  explicit FakePhone(std::vector<std::string> refs);

  // The account: phone-number user, LID user and the new device's number.
  std::string pn_user = "15550001";
  std::string lid_user = "99990001";
  std::uint16_t device = 7;
  std::uint32_t key_index = 3;
  keys::KeyPair account_key = keys::NewKeyPair();

  // The service's pair-device query with every reference (server JIDs are read when called).
  Bytes pair_device_frame() const;
  const std::string& pair_device_id() const { return pair_device_id_; }
  // The pair-success for a scanned code; nullopt (and why, in `error`) when the text is no code.
  std::optional<Bytes> scan(const std::string& code, Tamper tamper, std::string* error = nullptr);
  const std::string& pair_success_id() const { return pair_success_id_; }
  // The server's request for fresh QR material, from `from` (empty: the server).
  Bytes companion_reg_refresh_frame(const std::string& from = {}) const;
  // A passkey notice; padded: its challenge in padded Base64, which the device cannot read.
  Bytes passkey_frame(bool padded) const;
  // The options the md query is answered with.
  std::string passkey_options_json() const;

  // For Responder::answer: keeps every node, answers the passkey options
  // query, and checks a pairing confirmation against the scanned code.
  std::function<std::vector<Bytes>(const Bytes&)> answer();

  std::optional<Confirmation> confirmation() const;
  // Every iq the device sent, in order.
  std::vector<binary::Node> iqs() const;

 private:
  std::vector<std::string> refs_;
  std::string pair_device_id_ = "pair-device-1";
  std::string pair_success_id_ = "pair-success-1";
  mutable std::mutex mu_;
  Bytes identity_pub_;  // from the scanned code
  std::optional<Confirmation> confirmation_;
  std::vector<binary::Node> iqs_;
  std::vector<Bytes> answer_frame(const Bytes& frame);
};

}  // namespace tobrin::testserver
