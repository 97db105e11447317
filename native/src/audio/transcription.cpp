#include <malloc.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/console.h"
#include "audio/model.h"
#include "audio/signal.h"
#include "audio/transcriber.h"
#include "base/unicode_text.h"

namespace kiv::audio {

namespace {

struct ThreadCount {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
};

// Never destroyed: detached threads may still count themselves out while the process exits.
ThreadCount& thread_count() {
  static ThreadCount* count = new ThreadCount;
  return *count;
}

void thread_started() {
  std::lock_guard lock(thread_count().mutex);
  ++thread_count().running;
}

void thread_ended() {
  {
    std::lock_guard lock(thread_count().mutex);
    --thread_count().running;
  }
  thread_count().changed.notify_all();
}

bool is_word_character(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Transcribes one full buffer and hands the text on; the buffer is emptied whatever happens.
void transcribe_buffer(const App& app, ChunkTranscriber& engine, Transcript& transcript,
                       std::vector<float>& buffer, const std::string& label) {
  // Near-silence (a muted microphone, an idle output with dither) is dropped without a run: the
  // run would cost a full encoder pass and give nothing or a made-up text.
  if (is_near_silence(buffer)) {
    buffer.clear();
    return;
  }
  auto text = engine.transcribe_chunk(buffer, label);
  buffer.clear();     // keeps its storage for the next three seconds
  if (!text) return;  // a failed run leaves no trace
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return;
  if (is_phantom_you(trimmed)) {
    print_line(std::string("[") + label + "] Ignored phantom 'you' sequence.");
    return;
  }
  append_transcript(transcript, trimmed, label);
  write_transcript_debug(app.env, transcript);
}

}  // namespace

bool is_phantom_you(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return false;
  icu::UnicodeString lower = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  lower.toLower(icu::Locale::getRoot());
  const icu::UnicodeString you(u"you");
  bool any_word = false;
  icu::UnicodeString word;
  auto finish_word = [&]() -> bool {
    if (word.isEmpty()) return true;
    any_word = true;
    const bool is_you = word == you;
    word.remove();
    return is_you;
  };
  for (int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
    const UChar32 c = lower.char32At(i);
    if (is_word_character(c)) {
      word.append(c);
    } else if (!finish_word()) {
      return false;
    }
  }
  if (!finish_word()) return false;
  return any_word;
}

void transcription_thread(App app, AudioReceiver receiver_in,
                          std::shared_ptr<Transcript> transcript_in,
                          std::shared_ptr<Transcriber> transcriber_in) {
  try {
    // Everything the thread owns lives in this scope, so it is gone before the count drops.
    App own_app = std::move(app);
    AudioReceiver receiver = std::move(receiver_in);
    std::shared_ptr<Transcript> transcript = std::move(transcript_in);
    std::shared_ptr<Transcriber> transcriber = std::move(transcriber_in);

    // Without the executable's folder the model cannot be found; say why, once.
    if (!own_app.exe_dir) {
      print_error_line(std::string(kTextExePathFailed) + ": " + own_app.exe_dir.error());
      return;
    }
    auto loaded = transcriber->load(own_app);
    if (!loaded) {
      print_error_line(loaded.error());
      return;
    }
    std::unique_ptr<ChunkTranscriber> engine = std::move(*loaded);
    print_line(kTextThreadRunning);

    std::vector<float> microphone;
    std::vector<float> system;
    const std::string mic_label = kLabelMicrophone;
    const std::string system_label = kLabelSystem;
    while (auto message = receiver.receive()) {
      std::vector<float>* buffer = nullptr;
      const std::string* label = nullptr;
      if (message->source == kSourceMicrophone) {
        buffer = &microphone;
        label = &mic_label;
      } else if (message->source == kSourceSystem) {
        buffer = &system;
        label = &system_label;
      } else {
        continue;
      }
      buffer->insert(buffer->end(), message->samples.begin(), message->samples.end());
      if (buffer->size() < kChunkThresholdSamples) continue;
      transcribe_buffer(own_app, *engine, *transcript, *buffer, *label);
    }
    print_line(kTextThreadFinished);
  } catch (const std::exception& e) {
    print_error_line(std::string("Transcription thread failed: ") + e.what());
  } catch (...) {
    print_error_line("Transcription thread failed");
  }
  // The allocator keeps freed memory between chunks (see prepare_whisper_runtime); once the
  // model and the last state are gone, the recording's memory goes back to the system.
  malloc_trim(0);
}

Status spawn_transcription_thread(App app, AudioReceiver receiver,
                                  std::shared_ptr<Transcript> transcript,
                                  std::shared_ptr<Transcriber> transcriber) {
  // Counted before the thread exists, so a caller that waits right after the spawn never sees
  // zero too early.
  thread_started();
  try {
    std::thread([app = std::move(app), receiver = std::move(receiver),
                 transcript = std::move(transcript),
                 transcriber = std::move(transcriber)]() mutable {
      transcription_thread(std::move(app), std::move(receiver), std::move(transcript),
                           std::move(transcriber));
      thread_ended();
    }).detach();
  } catch (const std::system_error& e) {
    thread_ended();
    return Err(std::string("Failed to start the transcription thread: ") + e.what());
  }
  return {};
}

std::size_t running_transcription_threads() {
  std::lock_guard lock(thread_count().mutex);
  return thread_count().running;
}

bool wait_for_transcription_threads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(thread_count().mutex);
  return thread_count().changed.wait_for(lock, timeout, [] { return thread_count().running == 0; });
}

}  // namespace kiv::audio
