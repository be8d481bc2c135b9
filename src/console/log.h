// The two levelled loggers and the fatal line.
//
//   diag::   the diagnostic logger on standard error: "2024/05/06 07:08:09 INFO msg key=value";
//            debug records only after SetLevel(Level::Debug).
//   conlog:: the console logger on standard output: "2024-05-06 07:08:09 INFO  msg key: value",
//            wrapped when the record is wider than 80 columns (or the terminal).
//   Fatal    a timestamped line on standard error, then exit status 1.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace lumadm::console {

using Fields = std::vector<std::pair<std::string, std::string>>;

enum class LogLevel { Debug, Info, Warn, Error, Fatal };

namespace diag {

void SetLevel(LogLevel level);
LogLevel GetLevel();

std::string Render(LogLevel level, std::string_view message, const Fields& fields, bool styled);
void Log(LogLevel level, std::string_view message, const Fields& fields = {});

inline void Debug(std::string_view message, const Fields& fields = {}) { Log(LogLevel::Debug, message, fields); }
inline void Info(std::string_view message, const Fields& fields = {}) { Log(LogLevel::Info, message, fields); }
inline void Warn(std::string_view message, const Fields& fields = {}) { Log(LogLevel::Warn, message, fields); }
inline void Error(std::string_view message, const Fields& fields = {}) { Log(LogLevel::Error, message, fields); }

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  // Skip the formatting work when debug records are dropped anyway.
  if (GetLevel() > LogLevel::Debug) return;
  Log(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace diag

namespace conlog {

// width: the columns available (the smaller of 80 and the terminal's).
std::string Render(LogLevel level, std::string_view message, const Fields& fields, bool styled, int width);
void Info(std::string_view message, const Fields& fields = {});
void Error(std::string_view message, const Fields& fields = {});

}  // namespace conlog

std::string RenderFatal(std::string_view text);
[[noreturn]] void FatalText(std::string_view text);
template <typename T>
[[noreturn]] void Fatal(const T& value) {
  FatalText(fmt::format("{}", value));
}

}  // namespace lumadm::console
