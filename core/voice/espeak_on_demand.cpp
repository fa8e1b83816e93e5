// libespeak-ng opened on first use: only the speech worker synthesises. Each
// function the core calls is defined here under its own name and forwards to
// the library's definition (util/on_demand.hpp); add a forwarder for every one
// newly called.
#include <espeak-ng/espeak_ng.h>

#include "util/on_demand.hpp"
#include "voice/engine_libs.hpp"

#ifndef KAVIO_ESPEAK_SONAME
#error "KAVIO_ESPEAK_SONAME names the libespeak-ng to open"
#endif

namespace kavio::voice {
KAVIO_ON_DEMAND_LIBRARY(espeak_library, KAVIO_ESPEAK_SONAME, "libespeak-ng")
}  // namespace kavio::voice

#define ESPEAK(name) KAVIO_ON_DEMAND(kavio::voice::espeak_library(), name)

extern "C" {

void espeak_ng_InitializePath(const char* path) { ESPEAK(espeak_ng_InitializePath)(path); }
espeak_ng_STATUS espeak_ng_Initialize(espeak_ng_ERROR_CONTEXT* context) {
  return ESPEAK(espeak_ng_Initialize)(context);
}
espeak_ng_STATUS espeak_ng_InitializeOutput(espeak_ng_OUTPUT_MODE mode, int buffer_length, const char* device) {
  return ESPEAK(espeak_ng_InitializeOutput)(mode, buffer_length, device);
}
int espeak_ng_GetSampleRate(void) { return ESPEAK(espeak_ng_GetSampleRate)(); }
espeak_ng_STATUS espeak_ng_SetVoiceByName(const char* name) { return ESPEAK(espeak_ng_SetVoiceByName)(name); }
espeak_ng_STATUS espeak_ng_SetParameter(espeak_PARAMETER parameter, int value, int relative) {
  return ESPEAK(espeak_ng_SetParameter)(parameter, value, relative);
}
void espeak_SetSynthCallback(t_espeak_callback* cb) { ESPEAK(espeak_SetSynthCallback)(cb); }
espeak_ng_STATUS espeak_ng_Synthesize(const void* text, size_t size, unsigned int position,
                                      espeak_POSITION_TYPE position_type, unsigned int end_position,
                                      unsigned int flags, unsigned int* unique_identifier, void* user_data) {
  return ESPEAK(espeak_ng_Synthesize)(text, size, position, position_type, end_position, flags, unique_identifier,
                                      user_data);
}
espeak_ng_STATUS espeak_ng_Synchronize(void) { return ESPEAK(espeak_ng_Synchronize)(); }
const char* espeak_TextToPhonemes(const void** textptr, int textmode, int phonememode) {
  return ESPEAK(espeak_TextToPhonemes)(textptr, textmode, phonememode);
}

}  // extern "C"
