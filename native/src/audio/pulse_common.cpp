/*
 * Opens a connection to a PulseAudio server and offers the steps a capture path needs on it:
 * looking up a source, finding the monitor of the default output, and connecting or releasing a
 * record stream. The main loop either runs on its own thread or is driven by the caller. Requests
 * are asynchronous: a callback stores the answer and signals, while the caller sits in
 * wait_locked, which re-tests a condition until it holds or the step times out. Functions ending
 * in _locked expect the caller to hold the connection's lock.
 */
#include "audio/pulse_common.h"

#include <pulse/rtclock.h>

namespace kiv::audio::pulse {
namespace {

// Carries no state itself; it only wakes the waiter, which reads the context's state again.
void on_context_state(pa_context*, void* userdata) {
  static_cast<const Connection*>(userdata)->signal();
}

void on_stream_state(pa_stream*, void* userdata) {
  static_cast<const Connection*>(userdata)->signal();
}

// Shared by the look-ups below: the loop thread fills it in, the waiting caller reads it. Both
// sides hold the main loop's lock while they touch it.
template <class T>
struct LookupState {
  // Lets the callback wake the waiter.
  const Connection* connection = nullptr;
  // Set once no further callback will write here, not when the first data arrives.
  bool done = false;
  bool failed = false;
  T value{};
};

// Called once per entry with eol 0, then once more with eol above 0, or with a negative eol on
// failure. Only that last call sets done, so the caller never leaves while an entry may still
// arrive.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* state = static_cast<LookupState<SourceInfo>*>(userdata);
  if (eol < 0) {
    state->failed = true;
    state->done = true;
  } else if (eol > 0) {
    state->done = true;
  } else if (info != nullptr) {
    // The strings belong to the library and last only for this callback, so they are copied; a
    // null becomes an empty string.
    state->value.name = info->name != nullptr ? info->name : "";
    state->value.description = info->description != nullptr ? info->description : "";
    state->value.channels = info->sample_spec.channels;
    state->value.rate = info->sample_spec.rate;
    state->value.channel_map = info->channel_map;
    state->value.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  }
  state->connection->signal();
}

// This answer is a single call without an end marker, so done is set every time. A server without
// a default sink leaves the value empty, which the caller tells apart from a failure.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* state = static_cast<LookupState<std::string>*>(userdata);
  if (info == nullptr) {
    state->failed = true;
  } else if (info->default_sink_name != nullptr) {
    state->value = info->default_sink_name;
  }
  state->done = true;
  state->connection->signal();
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* state = static_cast<LookupState<std::string>*>(userdata);
  if (eol < 0) {
    state->failed = true;
    state->done = true;
  } else if (eol > 0) {
    state->done = true;
  } else if (info != nullptr && info->monitor_source_name != nullptr) {
    state->value = info->monitor_source_name;
  }
  state->connection->signal();
}

// Runs when a wait's time is up; the flag lets the wait tell expiry from an ordinary signal.
void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* expired = static_cast<std::pair<const Connection*, bool>*>(userdata);
  expired->second = true;
  expired->first->signal();
}

}  // namespace

// Any step may fail and return early; the destructor then frees whatever has been created so far.
Result<std::shared_ptr<Connection>> Connection::open(Kind kind) {
  std::shared_ptr<Connection> c(new Connection());
  pa_mainloop_api* api = nullptr;
  if (kind == Kind::threaded) {
    c->m_threaded = pa_threaded_mainloop_new();
    if (c->m_threaded != nullptr) api = pa_threaded_mainloop_get_api(c->m_threaded);
  } else {
    c->m_polled = pa_mainloop_new();
    if (c->m_polled != nullptr) api = pa_mainloop_get_api(c->m_polled);
  }
  if (api == nullptr) return Err("Could not create the PulseAudio main loop");
  c->m_context = pa_context_new(api, kClientName);
  if (c->m_context == nullptr) return Err("Could not create the PulseAudio context");
  pa_context_set_state_callback(c->m_context, on_context_state, c.get());
  // The callback is installed before the thread starts. From here on the loop thread may use the
  // context, so it is touched only under the lock.
  if (c->m_threaded != nullptr) {
    if (pa_threaded_mainloop_start(c->m_threaded) < 0) {
      return Err("Could not start the PulseAudio main loop");
    }
    c->m_thread_started = true;
  }

  // Declared after c, so on every return it is destroyed before the connection can be.
  Lock lock(*c);
  // Never start a server of our own: if none runs, there is nothing to capture.
  if (pa_context_connect(c->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Err(c->last_error_locked());
  }
  // Ends on success or on a final failure; the states in between keep it waiting.
  bool answered = c->wait_locked([&] {
    pa_context_state_t state = pa_context_get_state(c->m_context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!answered) return Err(kTextTimedOut);
  if (pa_context_get_state(c->m_context) != PA_CONTEXT_READY) return Err(c->last_error_locked());
  return c;
}

// The context is taken down under the lock because the loop thread may be using it. The lock must
// be released before the stop, which waits for that thread to end and would otherwise deadlock.
Connection::~Connection() {
  if (m_thread_started) pa_threaded_mainloop_lock(m_threaded);
  if (m_context != nullptr) {
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
  }
  if (m_thread_started) {
    pa_threaded_mainloop_unlock(m_threaded);
    pa_threaded_mainloop_stop(m_threaded);
  }
  if (m_threaded != nullptr) pa_threaded_mainloop_free(m_threaded);
  if (m_polled != nullptr) pa_mainloop_free(m_polled);
}

void Connection::signal() const {
  // A polled loop has no sleeping thread to wake: wait_locked tests its condition after each round
  // it runs.
  if (m_threaded != nullptr) pa_threaded_mainloop_signal(m_threaded, 0);
}

bool Connection::wait_locked(const std::function<bool()>& done) {
  if (done()) return true;
  if (m_polled != nullptr) {
    // Runs the loop ourselves, each round bounded by what is left of the time allowed.
    auto deadline = std::chrono::steady_clock::now() + kSetupStepTimeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(m_polled, static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(m_polled) < 0 || pa_mainloop_dispatch(m_polled) < 0) {
        // The loop itself failed, so no further round can help; the condition as it stands
        // decides.
        return done();
      }
      if (done()) return true;
    }
  }
  // Lives on this stack frame, so the timer pointing at it must be freed before returning.
  std::pair<const Connection*, bool> expired{this, false};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_threaded);
  pa_usec_t deadline = pa_rtclock_now() +
                       static_cast<pa_usec_t>(std::chrono::microseconds(kSetupStepTimeout).count());
  pa_time_event* timer = pa_context_rttime_new(m_context, deadline, on_timer, &expired);
  // Without a timer the wait could not be bounded; answer what is known now instead.
  if (timer == nullptr) return done();
  // The wait gives up the lock while asleep and may wake for unrelated signals, hence the loop.
  // Testing done() first means an answer that arrives together with the expiry still counts.
  bool finished = false;
  while (!(finished = done()) && !expired.second) pa_threaded_mainloop_wait(m_threaded);
  api->time_free(timer);
  return finished;
}

// Handles whatever is ready without blocking, until a round dispatches nothing or fails. With a
// threaded loop there is nothing to do.
void Connection::pump() {
  if (m_polled == nullptr) return;
  while (pa_mainloop_iterate(m_polled, 0, nullptr) > 0) {
  }
}

std::string Connection::last_error_locked() const {
  return pa_strerror(pa_context_errno(m_context));
}

namespace {

// With the lock held: waits for a look-up to answer, cancelling it on time-out or when the
// connection fails meanwhile.
Status finish_lookup(Connection& c, pa_operation* op, const bool& done) {
  // No operation means the request was never sent.
  if (op == nullptr) return Err(c.last_error_locked());
  bool answered = c.wait_locked([&] {
    return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
           !PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context()));
  });
  // The callback holds a pointer to the caller's local state, so a look-up still running must be
  // cancelled before that state goes away.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) return Err(kTextTimedOut);
  // The wait ended without a complete answer, because the operation or the connection ended first.
  if (!done) return Err(c.last_error_locked());
  return {};
}

}  // namespace

Result<SourceInfo> Connection::source_info_locked(const std::string& name) {
  LookupState<SourceInfo> state{this};
  pa_operation* op =
      pa_context_get_source_info_by_name(m_context, name.c_str(), on_source_info, &state);
  Status status = finish_lookup(*this, op, state.done);
  if (!status) return std::move(status).take_error();
  // An empty name means the list ended without delivering an entry.
  if (state.failed || state.value.name.empty()) return Err(last_error_locked());
  return state.value;
}

// Takes two look-ups: the server names its default sink, then that sink names its monitor source,
// the one to record from.
Result<std::string> Connection::default_sink_monitor_locked() {
  LookupState<std::string> server{this};
  Status status = finish_lookup(
      *this, pa_context_get_server_info(m_context, on_server_info, &server), server.done);
  if (!status) return std::move(status).take_error();
  if (server.failed) return Err(last_error_locked());
  if (server.value.empty()) return Err(kTextNoOutputDevice);

  LookupState<std::string> sink{this};
  status = finish_lookup(
      *this, pa_context_get_sink_info_by_name(m_context, server.value.c_str(), on_sink_info, &sink),
      sink.done);
  if (!status) return std::move(status).take_error();
  if (sink.failed) return Err(std::string(kTextNoOutputDevice) + " (" + last_error_locked() + ")");
  if (sink.value.empty()) return Err(kTextNoMonitor);
  return sink.value;
}

// Converts durations to bytes for this format: 100 ms of stereo float at 48,000 Hz would be 4,800
// frames of 8 bytes, so 38,400 bytes.
pa_buffer_attr record_buffer_attr(const pa_sample_spec& spec) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(kRecordBufferMilliseconds) * 1000, &spec));
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(kFragmentMilliseconds) * 1000, &spec));
  // These three matter only for playback; the value -1 leaves them to the server.
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  return attr;
}

Result<pa_sample_spec> float_spec(std::uint32_t channels, std::uint32_t rate) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.channels = static_cast<std::uint8_t>(channels);
  spec.rate = rate;
  // The count is tested before narrowing to 8 bits counts for anything: 258 channels would be
  // stored as 2 and pass as valid.
  if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return Err("Unsupported stream configuration: " + std::to_string(channels) + " channels at " +
               std::to_string(rate) + " Hz");
  }
  return spec;
}

// On success the caller owns the stream and hands it to release_stream_locked. The connection must
// outlive it, as the state callback points there.
Result<pa_stream*> connect_record_stream_locked(Connection& connection, const std::string& source,
                                                const char* stream_name, const pa_sample_spec& spec,
                                                const pa_channel_map* channel_map, bool corked) {
  // A channel map that does not fit the channel count would make the stream creation fail; the
  // server's default map for that count is just as good then.
  if (channel_map != nullptr &&
      (!pa_channel_map_valid(channel_map) || channel_map->channels != spec.channels)) {
    channel_map = nullptr;
  }
  pa_stream* stream = pa_stream_new(connection.context(), stream_name, &spec, channel_map);
  if (stream == nullptr) return Err(connection.last_error_locked());
  pa_stream_set_state_callback(stream, on_stream_state, &connection);

  pa_buffer_attr attr = record_buffer_attr(spec);
  // Asks the server to adjust the source's latency towards the requested fragment size. A corked
  // stream delivers nothing until it is uncorked.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                              (corked ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
    // The text is taken before the release, whose own calls could change the context's last error.
    std::string text = connection.last_error_locked();
    release_stream_locked(stream);
    return Err(text);
  }
  bool answered = connection.wait_locked([&] {
    pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!answered || pa_stream_get_state(stream) != PA_STREAM_READY) {
    std::string text = answered ? connection.last_error_locked() : std::string(kTextTimedOut);
    release_stream_locked(stream);
    return Err(text);
  }
  return stream;
}

// Accepts null and a stream that never connected. Callbacks are cleared first so that none runs
// during the disconnect, which is made only while the stream is still good.
void release_stream_locked(pa_stream* stream) {
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

}  // namespace kiv::audio::pulse
