// The microphone on PulseAudio: the default source, recorded as float32 through a threaded main
// loop. The data and error callbacks run on that loop's thread.
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/console.h"
#include "audio/pulse.h"
#include "audio/pulse_common.h"

namespace kiv::audio {
namespace {

using pulse::Connection;

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> connection, InputDataCallback on_data,
                   InputErrorCallback on_error)
      : m_connection(std::move(connection)),
        m_on_data(std::move(on_data)),
        m_on_error(std::move(on_error)) {}

  // Taking the loop's lock waits for a callback that is running right now; once the callbacks are
  // cleared under it, none can start again, which is what the recorder's stop relies on.
  ~PulseInputStream() override {
    {
      Connection::Lock lock(*m_connection);
      pulse::release_stream_locked(m_stream);
      m_stream = nullptr;
    }
    m_connection.reset();
  }

  // With the lock held, right after the stream became ready.
  void attach_locked(pa_stream* stream) {
    m_stream = stream;
    pa_stream_set_state_callback(m_stream, on_state, this);
    pa_stream_set_read_callback(m_stream, on_read, this);
  }

  Status play() override {
    Connection::Lock lock(*m_connection);
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
      return Err(m_connection->last_error_locked());
    }
    struct Outcome {
      const Connection* connection;
      bool done = false;
      bool success = false;
    } outcome{m_connection.get()};
    pa_operation* op = pa_stream_cork(
        m_stream, 0,
        [](pa_stream*, int success, void* userdata) {
          auto* o = static_cast<Outcome*>(userdata);
          o->done = true;
          o->success = success != 0;
          o->connection->signal();
        },
        &outcome);
    if (op == nullptr) return Err(m_connection->last_error_locked());
    bool answered = m_connection->wait_locked([&] {
      return outcome.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             pa_stream_get_state(m_stream) != PA_STREAM_READY;
    });
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) return Err(pulse::kTextTimedOut);
    if (!outcome.success) return Err(m_connection->last_error_locked());
    return {};
  }

 private:
  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    self->m_connection->signal();
    pa_stream_state_t state = pa_stream_get_state(stream);
    // Our own teardown clears this callback before disconnecting, so an ending seen here was
    // caused by the server (it went away, or the source was removed).
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->report_error(self->m_connection->last_error_locked());
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        self->report_error(self->m_connection->last_error_locked());
        return;
      }
      if (bytes == 0) return;
      // A hole (no data for a stretch of the stream) carries nothing to hand on.
      if (data != nullptr) self->deliver(data, bytes);
      pa_stream_drop(stream);
    }
  }

  void deliver(const void* data, std::size_t bytes) {
    std::size_t count = bytes / sizeof(float);
    // The server's memory blocks are aligned for floats; copy only if one ever is not.
    const float* samples = static_cast<const float*>(data);
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
      m_scratch.resize(count);
      std::memcpy(m_scratch.data(), data, count * sizeof(float));
      samples = m_scratch.data();
    }
    // This is the loop thread's top: nothing may escape into the server library.
    try {
      m_on_data(samples, count);
    } catch (const std::exception& e) {
      print_error_line(std::string("Microphone callback failed: ") + e.what());
    } catch (...) {
      print_error_line("Microphone callback failed");
    }
  }

  void report_error(const std::string& text) {
    try {
      if (m_on_error) m_on_error(text);
    } catch (...) {
      // The error callback only prints; a failure there has nowhere else to go.
    }
  }

  std::shared_ptr<Connection> m_connection;
  pa_stream* m_stream = nullptr;
  InputDataCallback m_on_data;
  InputErrorCallback m_on_error;
  std::vector<float> m_scratch;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Connection> connection, pulse::SourceInfo source)
      : m_connection(std::move(connection)), m_source(std::move(source)) {}

  Result<std::string> name() override {
    return m_source.description.empty() ? m_source.name : m_source.description;
  }

  Result<StreamConfig> default_input_config() override {
    return StreamConfig{m_source.channels, m_source.rate};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                          InputDataCallback on_data,
                                                          InputErrorCallback on_error) override {
    auto spec = pulse::float_spec(config.channels, config.sample_rate);
    if (!spec) return std::move(spec).take_error();
    auto stream =
        std::make_unique<PulseInputStream>(m_connection, std::move(on_data), std::move(on_error));
    Connection::Lock lock(*m_connection);
    // The stream starts corked: nothing is delivered before play().
    auto connected = pulse::connect_record_stream_locked(
        *m_connection, m_source.name, pulse::kMicStreamName, *spec, &m_source.channel_map, true);
    if (!connected) return std::move(connected).take_error();
    stream->attach_locked(*connected);
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> m_connection;
  pulse::SourceInfo m_source;
};

class PulseMicrophoneBackend final : public MicrophoneBackend {
 public:
  std::unique_ptr<InputDevice> default_input_device() override {
    auto connection = Connection::open();
    if (!connection) return nullptr;
    Result<pulse::SourceInfo> source = Err("");
    {
      Connection::Lock lock(**connection);
      source = (*connection)->source_info_locked("@DEFAULT_SOURCE@");
    }
    // When the default source is a sink's monitor there is no microphone: capturing it would
    // transcribe what the computer plays a second time.
    if (!source || source->is_monitor) return nullptr;
    return std::make_unique<PulseInputDevice>(std::move(*connection), std::move(*source));
  }
};

}  // namespace

std::shared_ptr<MicrophoneBackend> make_pulse_microphone_backend() {
  return std::make_shared<PulseMicrophoneBackend>();
}

}  // namespace kiv::audio
