#pragma once
// The transcription thread: the one consumer of an audio channel. It gathers the 16 kHz samples of
// each source, transcribes a source's buffer once it holds three seconds, drops the model's
// phantom "you" outputs and appends everything else to the transcript.
//
// The speech engine sits behind `Transcriber`, so tests can put a fake in place of whisper.cpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/channel.h"
#include "audio/transcript.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv::audio {

// ---- Limits and texts of the transcription thread
// -------------------------------------------------- Three seconds at 16 kHz: a source's buffer is
// transcribed once it holds at least this much.
inline constexpr std::size_t kChunkThresholdSamples = 48'000;
inline constexpr const char* kSourceMicrophone = "microphone";
inline constexpr const char* kSourceSystem = "system";
inline constexpr const char* kLabelMicrophone = "MIC";
inline constexpr const char* kLabelSystem = "SYSTEM";
inline constexpr const char* kTextThreadRunning =
    "Transcription thread is running and waiting for audio.";
inline constexpr const char* kTextThreadFinished = "Transcription thread has finished.";

// One loaded model, used by one transcription thread only.
class ChunkTranscriber {
 public:
  virtual ~ChunkTranscriber() = default;
  // One run over `samples` (mono, 16 kHz); `label` ("MIC" or "SYSTEM") only shapes the log line.
  // The text comes back untrimmed.
  virtual Result<std::string> transcribe_chunk(const std::vector<float>& samples,
                                               const std::string& label) = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Loads what one transcription thread needs. On failure the error is the whole line the
  // thread writes to standard error before it ends.
  virtual Result<std::unique_ptr<ChunkTranscriber>> load(const App& app) = 0;
};

// whisper.cpp with the model beside the executable.
std::shared_ptr<Transcriber> make_whisper_transcriber();

// True when the text consists of the word "you" alone, once or several times.
bool is_phantom_you(std::string_view text);

// The thread's body. It reports nothing to anyone but standard output and standard error, and
// ends once every sending end of the channel is gone and the queue is drained.
void transcription_thread(App app, AudioReceiver receiver, std::shared_ptr<Transcript> transcript,
                          std::shared_ptr<Transcriber> transcriber);

// Starts `transcription_thread` detached: nothing joins it; it ends by itself.
Status spawn_transcription_thread(App app, AudioReceiver receiver,
                                  std::shared_ptr<Transcript> transcript,
                                  std::shared_ptr<Transcriber> transcriber);

// How many transcription threads are alive in this process; they are detached, so this is how
// a caller (tests, shutdown) can tell that they have all finished.
std::size_t running_transcription_threads();
bool wait_for_transcription_threads(std::chrono::milliseconds timeout);

}  // namespace kiv::audio
