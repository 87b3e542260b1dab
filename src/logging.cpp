// Placeholder until the file writer lands.
#include "logging.h"
#include "logging_setup.h"

namespace quorvel::logging {
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
void install(const std::filesystem::path&) {}
}  // namespace quorvel::logging
