#include "end_reason.h"

#include <cerrno>
#include <vector>

namespace quorvel::audio {
namespace {

// No default: the compiler names a reason left out. Null for a value past the enum's last.
const char* name_of(EndReason r) {
  switch (r) {
    case EndReason::User: return "user";
    case EndReason::Silence: return "silence";
    case EndReason::DiskFull: return "disk_full";
    case EndReason::WriteFailed: return "write_failed";
    case EndReason::SizeLimit: return "size_limit";
    case EndReason::FileLost: return "file_lost";
    case EndReason::MicrophoneLost: return "microphone_lost";
  }
  return nullptr;
}

}  // namespace

const char* end_reason_name(EndReason r) {
  const char* n = name_of(r);
  return n ? n : "write_failed";
}

std::span<const EndReason> all_end_reasons() {
  // The enum counts up from 0 without gaps: its values are the ones with a name.
  static const std::vector<EndReason> all = [] {
    std::vector<EndReason> v;
    for (int i = 0; name_of(static_cast<EndReason>(i)); ++i) v.push_back(static_cast<EndReason>(i));
    return v;
  }();
  return all;
}

std::optional<EndReason> parse_end_reason(std::string_view name) {
  for (EndReason r : all_end_reasons())
    if (name == name_of(r)) return r;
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
