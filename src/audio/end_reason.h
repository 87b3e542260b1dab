// Why a recording ended. Whoever notices the end (the user, the silence monitor, the writer, the
// audio host) reports it with its reason, and every end then takes the one stop.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../error.h"

namespace quorvel::audio {

enum class EndReason { User, Silence, DiskFull, WriteFailed, SizeLimit, FileLost, MicrophoneLost };

// The reason's name on the wire, as the page's `EndReason` spells it.
const char* end_reason_name(EndReason r);
// Every reason, in the enum's order: the values the name's `switch` knows, so a reason added to the
// enum is named there (the build fails otherwise) and is parsed from then on.
std::span<const EndReason> all_end_reasons();
// The reason of a wire name; none for a name this build does not know.
std::optional<EndReason> parse_end_reason(std::string_view name);
// The recording broke off against the user's intent: the tray shows its error state.
bool is_failure(EndReason r);

struct RecordingEnd {
  EndReason reason = EndReason::User;
  std::string error;  // what the failing part said; empty for the user's stop and silence
};

// A failed write: a full disk (ENOSPC, EDQUOT) or another failure, with the error's text.
RecordingEnd write_failure(const AppError& e);

// Called at most once per recording, on the thread that noticed the end; it must not wait for the
// stop, which waits for that thread.
using EndReported = std::function<void(const RecordingEnd&)>;

}  // namespace quorvel::audio
