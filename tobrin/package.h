// Package values of the client set up once at start-up and read-only after:
// the Signal serializer of the encryption code and the base32 encoding of
// phone-linking codes. The tables from message class to media type and from
// media type to upload path are filled by the media code; until then they
// are empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tobrin/store/signal.h"

namespace tobrin {

// The serializer every Signal record of the client goes through.
const store::SignalSerializer& SignalSerializer();

// Base32 with the alphabet "123456789ABCDEFGHJKLMNPQRSTVWXYZ" and "=" padding.
std::string EncodeLinkingBase32(const std::vector<uint8_t>& data);

// Message class name to media type, media type to upload path type.
const std::map<std::string, std::string>& MediaTypeByMessageClass();
const std::map<std::string, std::string>& UploadPathByMediaType();

}  // namespace tobrin
