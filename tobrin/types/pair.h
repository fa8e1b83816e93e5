// The passkey pairing request, read from the service's JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tobrin/util/errors/errors.h"

namespace tobrin::types {

struct AllowedCredential {
  std::vector<uint8_t> ID;  // "id": unpadded base64url
  std::string Type;         // "type"
  std::vector<std::string> Transports;  // "transports"
};

struct WebAuthnPublicKey {
  std::vector<uint8_t> Challenge;  // "challenge": unpadded base64url
  int64_t Timeout = 0;             // "timeout"
  std::string RelyingPartID;       // "rpId"
  std::vector<AllowedCredential> AllowCredentials;  // "allowCredentials"
  std::string UserVerification;    // "userVerification"
  std::string Extensions;          // "extensions": the free JSON object, compact; empty when absent
};

Error UnmarshalJSON(std::string_view json, WebAuthnPublicKey& out);

}  // namespace tobrin::types
