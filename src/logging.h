// Structured JSON-lines log: one file per UTC day in the logs folder, a bounded queue of lines and
// one writer thread, so emitting never waits for the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

namespace quorvel::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// A named field value: text, integer, unsigned, boolean or floating point.
using Value = std::variant<std::string, int64_t, uint64_t, bool, double>;
struct Field {
  const char* name;
  Value value;
  Field(const char* n, std::string v) : name(n), value(std::move(v)) {}
  Field(const char* n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(const char* n, const char* v) : name(n), value(std::string(v)) {}
  Field(const char* n, const AppError& e) : name(n), value(e.display()) {}
  Field(const char* n, bool v) : name(n), value(v) {}
  Field(const char* n, int v) : name(n), value(int64_t(v)) {}
  Field(const char* n, long v) : name(n), value(int64_t(v)) {}
  Field(const char* n, long long v) : name(n), value(int64_t(v)) {}
  Field(const char* n, unsigned v) : name(n), value(uint64_t(v)) {}
  Field(const char* n, unsigned long v) : name(n), value(uint64_t(v)) {}
  Field(const char* n, unsigned long long v) : name(n), value(uint64_t(v)) {}
  Field(const char* n, double v) : name(n), value(v) {}
};

// Emits one event; returns at once. Events below INFO are dropped; before init nothing is written.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Error, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, target, msg, f);
}

// Log targets ("quorvel_desktop_lib::upload::worker").
inline constexpr const char* kTargetLib = "quorvel_desktop_lib";

}  // namespace quorvel::logging
