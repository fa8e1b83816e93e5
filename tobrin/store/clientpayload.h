// The client payload of the handshake and the process-wide values it is
// built from: the announced version, the base payload and the device
// properties of a registration.
//
// `BaseClientPayload()` and `DeviceProps()` are mutable process-wide values:
// an application may change them before it connects (every payload built
// afterwards reflects the change), never while a connection is being made.
// The builders deep-copy the base, so a returned payload may be edited freely.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace WAWebProtobufsWa6 {
class ClientPayload;
class ClientPayload_UserAgent_AppVersion;
}  // namespace WAWebProtobufsWa6
namespace WACompanionReg {
class DeviceProps;
}

namespace tobrin::store {

class Device;

struct WAVersionContainer {
  uint32_t Primary = 0;
  uint32_t Secondary = 0;
  uint32_t Tertiary = 0;

  // "2.3000.1049558099"
  std::string String() const;
  // MD5 of String().
  std::array<uint8_t, 16> Hash() const;
  std::unique_ptr<WAWebProtobufsWa6::ClientPayload_UserAgent_AppVersion> ProtoAppVersion() const;
};

// The version this client announces; kept current with what the service accepts.
inline constexpr WAVersionContainer waVersion{2, 3000, 1049558099};
// Hash() of waVersion, computed once.
const std::array<uint8_t, 16>& waVersionHash();

WAWebProtobufsWa6::ClientPayload& BaseClientPayload();
WACompanionReg::DeviceProps& DeviceProps();

std::unique_ptr<WAWebProtobufsWa6::ClientPayload> getLoginPayload(const Device& device);
std::unique_ptr<WAWebProtobufsWa6::ClientPayload> getRegistrationPayload(const Device& device);

}  // namespace tobrin::store
