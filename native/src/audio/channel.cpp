/*
 * Carries audio messages from any number of senders to one receiver through a shared,
 * mutex-guarded queue. Sending never waits for the receiver: when a source exceeds its sample
 * bound, its oldest queued blocks are discarded and counted, and the receiver prints those counts
 * later. Copies of a sender are counted, so the receiver can tell an empty queue from a finished
 * stream, and senders learn from a false result that the receiver is gone.
 */
#include "audio/channel.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "audio/console.h"

namespace kiv::audio {

struct ChannelCore {
  struct Dropped {
    std::uint64_t messages = 0;
    std::uint64_t samples = 0;
  };

  std::mutex mutex;  // guards every member below; held only to move messages in and out
  std::condition_variable ready;
  std::deque<AudioMessage> queue;
  std::map<std::string, std::size_t> queued_samples;  // per source
  std::map<std::string, Dropped> dropped;             // per source, since the last report
  // Counts sender objects that still hold this core; zero ends the stream once the queue is
  // drained.
  std::size_t senders = 0;
  bool receiver_alive = true;
};

ChannelPair make_audio_channel() {
  auto core = std::make_shared<ChannelCore>();
  return ChannelPair{AudioSender(core), AudioReceiver(core)};
}

// ---- Sending end
// ---------------------------------------------------------------------------------

AudioSender::AudioSender(std::shared_ptr<ChannelCore> core) : m_core(std::move(core)) {
  if (m_core) {
    std::lock_guard lock(m_core->mutex);
    ++m_core->senders;
  }
}

AudioSender::AudioSender(const AudioSender& other) : AudioSender(other.m_core) {}

AudioSender& AudioSender::operator=(const AudioSender& other) {
  if (this != &other) {
    // The copy registers itself first, then the move assignment releases the old channel and takes
    // over that registration.
    AudioSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count stays as it is, because the registration passes to the new object and `other` is left
// with no channel.
AudioSender::AudioSender(AudioSender&& other) noexcept : m_core(std::move(other.m_core)) {}

AudioSender& AudioSender::operator=(AudioSender&& other) noexcept {
  if (this != &other) {
    reset();
    m_core = std::move(other.m_core);
  }
  return *this;
}

AudioSender::~AudioSender() { reset(); }

void AudioSender::reset() {
  if (!m_core) return;
  // The local pointer keeps the mutex and condition variable alive until the notification below is
  // done.
  std::shared_ptr<ChannelCore> core = std::move(m_core);
  m_core.reset();
  bool last = false;
  {
    std::lock_guard lock(core->mutex);
    last = --core->senders == 0;
  }
  // Wakes a receiver blocked on an empty queue, which would otherwise wait forever.
  if (last) core->ready.notify_all();
}

bool AudioSender::send(AudioMessage message) const {
  if (!m_core) return false;
  {
    std::lock_guard lock(m_core->mutex);
    if (!m_core->receiver_alive) return false;
    std::size_t& queued = m_core->queued_samples[message.source];
    queued += message.samples.size();
    // Drop the oldest blocks of this source until it fits again; the block just sent is kept
    // even when it alone is larger than the bound.
    auto it = m_core->queue.begin();
    // The new block is counted but not yet queued, so it cannot be dropped. With a bound of 100
    // and three blocks of 30 queued, sending 40 gives 130; dropping one leaves exactly 100, which
    // fits.
    while (queued > kMaxQueuedSamplesPerSource && it != m_core->queue.end()) {
      if (it->source == message.source) {
        queued -= it->samples.size();
        ChannelCore::Dropped& dropped = m_core->dropped[message.source];
        ++dropped.messages;
        dropped.samples += it->samples.size();
        it = m_core->queue.erase(it);
      } else {
        ++it;
      }
    }
    m_core->queue.push_back(std::move(message));
  }
  m_core->ready.notify_one();
  return true;
}

// ---- Receiving end
// -------------------------------------------------------------------------------

AudioReceiver::AudioReceiver(std::shared_ptr<ChannelCore> core) : m_core(std::move(core)) {}

AudioReceiver::~AudioReceiver() {
  if (!m_core) return;
  std::lock_guard lock(m_core->mutex);
  m_core->receiver_alive = false;
  m_core->queue.clear();
}

std::optional<AudioMessage> AudioReceiver::receive() {
  if (!m_core) return std::nullopt;
  std::map<std::string, ChannelCore::Dropped> dropped;
  std::optional<AudioMessage> message;
  {
    std::unique_lock lock(m_core->mutex);
    // Messages left by departed senders are still delivered; nullopt comes only when the queue is
    // empty too.
    m_core->ready.wait(lock, [&] { return !m_core->queue.empty() || m_core->senders == 0; });
    if (m_core->queue.empty()) return std::nullopt;
    message = std::move(m_core->queue.front());
    m_core->queue.pop_front();
    m_core->queued_samples[message->source] -= message->samples.size();
    // Swapping with the empty map resets the counts, so each drop is reported once.
    dropped.swap(m_core->dropped);
  }
  // Reported here, on the consumer's side, so a capture thread never writes to a terminal.
  for (const auto& [source, count] : dropped) {
    // Whole seconds at 16,000 samples each, rounded down: 40,000 samples print as 2 s.
    print_error_line("Transcription is falling behind: dropped " + std::to_string(count.messages) +
                     " queued blocks (" + std::to_string(count.samples / 16'000) + " s) of " +
                     source + " audio");
  }
  return message;
}

}  // namespace kiv::audio
