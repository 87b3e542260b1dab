// Building and installing the process-wide logger.
#pragma once

#include <filesystem>

#include "logger.h"

namespace quorvel::logging {

// Builds the logger for `logs_dir` and installs it for the whole process. A file that cannot be
// opened stops the program; a second installation is refused with one line on stderr.
void install(const std::filesystem::path& logs_dir);

// The installed logger, or nullptr before install().
Logger* installed();

}  // namespace quorvel::logging
