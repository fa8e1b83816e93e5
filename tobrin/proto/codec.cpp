// decode() and encode() with the schema conventions on top of the runtime.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "proto_internal.h"

namespace tobrin::proto {
namespace {

namespace gp = google::protobuf;
using WFL = gp::internal::WireFormatLite;

// Stack one nesting level may take in the runtime's recursive code, with a
// margin over what it takes here: an unknown group costs the parser about
// 290 bytes a level, a nested message about 105, printing about 480.
// Unoptimised builds and sanitizers make frames several times larger.
#if defined(__SANITIZE_ADDRESS__)
#define TOBRIN_STACK_SCALE 3
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOBRIN_STACK_SCALE 3
#endif
#endif
#ifndef TOBRIN_STACK_SCALE
#ifdef __OPTIMIZE__
#define TOBRIN_STACK_SCALE 1
#else
#define TOBRIN_STACK_SCALE 3
#endif
#endif
constexpr size_t CODEC_PER_LEVEL = 512 * TOBRIN_STACK_SCALE;
constexpr size_t PRINT_PER_LEVEL = 768 * TOBRIN_STACK_SCALE;
// Sizing takes about 25 bytes a level, clearing or freeing 50, and 145 for
// unknown groups; unoptimised generated code clears with far larger frames.
#ifdef __OPTIMIZE__
constexpr size_t LIGHT_PER_LEVEL = 192 * TOBRIN_STACK_SCALE;
#else
constexpr size_t LIGHT_PER_LEVEL = 1024 * TOBRIN_STACK_SCALE;
#endif
// What the work takes besides its nesting (and what the caller may still need).
constexpr size_t STACK_RESERVE = 64 * 1024 * TOBRIN_STACK_SCALE;

size_t per_level(StackUse use) {
  switch (use) {
    case StackUse::print: return PRINT_PER_LEVEL;
    case StackUse::light: return LIGHT_PER_LEVEL;
    default: return CODEC_PER_LEVEL;
  }
}

// The calling thread's lowest stack address, looked up once per thread (on
// the main thread glibc reads /proc/self/maps for it).
struct StackBounds {
  bool known = false;
  uintptr_t lo = 0;
};
thread_local StackBounds tl_bounds;

uintptr_t stack_lo() {
  StackBounds& b = tl_bounds;
  if (!b.known) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* lo = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &lo, &size) == 0) b.lo = reinterpret_cast<uintptr_t>(lo);
      pthread_attr_destroy(&attr);
    }
    // Unknown bounds count as no stack left: the work then goes to a helper.
    if (b.lo == 0) b.lo = UINTPTR_MAX;
    b.known = true;
  }
  return b.lo;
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

// --- freeing deep trees -----------------------------------------------------
// The runtime clears and frees a tree recursively (about 50 bytes a level, 150
// for unknown groups); a tree of any depth is taken apart here level by level
// from a work list, so the caller's stack never matters.

void detach_groups(gp::UnknownFieldSet* u, std::vector<gp::UnknownFieldSet*>& sets) {
  for (int i = 0; i < u->field_count(); ++i) {
    gp::UnknownField* f = u->mutable_field(i);
    if (f->type() != gp::UnknownField::TYPE_GROUP || f->group().empty()) continue;
    auto* taken = new gp::UnknownFieldSet;
    taken->Swap(f->mutable_group());
    sets.push_back(taken);
  }
}

void free_sets(std::vector<gp::UnknownFieldSet*>& sets) {
  while (!sets.empty()) {
    gp::UnknownFieldSet* s = sets.back();
    sets.pop_back();
    detach_groups(s, sets);
    delete s;  // shallow now
  }
}

void teardown(gp::Message& root) {
  std::vector<gp::Message*> todo{&root};
  std::vector<gp::UnknownFieldSet*> sets;
  while (!todo.empty()) {
    gp::Message* m = todo.back();
    todo.pop_back();
    const gp::Reflection* r = m->GetReflection();
    // Arena-owned parts are freed with their arena; they are only cut loose.
    const bool arena = m->GetArena() != nullptr;
    for (const gp::FieldDescriptor* f : message_fields(m->GetDescriptor())) {
      if (f->is_repeated()) {
        for (int n = r->FieldSize(*m, f); n > 0; --n) {
          gp::Message* c = arena ? r->UnsafeArenaReleaseLast(m, f) : r->ReleaseLast(m, f);
          if (!arena) todo.push_back(c);
        }
      } else if (r->HasField(*m, f)) {
        gp::Message* c = arena ? r->UnsafeArenaReleaseMessage(m, f) : r->ReleaseMessage(m, f);
        if (!arena) todo.push_back(c);
      }
    }
    if (!r->GetUnknownFields(*m).empty()) detach_groups(r->MutableUnknownFields(m), sets);
    free_sets(sets);
    m->Clear();  // shallow now
    if (m != &root) delete m;
  }
}

}  // namespace

int tree_depth(const gp::Message& msg) {
  struct Item {
    const gp::Message* m;
    const gp::UnknownFieldSet* u;
    int depth;
  };
  std::vector<Item> todo{{&msg, nullptr, 1}};
  int max = 0;
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    max = std::max(max, it.depth);
    const gp::UnknownFieldSet* u = it.u;
    if (it.m) {
      const gp::Reflection* r = it.m->GetReflection();
      for (const gp::FieldDescriptor* f : message_fields(it.m->GetDescriptor())) {
        if (f->is_repeated()) {
          for (int k = 0, n = r->FieldSize(*it.m, f); k < n; ++k)
            todo.push_back({&r->GetRepeatedMessage(*it.m, f, k), nullptr, it.depth + 1});
        } else if (r->HasField(*it.m, f)) {
          todo.push_back({&r->GetMessage(*it.m, f), nullptr, it.depth + 1});
        }
      }
      u = &r->GetUnknownFields(*it.m);
    }
    for (int i = 0; i < u->field_count(); ++i)
      if (u->field(i).type() == gp::UnknownField::TYPE_GROUP)
        todo.push_back({nullptr, &u->field(i).group(), it.depth + 1});
  }
  return max;
}

namespace {

// --- unknown fields byte for byte ----------------------------------------------
// The runtime keeps unknown fields parsed and writes them back canonically. A
// message whose unknown records arrived in another spelling (padded varints,
// padded tags) keeps them instead as one record of field number 0 holding the
// raw bytes; number 0 never comes off the wire, and encode() writes the bytes
// of such a record in its place.

std::atomic<bool> raw_records_made{false};

bool has_raw_records(const gp::UnknownFieldSet& u) {
  for (int i = 0; i < u.field_count(); ++i)
    if (u.field(i).number() == 0) return true;
  return false;
}

bool any_raw_record(const gp::Message& root) {
  if (!raw_records_made.load(std::memory_order_relaxed)) return false;
  std::vector<const gp::Message*> todo{&root};
  while (!todo.empty()) {
    const gp::Message* m = todo.back();
    todo.pop_back();
    const gp::Reflection* r = m->GetReflection();
    if (has_raw_records(r->GetUnknownFields(*m))) return true;
    for (const gp::FieldDescriptor* f : message_fields(m->GetDescriptor())) {
      if (f->is_repeated()) {
        for (int k = 0, n = r->FieldSize(*m, f); k < n; ++k) todo.push_back(&r->GetRepeatedMessage(*m, f, k));
      } else if (r->HasField(*m, f)) {
        todo.push_back(&r->GetMessage(*m, f));
      }
    }
  }
  return false;
}

// Whether a record of `wire` for field `f` is read as that field.
bool fits(const gp::FieldDescriptor* f, int wire) {
  if (!f) return false;
  if (wire == wire_type_of(f)) return true;
  return wire == 2 && f->is_repeated() && f->is_packable();
}

// Whether the input that the runtime accepted holds a record it kept as an
// unknown field: one pass over the bytes, no reflection.
bool input_has_unknowns(std::string_view bytes, const gp::Descriptor* root) {
  struct Frame {
    const uint8_t* end;
    const Reader* reader;
  };
  const Reader* top = reader_of(root);
  if (!top) return true;  // not a schema type: take the careful path
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // Most inputs nest a few levels; the first ones need no allocation.
  Frame inline_frames[32];
  std::vector<Frame> more;
  size_t depth = 0;
  auto push = [&](Frame f) {
    if (depth < std::size(inline_frames)) inline_frames[depth] = f;
    else more.push_back(f);
    ++depth;
  };
  auto back = [&]() -> const Frame& {
    return depth <= std::size(inline_frames) ? inline_frames[depth - 1] : more.back();
  };
  auto pop = [&] {
    if (depth > std::size(inline_frames)) more.pop_back();
    --depth;
  };
  push({p + bytes.size(), top});
  while (depth > 0) {
    const Frame fr = back();
    if (p >= fr.end) {
      pop();
      continue;
    }
    uint64_t tag = 0;
    if (!read_varint(p, fr.end, tag)) return true;  // cannot happen: the runtime read it
    const int wire = int(tag & 7);
    const Reader::Slot* sl = fr.reader->find(tag >> 3);
    if (!sl || !sl->fits(wire)) return true;
    if (wire == 2 && sl->message) {
      uint64_t len = 0;
      if (!read_varint(p, fr.end, len) || len > uint64_t(fr.end - p)) return true;
      if (!sl->child) return true;
      push({p + len, sl->child});
    } else if (!skip_value(p, fr.end, wire, tag >> 3, 0)) {
      return true;
    }
  }
  return false;
}

// Walks the input that the runtime accepted beside the tree it built and
// gathers, per message, the bytes of its unknown records in arrival order.
// Spans are taken first in, first out, so the several spans of one message
// (a singular field that occurs more than once merges) come in arrival order.
void keep_raw_unknowns(std::string_view bytes, gp::Message& root) {
  struct Span {
    const uint8_t* p;
    const uint8_t* end;
    gp::Message* msg;
  };
  struct Rec {
    const uint8_t* start;
    const uint8_t* body;  // a message field: its body, else nullptr
    const uint8_t* end;
    const gp::FieldDescriptor* field;  // nullptr: unknown
  };
  const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
  std::deque<Span> spans{{base, base + bytes.size(), &root}};
  std::vector<std::pair<gp::Message*, std::string>> raw;
  std::unordered_map<gp::Message*, size_t> raw_of;
  std::vector<Rec> recs;
  std::unordered_map<const gp::FieldDescriptor*, int> seen;
  while (!spans.empty()) {
    Span sp = spans.front();
    spans.pop_front();
    const gp::Descriptor* d = sp.msg->GetDescriptor();
    const gp::Reflection* r = sp.msg->GetReflection();
    recs.clear();
    for (const uint8_t* p = sp.p; p < sp.end;) {
      Rec rec{p, nullptr, nullptr, nullptr};
      uint64_t tag = 0;
      if (!read_varint(p, sp.end, tag)) return;  // the runtime read it; cannot happen
      const int wire = int(tag & 7);
      const gp::FieldDescriptor* f = d->FindFieldByNumber(int(std::min<uint64_t>(tag >> 3, INT_MAX)));
      if (fits(f, wire)) rec.field = f;
      if (wire == 2 && rec.field && rec.field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        uint64_t len = 0;
        if (!read_varint(p, sp.end, len) || len > uint64_t(sp.end - p)) return;
        rec.body = p;
        p += len;
      } else if (!skip_value(p, sp.end, wire, tag >> 3, 0)) {
        return;
      }
      rec.end = p;
      recs.push_back(rec);
    }
    // A oneof keeps the member read last: occurrences of it before another
    // member's were dropped by the runtime with their content.
    std::vector<size_t> oneof_cut(size_t(d->oneof_decl_count()), 0);
    for (size_t i = 0; i < recs.size(); ++i) {
      const gp::FieldDescriptor* f = recs[i].field;
      if (!f || !f->real_containing_oneof()) continue;
      const gp::OneofDescriptor* o = f->real_containing_oneof();
      if (r->GetOneofFieldDescriptor(*sp.msg, o) != f) oneof_cut[size_t(o->index())] = i + 1;
    }
    seen.clear();
    for (size_t i = 0; i < recs.size(); ++i) {
      const Rec& rec = recs[i];
      if (!rec.field) {
        auto [it, fresh] = raw_of.try_emplace(sp.msg, raw.size());
        if (fresh) raw.emplace_back(sp.msg, std::string());
        raw[it->second].second.append(reinterpret_cast<const char*>(rec.start), size_t(rec.end - rec.start));
        continue;
      }
      if (!rec.body) continue;
      const gp::FieldDescriptor* f = rec.field;
      gp::Message* child = nullptr;
      if (f->is_repeated()) {
        int k = seen[f]++;
        if (k < r->FieldSize(*sp.msg, f)) child = r->MutableRepeatedMessage(sp.msg, f, k);
      } else if (const gp::OneofDescriptor* o = f->real_containing_oneof()) {
        if (i >= oneof_cut[size_t(o->index())] && r->GetOneofFieldDescriptor(*sp.msg, o) == f)
          child = r->MutableMessage(sp.msg, f);
      } else if (r->HasField(*sp.msg, f)) {
        child = r->MutableMessage(sp.msg, f);
      }
      if (child) spans.push_back({rec.body, rec.end, child});
    }
  }
  std::string canonical;
  for (auto& [m, bytes_in] : raw) {
    gp::UnknownFieldSet* u = m->GetReflection()->MutableUnknownFields(m);
    canonical.clear();
    u->SerializeToString(&canonical);
    if (canonical == bytes_in) continue;
    std::vector<gp::UnknownFieldSet*> sets;
    detach_groups(u, sets);
    free_sets(sets);
    u->Clear();
    u->AddLengthDelimited(0, bytes_in);
    raw_records_made.store(true, std::memory_order_relaxed);
  }
}

struct DecodeJob {
  std::string_view bytes;
  gp::Message* msg;
  bool clear_on_error;
  std::optional<DecodeError> error;
};

void decode_job(void* p) {
  auto* job = static_cast<DecodeJob*>(p);
  gp::Message& msg = *job->msg;
  const gp::Descriptor* desc = msg.GetDescriptor();
  const std::string& type = desc->full_name();
  // The runtime's Clear() recurses through the old content; a tree deeper
  // than this stack holds is taken apart level by level instead.
  if (levels_that_fit(StackUse::light) > MAX_NESTING + 1)
    msg.Clear();
  else
    teardown(msg);
  if (job->bytes.size() > size_t(INT32_MAX)) {
    job->error.emplace("proto_malformed", "decode " + type + ": input too large");
    return;
  }
  // The runtime's parse of a flat buffer is cheaper than its stream parse
  // but nests only to the runtime's default depth. Whatever it refuses (a
  // deeper tree among it) is read again by the stream parse with this
  // layer's depth, so what is accepted and every error stay the same.
  bool ok = msg.ParsePartialFromArray(job->bytes.data(), int(job->bytes.size()));
  if (!ok) {
    msg.Clear();  // what it read nests no deeper than its limit
    gp::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(job->bytes.data()), int(job->bytes.size()));
    in.SetRecursionLimit(MAX_NESTING);
    ok = msg.MergePartialFromCodedStream(&in) && in.ConsumedEntireMessage() &&
         in.CurrentPosition() == int(job->bytes.size());
  }
  if (!ok) {
    Diag d = diagnose(job->bytes, desc);
    job->error.emplace(d.code, "decode " + type + ": " + d.text);
  } else {
    std::string missing;
    if (!msg.IsInitialized() && find_missing(msg, missing))
      job->error.emplace("proto_missing_required", "decode " + type + ": missing required field " + missing);
    else if (input_has_unknowns(job->bytes, desc))
      keep_raw_unknowns(job->bytes, msg);
  }
  if (job->error && job->clear_on_error) teardown(msg);
}

// --- encoding ---------------------------------------------------------------
// The generated serializer writes ascending field numbers, then the unknown
// fields. In the content packages a few types put their oneof member after
// the other fields, so the bytes are walked with the schema and the records
// of those messages are permuted in place (lengths do not change when records
// only move). A tree that holds raw unknown records is rewritten instead.

const FieldSlot& slot_of(const Layout& layout, uint64_t num, int wire) {
  static const FieldSlot UNKNOWN;
  if (num >= layout.by_number.size()) return UNKNOWN;
  const FieldSlot& s = layout.by_number[num];
  // A declared number with a wire type that does not fit was kept unknown.
  if (wire == s.wire || (wire == 2 && s.packed_too)) return s;
  return UNKNOWN;
}

void fix_order(uint8_t* p, uint8_t* end, const Layout& layout) {
  uint8_t* const span = p;
  struct Rec {
    uint8_t* start;
    uint8_t* end;
    int key;
  };
  std::vector<Rec> recs;
  bool sorted = true;
  while (p < end) {
    uint8_t* start = p;
    const uint8_t* q = p;
    uint64_t tag;
    if (!read_varint(q, end, tag)) return;  // cannot happen on our own output
    const int wire = int(tag & 7);
    const uint64_t num = tag >> 3;
    const FieldSlot& slot = slot_of(layout, num, wire);
    if (wire == 2 && slot.descend) {
      uint64_t len;
      if (!read_varint(q, end, len) || len > uint64_t(end - q)) return;
      uint8_t* body = start + (q - start);
      fix_order(body, body + len, *layout_of(slot.descend));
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

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// Rewrites the generated serializer's output of `type` into `out`: records of
// field number 0 become the raw bytes they hold, message fields are rewritten
// with their new lengths, and reordered types get their field order.
void rewrite(const uint8_t* p, const uint8_t* end, const gp::Descriptor* type, std::string& out) {
  const Layout* lay = layout_of(type);
  const bool reorder = lay && lay->reorder;
  std::vector<std::pair<int, std::string>> recs;
  std::string scratch;
  while (p < end) {
    const uint8_t* start = p;
    uint64_t tag;
    if (!read_varint(p, end, tag)) return;
    const uint8_t* tag_end = p;
    const int wire = int(tag & 7);
    const uint64_t num = tag >> 3;
    const gp::FieldDescriptor* f = num <= 0x1fffffff ? type->FindFieldByNumber(int(num)) : nullptr;
    if (!fits(f, wire)) f = nullptr;
    std::string& w = reorder ? recs.emplace_back(0, std::string()).second : out;
    if (reorder)
      recs.back().first = !f ? INT32_MAX : f->real_containing_oneof() ? f->real_containing_oneof()->index() + 1 : 0;
    if (wire == 2) {
      uint64_t len;
      if (!read_varint(p, end, len) || len > uint64_t(end - p)) return;
      const uint8_t* body = p;
      p += len;
      if (num == 0) {
        w.append(reinterpret_cast<const char*>(body), size_t(len));
      } else if (f && f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        std::string inner;
        rewrite(body, p, f->message_type(), inner);
        w.append(reinterpret_cast<const char*>(start), size_t(tag_end - start));
        put_varint(w, inner.size());
        w += inner;
      } else {
        w.append(reinterpret_cast<const char*>(start), size_t(p - start));
      }
    } else {
      if (!skip_value(p, end, wire, num, 0)) return;
      w.append(reinterpret_cast<const char*>(start), size_t(p - start));
    }
  }
  if (!reorder) return;
  std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& r : recs) out += r.second;
}

struct EncodeJob {
  const gp::Message* msg;
  std::string* out;
  bool sized;  // ByteSizeLong() was just called
  std::optional<EncodeError> error;
};

void encode_job(void* p) {
  auto* job = static_cast<EncodeJob*>(p);
  const gp::Message& msg = *job->msg;
  std::string missing;
  if (!msg.IsInitialized() && find_missing(msg, missing)) {
    job->error.emplace("proto_missing_required",
                       "encode " + msg.GetDescriptor()->full_name() + ": missing required field " + missing);
    return;
  }
  size_t size = job->sized ? size_t(msg.GetCachedSize()) : msg.ByteSizeLong();
  job->out->resize(size);
  auto* data = reinterpret_cast<uint8_t*>(job->out->data());
  msg.SerializeWithCachedSizesToArray(data);
  if (any_raw_record(msg)) {
    std::string done;
    done.reserve(size);
    rewrite(data, data + size, msg.GetDescriptor(), done);
    job->out->swap(done);
    return;
  }
  if (const Layout* layout = layout_of(msg.GetDescriptor())) fix_order(data, data + size, *layout);
}

}  // namespace

size_t stack_left() {
  char here;
  auto h = reinterpret_cast<uintptr_t>(&here);
  uintptr_t lo = stack_lo();
  return h > lo ? h - lo : 0;
}

int levels_that_fit(StackUse use) {
  size_t left = stack_left();
  if (left <= STACK_RESERVE) return 0;
  return int(std::min<size_t>((left - STACK_RESERVE) / per_level(use), INT_MAX));
}

void run_with_stack(int depth, StackUse use, void (*fn)(void*), void* arg) {
  if (depth <= levels_that_fit(use)) {
    fn(arg);
    return;
  }
  size_t need = size_t(depth) * per_level(use) + 2 * STACK_RESERVE;
  Trampoline tr{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, need);
  pthread_t th;
  int rc = pthread_create(&th, &attr, trampoline, &tr);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("tobrin::proto: no thread for a deep message");
  pthread_join(th, nullptr);
}

std::optional<DecodeError> decode_partial(std::string_view bytes, gp::Message& msg) {
  DecodeJob job{bytes, &msg, false, std::nullopt};
  // A level can take a single byte (a start-group tag).
  int depth = int(std::min<size_t>(bytes.size(), size_t(MAX_NESTING) + 1)) + 1;
  run_with_stack(depth, StackUse::codec, decode_job, &job);
  return std::move(job.error);
}

void decode(std::string_view bytes, gp::Message& msg) {
  DecodeJob job{bytes, &msg, true, std::nullopt};
  int depth = int(std::min<size_t>(bytes.size(), size_t(MAX_NESTING) + 1)) + 1;
  run_with_stack(depth, StackUse::codec, decode_job, &job);
  if (job.error) throw *job.error;
}

void encode(const gp::Message& msg, std::string& out) {
  EncodeJob job{&msg, &out, false, std::nullopt};
  // Where the stack cannot hold the deepest tree a decode gives, the tree's
  // depth decides: every level takes at least two bytes of the encoding, so
  // the size bounds it; where even sizing could overflow, it is walked.
  int depth = 1;
  if (levels_that_fit(StackUse::codec) <= MAX_NESTING + 1) {
    if (levels_that_fit(StackUse::light) > MAX_NESTING + 1) {
      size_t size = msg.ByteSizeLong();
      job.sized = size <= size_t(INT_MAX);
      depth = int(std::min<size_t>(size / 2 + 1, size_t(INT_MAX - 1)));
    } else {
      depth = tree_depth(msg);
    }
  }
  run_with_stack(depth, StackUse::codec, encode_job, &job);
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

void clear(gp::Message& msg) { teardown(msg); }

bool holds_raw_records(const gp::Message& msg) { return any_raw_record(msg); }

void expand_raw_records(gp::Message& root) {
  std::vector<gp::Message*> todo{&root};
  while (!todo.empty()) {
    gp::Message* m = todo.back();
    todo.pop_back();
    const gp::Reflection* r = m->GetReflection();
    for (const gp::FieldDescriptor* f : message_fields(m->GetDescriptor())) {
      if (f->is_repeated()) {
        for (int k = 0, n = r->FieldSize(*m, f); k < n; ++k) todo.push_back(r->MutableRepeatedMessage(m, f, k));
      } else if (r->HasField(*m, f)) {
        todo.push_back(r->MutableMessage(m, f));
      }
    }
    if (!has_raw_records(r->GetUnknownFields(*m))) continue;
    gp::UnknownFieldSet* u = r->MutableUnknownFields(m);
    gp::UnknownFieldSet parsed;
    for (int i = 0; i < u->field_count(); ++i) {
      const gp::UnknownField& f = u->field(i);
      if (f.number() != 0 || f.type() != gp::UnknownField::TYPE_LENGTH_DELIMITED) {
        parsed.AddField(f);
        continue;
      }
      const std::string& raw = f.length_delimited();
      gp::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(raw.data()), int(raw.size()));
      in.SetRecursionLimit(MAX_NESTING);
      parsed.MergeFromCodedStream(&in);
    }
    u->Swap(&parsed);
    std::vector<gp::UnknownFieldSet*> sets;
    detach_groups(&parsed, sets);
    free_sets(sets);
  }
}

}  // namespace tobrin::proto
