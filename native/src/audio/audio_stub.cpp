// Placeholder bodies until the recorder and transcription land.
#include "audio/audio.h"
#include "base/not_available.h"

namespace kiv::audio {

// Answers the audio entry points without touching the app or its state: starting, clearing,
// opening the debug transcript and downloading return kNotAvailableText as an error, stopping
// returns a default Status, and the queries give false or empty text.
Status start_recording_impl(const App&, AppState&) { return Err(kNotAvailableText); }
Status stop_recording_impl(AppState&) { return {}; }
bool is_recording_impl(AppState&) { return false; }
std::string get_transcript_impl(const App&) { return {}; }
Status clear_transcript_impl(const App&) { return Err(kNotAvailableText); }
Result<std::string> open_transcript_debug_impl(const App&) { return Err(kNotAvailableText); }
bool check_model_status_impl(const App&) { return false; }
Status download_model_impl(const App&) { return Err(kNotAvailableText); }

}  // namespace kiv::audio
