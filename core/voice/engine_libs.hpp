// The speech engine's libraries, each opened on first use. available() only
// asks whether the library can be opened; it never builds a voice.
#pragma once

#include "util/on_demand.hpp"

namespace kavio::voice {

util::OnDemandLibrary& espeak_library();
util::OnDemandLibrary& soxr_library();
util::OnDemandLibrary& pocketsphinx_library();
util::OnDemandLibrary& alsa_library();

}  // namespace kavio::voice
