// One running instance per data folder: a lock of the folder itself (and of "quorvel.lock" in it,
// which copies of earlier releases lock), held until exit.
#pragma once

#include <filesystem>

#include "error.h"

namespace quorvel {

// Fails with a clear text when another process holds the lock; the lock lives as long as the process.
VoidResult acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace quorvel
