#include "end_reason.h"

#include <cerrno>

namespace quorvel::audio {

const char* end_reason_name(EndReason r) {
  switch (r) {
    case EndReason::User: return "user";
    case EndReason::Silence: return "silence";
    case EndReason::DiskFull: return "disk_full";
    case EndReason::WriteFailed: return "write_failed";
    case EndReason::SizeLimit: return "size_limit";
    case EndReason::FileLost: return "file_lost";
    case EndReason::MicrophoneLost: return "microphone_lost";
  }
  return "write_failed";
}

std::optional<EndReason> parse_end_reason(std::string_view name) {
  // Every reason, in the enum's order (a test checks each name comes back).
  for (EndReason r : {EndReason::User, EndReason::Silence, EndReason::DiskFull, EndReason::WriteFailed,
                      EndReason::SizeLimit, EndReason::FileLost, EndReason::MicrophoneLost})
    if (name == end_reason_name(r)) return r;
  return std::nullopt;
}

bool is_failure(EndReason r) {
  switch (r) {
    case EndReason::User:
    case EndReason::Silence: return false;
    case EndReason::DiskFull:
    case EndReason::WriteFailed:
    case EndReason::SizeLimit:
    case EndReason::FileLost:
    case EndReason::MicrophoneLost: return true;
  }
  return true;
}

RecordingEnd write_failure(const AppError& e) {
  const auto os = e.os_error();
  const bool full = os && (*os == ENOSPC || *os == EDQUOT);
  return {full ? EndReason::DiskFull : EndReason::WriteFailed, e.text()};
}

}  // namespace quorvel::audio
