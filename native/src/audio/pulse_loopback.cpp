// What the computer plays, captured from the monitor of PulseAudio's default sink. The
// system-audio thread runs its own connection's main loop: every 10 ms it handles what the server
// sent meanwhile and takes the captured fragments, never waiting for more, so the recorder's stop
// is answered within about one poll.
#include "audio/pulse_loopback.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "audio/console.h"
#include "audio/pulse.h"
#include "audio/pulse_common.h"
#include "audio/signal.h"

namespace kiv::audio {
namespace pulse {

LoopbackPacketProcessor::LoopbackPacketProcessor(AudioSender sender,
                                                 std::shared_ptr<EventSink> events,
                                                 std::uint32_t channels, std::uint32_t sample_rate)
    : m_sender(std::move(sender)),
      m_events(std::move(events)),
      m_channels(channels),
      m_sample_rate(sample_rate) {}

void LoopbackPacketProcessor::process(const float* samples, std::size_t count) {
  if (count == 0 || std::all_of(samples, samples + count, [](float s) { return s == 0.0f; })) {
    return;
  }
  std::vector<float> mono = m_channels >= 2 ? mix_to_mono(samples, count, m_channels)
                                            : std::vector<float>(samples, samples + count);
  if (++m_packet_counter >= kLoopbackLevelEvery) {
    m_packet_counter = 0;
    if (m_events) {
      try {
        m_events->emit(kEventSystemLevel, Json(level_payload(audio_level_db(mono))));
      } catch (...) {
        // A failed level event is of no consequence to the capture.
      }
    }
  }
  // A failed send means the transcription side is gone; capture goes on regardless.
  m_sender.send(AudioMessage{resample_to_16k(mono, m_sample_rate), kSourceTagSystem});
}

namespace {

// The body of the system-audio thread, one object per start.
class LoopbackRun {
 public:
  LoopbackRun(AudioSender sender, App app, std::shared_ptr<RecordingFlag> flag,
              std::function<void(Status)> on_setup)
      : m_sender(std::move(sender)),
        m_app(std::move(app)),
        m_flag(std::move(flag)),
        m_on_setup(std::move(on_setup)) {}

  ~LoopbackRun() { close(); }

  void run() {
    Status setup = set_up();
    if (!setup) {
      fail(setup.error());
      return;
    }
    print_line(kTextLoopbackReady);
    report_setup({});

    LoopbackPacketProcessor processor(m_sender, m_app.events, m_channels, m_rate);
    std::vector<std::vector<float>> packets;
    while (m_flag->get()) {
      std::this_thread::sleep_for(kLoopbackPollInterval);
      Status drained = take_packets(packets);
      // The packets in hand are finished even when the server failed right after them.
      for (const auto& packet : packets) processor.process(packet.data(), packet.size());
      if (!drained) {
        fail(drained.error());
        return;
      }
    }
    close();
    print_line(kTextLoopbackStopped);
  }

  // Reports a failure: one line on standard error, and the set-up outcome if not given yet.
  void fail(const std::string& text) {
    print_error_line(kTextCaptureErrorPrefix + text);
    close();
    report_setup(Err(text));
  }

 private:
  Status set_up() {
    auto connection = Connection::open(Connection::Kind::polled);
    if (!connection) return std::move(connection).take_error();
    m_connection = std::move(*connection);
    // The connection is this thread's alone (polled), so no lock is needed around its use.
    auto monitor = m_connection->default_sink_monitor_locked();
    if (!monitor) return std::move(monitor).take_error();
    print_line(kTextCapturing);

    auto source = m_connection->source_info_locked(*monitor);
    if (!source) return std::move(source).take_error();
    m_channels = source->channels;
    m_rate = source->rate;
    auto spec = float_spec(m_channels, m_rate);
    if (!spec) return std::move(spec).take_error();

    auto stream = connect_record_stream_locked(*m_connection, *monitor, kLoopbackStreamName, *spec,
                                               &source->channel_map, false);
    if (!stream) return Err(kTextStreamSetupPrefix + stream.error());
    m_stream = *stream;
    return {};
  }

  // Copies out every fragment the server holds for us, without waiting for more. Holes (stretches
  // the server has no data for) are skipped.
  Status take_packets(std::vector<std::vector<float>>& packets) {
    packets.clear();
    m_connection->pump();
    if (pa_context_get_state(m_connection->context()) != PA_CONTEXT_READY ||
        pa_stream_get_state(m_stream) != PA_STREAM_READY) {
      return Err(m_connection->last_error_locked());
    }
    for (;;) {
      std::size_t readable = pa_stream_readable_size(m_stream);
      if (readable == static_cast<std::size_t>(-1)) return Err(m_connection->last_error_locked());
      if (readable == 0) return {};
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(m_stream, &data, &bytes) < 0) {
        return Err(m_connection->last_error_locked());
      }
      if (bytes == 0) return {};
      if (data != nullptr) {
        std::vector<float>& packet = packets.emplace_back(bytes / sizeof(float));
        std::memcpy(packet.data(), data, packet.size() * sizeof(float));
      }
      pa_stream_drop(m_stream);
    }
  }

  void close() {
    if (m_connection && m_stream != nullptr) release_stream_locked(m_stream);
    m_stream = nullptr;
    m_connection.reset();
  }

  void report_setup(Status status) {
    if (m_setup_reported) return;
    m_setup_reported = true;
    try {
      if (m_on_setup) m_on_setup(std::move(status));
    } catch (...) {
      // The waiting side has its own bound; there is nobody else to tell.
    }
  }

  AudioSender m_sender;
  App m_app;
  std::shared_ptr<RecordingFlag> m_flag;
  std::function<void(Status)> m_on_setup;
  bool m_setup_reported = false;
  std::shared_ptr<Connection> m_connection;
  pa_stream* m_stream = nullptr;
  std::uint32_t m_channels = 0;
  std::uint32_t m_rate = 0;
};

class PulseLoopbackBackend final : public LoopbackBackend {
 public:
  void run(AudioSender sender, App app, std::shared_ptr<RecordingFlag> flag,
           std::function<void(Status)> on_setup) override {
    // This is the top of the system-audio thread: nothing may escape it.
    LoopbackRun body(std::move(sender), std::move(app), std::move(flag), std::move(on_setup));
    try {
      body.run();
    } catch (const std::exception& e) {
      body.fail(e.what());
    } catch (...) {
      body.fail("unexpected failure");
    }
  }
};

}  // namespace
}  // namespace pulse

std::shared_ptr<LoopbackBackend> make_pulse_loopback_backend() {
  return std::make_shared<pulse::PulseLoopbackBackend>();
}

}  // namespace kiv::audio
