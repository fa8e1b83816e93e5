// libasound opened on first use: only a process that holds the microphone
// maps it. Add a forwarder for every function newly called
// (util/on_demand.hpp).
#include <alsa/asoundlib.h>

#include "util/on_demand.hpp"
#include "voice/engine_libs.hpp"

#ifndef KAVIO_ALSA_SONAME
#error "KAVIO_ALSA_SONAME names the libasound to open"
#endif

namespace kavio::voice {
KAVIO_ON_DEMAND_LIBRARY(alsa_library, KAVIO_ALSA_SONAME, "libasound")
}  // namespace kavio::voice

#define ALSA(name) KAVIO_ON_DEMAND(kavio::voice::alsa_library(), name)

extern "C" {

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  return ALSA(snd_pcm_open)(pcm, name, stream, mode);
}
int snd_pcm_set_params(snd_pcm_t* pcm, snd_pcm_format_t format, snd_pcm_access_t access, unsigned int channels,
                       unsigned int rate, int soft_resample, unsigned int latency) {
  return ALSA(snd_pcm_set_params)(pcm, format, access, channels, rate, soft_resample, latency);
}
snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  return ALSA(snd_pcm_readi)(pcm, buffer, size);
}
int snd_pcm_recover(snd_pcm_t* pcm, int err, int silent) { return ALSA(snd_pcm_recover)(pcm, err, silent); }
int snd_pcm_close(snd_pcm_t* pcm) { return ALSA(snd_pcm_close)(pcm); }
const char* snd_strerror(int errnum) { return ALSA(snd_strerror)(errnum); }
int snd_lib_error_set_handler(snd_lib_error_handler_t handler) { return ALSA(snd_lib_error_set_handler)(handler); }

}  // extern "C"
