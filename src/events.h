// The events the host emits to the page and to its own listeners (the tray), by their names on the
// wire. The page's map of the same events is ui/src/lib/events.ts.
#pragma once

namespace quorvel::events {

// The recording's id as a JSON string.
inline constexpr const char* kRecordingStarted = "recording:started";
inline constexpr const char* kRecordingStopped = "recording:stopped";
inline constexpr const char* kRecordingAwaitingConsent = "recording:awaiting_consent";
inline constexpr const char* kRecordingUploaded = "recording:uploaded";
inline constexpr const char* kRecordingProcessed = "recording:processed";
inline constexpr const char* kRecordingFailed = "recording:failed";
// {"id": the recording's id, "reason": the German text of the failure its upload is retried after,
// or null once the upload no longer waits on a retry (deleted meanwhile)}.
inline constexpr const char* kRecordingRetrying = "recording:retrying";
inline constexpr const char* kRecordingSilenceCleared = "recording:silence_cleared";
// {"id": the recording's id, "graceSeconds": seconds until the recording stops by itself}.
inline constexpr const char* kRecordingSilenceWarning = "recording:silence_warning";
// Right after "recording:stopped" for a recording that ended other than by the user's stop:
// {"id": the recording's id, "reason": the `audio::EndReason` by its wire name ("silence",
// "disk_full", "write_failed", "size_limit", "file_lost", "microphone_lost"), "error": what the
// failing part said, empty for silence}. The file keeps what was recorded until then, except
// after "file_lost".
inline constexpr const char* kRecordingInterrupted = "recording:interrupted";

// No payload (null).
inline constexpr const char* kAuthExpired = "auth:expired";
inline constexpr const char* kTrayOpenSettings = "tray:open_settings";
inline constexpr const char* kTrayOpenDashboard = "tray:open_dashboard";

}  // namespace quorvel::events
