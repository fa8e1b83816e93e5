// Barge-in: while the assistant speaks, the owner can cut it off with
// "stop" or a like phrase. The watcher listens on the shared stream only
// while a clip plays and reports an interrupt phrase unless it is the
// assistant's own words coming back into the microphone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "voice/listen.hpp"

namespace kavio::voice::barge {

inline constexpr double ECHO_OVERLAP = 0.62;
inline constexpr double INTERVAL_SECONDS = 1.5;
inline constexpr double MIN_LOUDNESS = 0.02;
inline constexpr double MIN_SPEECHINESS = 0.5;
inline constexpr int MAX_DEAD_READS = 3;

const std::vector<std::string>& BARGE_PHRASES();

// The first interrupt phrase in the transcript, lower-cased, or "".
std::string match_phrase(const std::string& heard);
bool is_echo(const std::string& heard, const std::string& spoken);
// The interrupt phrase, "" when there is none or it is an echo.
std::string heard_interrupt(const std::string& heard, const std::string& spoken);

// Listens while the clip with speech text `spoken` plays, until stopped();
// calls on_barge(phrase) once and returns when the owner interrupts. mic:
// the stream to read (none: the shared one); transcriber: WAV -> text
// (none: speech-to-text). Never raises.
void watch(const std::string& spoken, const std::function<bool()>& stopped,
           const std::function<void(const std::string&)>& on_barge, std::shared_ptr<listen::Microphone> mic = nullptr,
           listen::Transcriber transcriber = {}, double interval = INTERVAL_SECONDS);

bool available();

}  // namespace kavio::voice::barge
