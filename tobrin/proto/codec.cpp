// decode() and encode() with the schema conventions on top of the runtime.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>
#include <pthread.h>

#include <exception>
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>

#include "proto_internal.h"

namespace tobrin::proto {
namespace {

namespace gp = google::protobuf;
using WFL = gp::internal::WireFormatLite;

// Stack one nesting level may take while parsing, encoding or checking: the
// runtime's parser takes about 120 bytes a level, so this leaves a margin;
// sanitizers make frames several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t STACK_PER_LEVEL = 4096;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t STACK_PER_LEVEL = 4096;
#else
constexpr size_t STACK_PER_LEVEL = 320;
#endif
#else
constexpr size_t STACK_PER_LEVEL = 320;
#endif
constexpr size_t STACK_RESERVE = 256 * 1024;

size_t stack_left() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* lo = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &lo, &size);
  pthread_attr_destroy(&attr);
  char here;
  auto left = reinterpret_cast<uintptr_t>(&here) - reinterpret_cast<uintptr_t>(lo);
  return left > size ? 0 : left;
}

struct Trampoline {
  void (*fn)(void*);
  void* arg;
};

void* trampoline(void* p) {
  auto* t = static_cast<Trampoline*>(p);
  t->fn(t->arg);
  return nullptr;
}

// --- diagnosis of a failed parse -------------------------------------------
// Walks the bytes with the schema to name what is wrong and where; only runs
// after the runtime refused the input, so its cost does not matter.
struct Diag {
  std::string code, text;
};

bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return false;
    uint8_t b = *p++;
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

Diag diagnose(std::string_view bytes, const gp::Descriptor* root) {
  struct Frame {
    const uint8_t* end;
    const gp::Descriptor* type;  // nullptr inside an unknown group
    int group;                   // field number of an open group, else 0
  };
  const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* p = base;
  std::vector<Frame> stack{{base + bytes.size(), root, 0}};
  auto at = [&](const uint8_t* q) { return " at byte " + std::to_string(q - base); };
  while (!stack.empty()) {
    Frame& fr = stack.back();
    if (p == fr.end) {
      if (fr.group) return {"proto_truncated", "truncated input: group " + std::to_string(fr.group) + " not closed"};
      stack.pop_back();
      continue;
    }
    const uint8_t* start = p;
    uint64_t tag;
    if (!read_varint(p, fr.end, tag)) return {"proto_truncated", "truncated tag" + at(start)};
    int wire = int(tag & 7);
    uint64_t num = tag >> 3;
    if (num == 0 || num > 0x1fffffff) return {"proto_malformed", "invalid field number" + at(start)};
    const gp::FieldDescriptor* f = fr.type ? fr.type->FindFieldByNumber(int(num)) : nullptr;
    uint64_t v;
    switch (wire) {
      case 0:
        if (!read_varint(p, fr.end, v)) return {"proto_truncated", "truncated varint" + at(start)};
        break;
      case 1:
      case 5: {
        size_t n = wire == 1 ? 8 : 4;
        if (size_t(fr.end - p) < n) return {"proto_truncated", "truncated fixed-width value" + at(start)};
        p += n;
        break;
      }
      case 2: {
        if (!read_varint(p, fr.end, v)) return {"proto_truncated", "truncated length" + at(start)};
        if (v > uint64_t(base + bytes.size() - p))
          return {"proto_truncated", "input ends inside field " + std::to_string(num) + at(start)};
        if (v > uint64_t(fr.end - p))
          return {"proto_length_past_end", "length of field " + std::to_string(num) + " past the end of its message" + at(start)};
        const uint8_t* sub_end = p + v;
        if (f && f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
          if (int(stack.size()) > MAX_NESTING)
            return {"proto_too_deep", "nesting deeper than " + std::to_string(MAX_NESTING) + " levels" + at(start)};
          stack.push_back({sub_end, f->message_type(), 0});
        } else {
          if (f && f->is_repeated() && f->is_packable()) {
            const uint8_t* q = p;
            bool fixed = WFL::FieldTypeToCppType(WFL::FieldType(f->type())) == WFL::CPPTYPE_DOUBLE ||
                         f->type() == gp::FieldDescriptor::TYPE_FIXED32 || f->type() == gp::FieldDescriptor::TYPE_FIXED64 ||
                         f->type() == gp::FieldDescriptor::TYPE_SFIXED32 || f->type() == gp::FieldDescriptor::TYPE_SFIXED64 ||
                         f->type() == gp::FieldDescriptor::TYPE_FLOAT;
            while (q < sub_end) {
              if (fixed) {
                size_t n = (f->type() == gp::FieldDescriptor::TYPE_DOUBLE || f->type() == gp::FieldDescriptor::TYPE_FIXED64 ||
                            f->type() == gp::FieldDescriptor::TYPE_SFIXED64) ? 8 : 4;
                if (size_t(sub_end - q) < n) return {"proto_malformed", "malformed packed field" + at(start)};
                q += n;
              } else if (!read_varint(q, sub_end, v)) {
                return {"proto_malformed", "malformed packed field" + at(start)};
              }
            }
          }
          p = sub_end;
        }
        break;
      }
      case 3:
        if (int(stack.size()) > MAX_NESTING)
          return {"proto_too_deep", "nesting deeper than " + std::to_string(MAX_NESTING) + " levels" + at(start)};
        stack.push_back({fr.end, nullptr, int(num)});
        break;
      case 4:
        if (fr.group != int(num)) return {"proto_bad_wire_type", "unexpected end of group" + at(start)};
        {
          const uint8_t* after = p;
          stack.pop_back();
          p = after;
        }
        break;
      default:
        return {"proto_bad_wire_type", "invalid wire type " + std::to_string(wire) + at(start)};
    }
  }
  if (p != base + bytes.size()) return {"proto_malformed", "trailing bytes" + at(p)};
  return {"proto_malformed", "malformed input"};
}

// Full name of the first required field that is unset anywhere in the tree.
bool find_missing(const gp::Message& m, std::string& name) {
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (f->is_required() && !r->HasField(m, f)) {
      name = f->full_name();
      return true;
    }
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0, n = r->FieldSize(m, f); k < n; ++k)
        if (find_missing(r->GetRepeatedMessage(m, f, k), name)) return true;
    } else if (r->HasField(m, f) && find_missing(r->GetMessage(m, f), name)) {
      return true;
    }
  }
  return false;
}

struct DecodeJob {
  std::string_view bytes;
  gp::Message* msg;
  std::optional<DecodeError> error;
};

void decode_job(void* p) {
  auto* job = static_cast<DecodeJob*>(p);
  gp::Message& msg = *job->msg;
  const std::string& type = msg.GetDescriptor()->full_name();
  msg.Clear();
  if (job->bytes.size() > size_t(INT32_MAX)) {
    job->error.emplace("proto_malformed", "decode " + type + ": input too large");
    return;
  }
  gp::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(job->bytes.data()), int(job->bytes.size()));
  in.SetRecursionLimit(MAX_NESTING);
  bool ok = msg.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage() &&
            in.CurrentPosition() == int(job->bytes.size());
  if (!ok) {
    Diag d = diagnose(job->bytes, msg.GetDescriptor());
    job->error.emplace(d.code, "decode " + type + ": " + d.text);
    return;
  }
  std::string missing;
  if (!msg.IsInitialized() && find_missing(msg, missing))
    job->error.emplace("proto_missing_required", "decode " + type + ": missing required field " + missing);
}

// --- encoding ---------------------------------------------------------------
// The generated serializer writes ascending field numbers. In the content
// packages a few types put their oneof member after the other fields, so the
// bytes are walked with the schema and the records of those messages are
// permuted in place (lengths do not change when records only move).

bool skip_value(const uint8_t*& p, const uint8_t* end, int wire, uint64_t num, int depth);

bool skip_group(const uint8_t*& p, const uint8_t* end, uint64_t num, int depth) {
  if (depth > MAX_NESTING) return false;
  uint64_t tag;
  while (read_varint(p, end, tag)) {
    if ((tag & 7) == 4) return (tag >> 3) == num;
    if (!skip_value(p, end, int(tag & 7), tag >> 3, depth + 1)) return false;
  }
  return false;
}

bool skip_value(const uint8_t*& p, const uint8_t* end, int wire, uint64_t num, int depth) {
  uint64_t v;
  switch (wire) {
    case 0: return read_varint(p, end, v);
    case 1: if (end - p < 8) return false; p += 8; return true;
    case 5: if (end - p < 4) return false; p += 4; return true;
    case 2:
      if (!read_varint(p, end, v) || v > uint64_t(end - p)) return false;
      p += v;
      return true;
    case 3: return skip_group(p, end, num, depth);
    default: return false;
  }
}

void fix_order(uint8_t* p, uint8_t* end, const Layout& layout, const Tables& t) {
  uint8_t* const span = p;
  struct Rec {
    uint8_t* start;
    uint8_t* end;
    int key;
  };
  std::vector<Rec> recs;
  bool sorted = true;
  static const FieldSlot UNKNOWN;
  while (p < end) {
    uint8_t* start = p;
    const uint8_t* q = p;
    uint64_t tag;
    if (!read_varint(q, end, tag)) return;  // cannot happen on our own output
    const int wire = int(tag & 7);
    const uint64_t num = tag >> 3;
    const FieldSlot& slot = num < layout.by_number.size() ? layout.by_number[num] : UNKNOWN;
    if (wire == 2 && slot.descend) {
      uint64_t len;
      if (!read_varint(q, end, len) || len > uint64_t(end - q)) return;
      uint8_t* body = start + (q - start);
      fix_order(body, body + len, t.layouts.at(slot.descend), t);
      q += len;
    } else if (!skip_value(q, end, wire, num, 0)) {
      return;
    }
    p = start + (q - start);
    if (layout.reorder) {
      if (!recs.empty() && slot.key < recs.back().key) sorted = false;
      recs.push_back({start, p, slot.key});
    }
  }
  if (sorted) return;
  std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
  std::string tmp;
  tmp.reserve(size_t(end - span));
  for (const Rec& r : recs) tmp.append(reinterpret_cast<const char*>(r.start), size_t(r.end - r.start));
  std::memcpy(span, tmp.data(), tmp.size());
}

struct EncodeJob {
  const gp::Message* msg;
  std::string* out;
  std::optional<EncodeError> error;
};

void encode_job(void* p) {
  auto* job = static_cast<EncodeJob*>(p);
  const gp::Message& msg = *job->msg;
  const Tables& t = tables();
  std::string missing;
  if (!msg.IsInitialized() && find_missing(msg, missing)) {
    job->error.emplace("proto_missing_required",
                       "encode " + msg.GetDescriptor()->full_name() + ": missing required field " + missing);
    return;
  }
  size_t size = msg.ByteSizeLong();
  job->out->resize(size);
  auto* data = reinterpret_cast<uint8_t*>(job->out->data());
  msg.SerializeWithCachedSizesToArray(data);
  auto it = t.layouts.find(msg.GetDescriptor());
  if (it != t.layouts.end()) fix_order(data, data + size, it->second, t);
}

}  // namespace

void run_with_stack(int depth, void (*fn)(void*), void* arg) {
  size_t need = size_t(depth) * STACK_PER_LEVEL + STACK_RESERVE;
  if (stack_left() > need) {
    fn(arg);
    return;
  }
  Trampoline tr{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, need + STACK_RESERVE);
  pthread_t th;
  int rc = pthread_create(&th, &attr, trampoline, &tr);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("tobrin::proto: no thread for a deep message");
  pthread_join(th, nullptr);
}

std::optional<DecodeError> decode_partial(std::string_view bytes, gp::Message& msg) {
  register_all();
  DecodeJob job{bytes, &msg, std::nullopt};
  // Each nested level takes at least two bytes (tag and length).
  int depth = int(std::min<size_t>(bytes.size() / 2, size_t(MAX_NESTING) + 1));
  run_with_stack(depth, decode_job, &job);
  return std::move(job.error);
}

void decode(std::string_view bytes, gp::Message& msg) {
  if (auto err = decode_partial(bytes, msg)) {
    msg.Clear();
    throw *err;
  }
}

void encode(const gp::Message& msg, std::string& out) {
  register_all();
  EncodeJob job{&msg, &out, std::nullopt};
  run_with_stack(MAX_NESTING + 1, encode_job, &job);
  if (job.error) {
    out.clear();
    throw *job.error;
  }
}

std::string encode(const gp::Message& msg) {
  std::string out;
  encode(msg, out);
  return out;
}

}  // namespace tobrin::proto
