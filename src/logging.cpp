/*
 * Holds the process-wide logger in an atomic pointer. install() opens a logger and publishes it
 * once with a compare-and-swap, and installed() reads it back. emit() drops levels below INFO
 * before anything else and hands the rest to whichever logger is installed, doing nothing while
 * none is.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "logging.h"
#include "logging_setup.h"

namespace quorvel::logging {
namespace fs = std::filesystem;

namespace {
std::atomic<Logger*> g_installed{nullptr};
}  // namespace

void install(const fs::path& logs_dir) {
  auto logger = Logger::open(logs_dir, timeutil::system_clock());
  if (!logger) {
    std::fprintf(stderr, "initializing rolling file appender failed: %s\n", logger.error().text().c_str());
    std::fflush(stderr);
    std::abort();
  }
  Logger* expected = nullptr;
  // Only the first install wins. A losing call still owns its unique_ptr, which destroys that
  // second logger when the function returns.
  if (!g_installed.compare_exchange_strong(expected, logger->get(), std::memory_order_acq_rel)) {
    std::fprintf(stderr, "logging failed to initialise: a process-wide logger is already installed\n");
    std::fflush(stderr);
    return;
  }
  // Never released: the writer runs until the process ends and nothing flushes it at exit.
  logger->release();
}

Logger* installed() { return g_installed.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  if (Logger* l = g_installed.load(std::memory_order_acquire)) l->emit(level, target, message, fields);
}

}  // namespace quorvel::logging
