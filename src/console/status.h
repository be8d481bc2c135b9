// Status lines: one logical line on standard output behind a coloured level
// block ("INFO", "SUCCESS", " ERROR "). Formatted variants take fmt "{}"
// placeholders; an lumadm::Error formats as its message.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace lumadm::console {

enum class Level { Info, Success, Error };

// The finished text of a status line, line break included.
std::string RenderStatus(Level level, std::string_view message, bool styled);

void Status(Level level, std::string_view message);

inline void Info(std::string_view message) { Status(Level::Info, message); }
inline void Success(std::string_view message) { Status(Level::Success, message); }
inline void Error(std::string_view message) { Status(Level::Error, message); }

template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Status(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Successf(fmt::format_string<Args...> f, Args&&... args) {
  Status(Level::Success, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Status(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// An empty line on standard output.
void BlankLine();

// Columns padded to their widest cell and three blanks apart, the last
// column unpadded, as kubectl prints them (the first row is the header).
std::string RenderColumns(const std::vector<std::vector<std::string>>& rows);

// A left-aligned table on standard output: the header row, a line of "-"
// under it, columns separated by " | ".
std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows);
void Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace lumadm::console
