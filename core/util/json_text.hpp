// The text forms of JSON values. Anything hashed, compared or answered byte
// for byte is written here, never by dump().
//   readable:  ", " and ": " separators, non-ASCII and DEL escaped as lower-case
//              \uXXXX (surrogate pairs above the BMP), keys in insertion order
//   compact:   "," and ":" separators, otherwise as readable
//   canonical: compact with keys sorted by code point, at every level
// Each form can keep non-ASCII text as UTF-8 instead (NonAscii::Keep): then
// only '"', '\\' and the control characters below U+0020 are escaped, DEL and
// everything above it go out as they are (stream lines, packets, byte sizes).
// Floats are written as the shortest text that reads back the same double:
// fixed notation for decimal exponents in [-4, 16), else 1e-05 / 1.5e+300;
// whole floats keep ".0" (1.0, -0.0). Integers (signed and unsigned 64-bit)
// stay integers. All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kavio::util {

enum class JsonForm { Readable, Compact, Canonical };
enum class NonAscii { Escape, Keep };

// ValueError for NaN or an infinity (in every form: JSON has no text for
// them), for a string that is not valid UTF-8, and for binary values.
std::string json_text(const nlohmann::ordered_json& value, JsonForm form = JsonForm::Readable,
                      NonAscii non_ascii = NonAscii::Escape);
std::string json_text(const nlohmann::json& value, JsonForm form = JsonForm::Readable,
                      NonAscii non_ascii = NonAscii::Escape);

// Appends json_text(value, form, non_ascii) to out (a large value is then
// written once, into a buffer sized for it).
void append_json_text(std::string& out, const nlohmann::ordered_json& value, JsonForm form = JsonForm::Readable,
                      NonAscii non_ascii = NonAscii::Escape);

// Appends `text` as a JSON string literal (quotes included), escaped as the
// forms above escape strings. ValueError when it is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text, NonAscii non_ascii = NonAscii::Escape);

// The size in bytes that append_json_string(out, text, non_ascii) adds;
// ValueError as there.
std::size_t json_string_size(std::string_view text, NonAscii non_ascii = NonAscii::Escape);
// append_json_string's bytes handed to `sink` in pieces, never held whole:
// a run of at least `piece` bytes that needs no escape goes to the sink as it
// lies in `text`, what lies between such runs is gathered into pieces of
// about `piece` bytes. ValueError as there, possibly after some pieces went
// out (check with json_string_size first when that matters).
void write_json_string(std::string_view text, const std::function<void(std::string_view)>& sink,
                       std::size_t piece = 65536, NonAscii non_ascii = NonAscii::Escape);

// True when `text` goes out as a JSON string unchanged between its quotes,
// in every form: it holds no '"', '\\', control character, DEL or non-ASCII byte.
bool is_plain_json_string(std::string_view text);

// The size in bytes of json_text(value, form, non_ascii), without building it.
std::size_t json_text_size(const nlohmann::ordered_json& value, JsonForm form = JsonForm::Readable,
                           NonAscii non_ascii = NonAscii::Escape);

inline std::string readable_json(const nlohmann::ordered_json& v) { return json_text(v, JsonForm::Readable); }
inline std::string compact_json(const nlohmann::ordered_json& v) { return json_text(v, JsonForm::Compact); }
inline std::string canonical_json(const nlohmann::ordered_json& v) { return json_text(v, JsonForm::Canonical); }

// SHA-256 (lower-case hex) of the canonical form.
std::string canonical_digest(const nlohmann::ordered_json& v);

// The shortest text that reads back as `d`, in the float form above
// ("0.1", "1.0", "1e-05", "1e+16"). ValueError for NaN and infinities.
std::string float_repr(double d);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace kavio::util
