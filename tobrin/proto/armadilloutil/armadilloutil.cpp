#include "tobrin/proto/armadilloutil/armadilloutil.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <array>
#include <string>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "tobrin/proto/proto.h"
#include "waCommon/WACommon.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace tobrin::armadilloutil {

namespace {

constexpr std::array<const char*, 3> kUnsupportedNames{"Unsupported_PaymentApplication",
                                                       "Unsupported_BusinessApplication", "Unsupported_Voip"};

// The undecoded-slot records live in a pool of their own: they are no schema
// of the service and stay out of the process-wide registry.
struct UnsupportedTypes {
  google::protobuf::DescriptorPool pool;
  google::protobuf::DynamicMessageFactory factory{&pool};
  std::array<const google::protobuf::Message*, 3> prototypes{};

  UnsupportedTypes() {
    google::protobuf::FileDescriptorProto file;
    file.set_name("tobrin/armadilloutil/unsupported.proto");
    file.set_package("armadilloutil");
    file.set_syntax("proto2");
    for (const char* name : kUnsupportedNames) {
      auto* m = file.add_message_type();
      m->set_name(name);
      auto* payload = m->add_field();
      payload->set_name("payload");
      payload->set_number(1);
      payload->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
      payload->set_type(google::protobuf::FieldDescriptorProto::TYPE_BYTES);
      auto* version = m->add_field();
      version->set_name("version");
      version->set_number(2);
      version->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
      version->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT32);
    }
    const google::protobuf::FileDescriptor* fd = pool.BuildFile(file);
    for (std::size_t k = 0; k < kUnsupportedNames.size(); ++k)
      prototypes[k] = factory.GetPrototype(fd->message_type(static_cast<int>(k)));
  }
};

UnsupportedTypes& unsupported_types() {
  // Never destroyed: records made from it may outlive static destruction.
  static auto* types = new UnsupportedTypes();
  return *types;
}

}  // namespace

const Error& ErrUnsupportedVersion() {
  static const Error err = Error::New("unsupported subprotocol version");
  return err;
}

Error Unmarshal(google::protobuf::Message& target, const WACommon::SubProtocol* wrapper, int32_t expected) {
  const int32_t version = wrapper ? wrapper->version() : 0;
  if (version != expected) {
    target.Clear();
    return Errorfv("%w %d in %s (expected %d)", ErrUnsupportedVersion(), version, target.GetDescriptor()->full_name(),
                   expected);
  }
  try {
    proto::decode(wrapper ? std::string_view(wrapper->payload()) : std::string_view(), target);
  } catch (const proto::DecodeError& e) {
    return Error::New(e.what());
  }
  return {};
}

Result<std::shared_ptr<WAMsgApplication::MessageApplication>> DecodeFB(
    const WAMsgTransport::MessageTransport_Payload* payload) {
  auto out = std::make_shared<WAMsgApplication::MessageApplication>();
  const WACommon::SubProtocol* wrapper =
      payload && payload->has_applicationpayload() ? &payload->applicationpayload() : nullptr;
  if (Error err = Unmarshal(*out, wrapper, 2)) return {out, err};
  return out;
}

Result<std::shared_ptr<InstamadilloTransportPayload::TransportPayload>> DecodeIG(
    const WAMsgTransport::MessageTransport_Payload* payload) {
  auto out = std::make_shared<InstamadilloTransportPayload::TransportPayload>();
  const WACommon::SubProtocol* wrapper =
      payload && payload->has_applicationpayload() ? &payload->applicationpayload() : nullptr;
  if (Error err = Unmarshal(*out, wrapper, 3)) return {out, err};
  return out;
}

std::shared_ptr<google::protobuf::Message> NewUnsupported(UnsupportedKind kind, const WACommon::SubProtocol& slot) {
  std::shared_ptr<google::protobuf::Message> out(unsupported_types().prototypes[static_cast<int>(kind)]->New());
  // The same field numbers and types: the wrapper's bytes are the record's.
  out->ParseFromString(slot.SerializeAsString());
  return out;
}

std::optional<UnsupportedKind> UnsupportedKindOf(const google::protobuf::Message& msg) {
  const auto& types = unsupported_types();
  for (std::size_t k = 0; k < types.prototypes.size(); ++k)
    if (msg.GetDescriptor() == types.prototypes[k]->GetDescriptor()) return static_cast<UnsupportedKind>(k);
  return std::nullopt;
}

std::optional<WACommon::SubProtocol> UnsupportedSubProtocol(const google::protobuf::Message& msg) {
  if (!UnsupportedKindOf(msg)) return std::nullopt;
  WACommon::SubProtocol out;
  out.ParseFromString(msg.SerializeAsString());
  return out;
}

}  // namespace tobrin::armadilloutil
