// Installs the process-wide log writing into the logs folder (set-up step 3).
#pragma once

#include <filesystem>

namespace quorvel::logging {

void install(const std::filesystem::path& logs_dir);

}  // namespace quorvel::logging
