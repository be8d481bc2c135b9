/*
 * Renders log records and sends them to the console sinks. The diag functions filter by a
 * process-wide level and write one line to standard error; the conlog functions have no filter and
 * write to standard output, wrapping records that are too wide. In both, Render only builds the
 * text, while Log and emit look up the sink to decide on colours and width. FatalText writes its
 * line, flushes and ends the process.
 */
#include "console/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "console/output.h"
#include "util/strings.h"

namespace lumadm::console {
namespace {

// Atomic, so the level can be read and changed from several threads without a lock.
std::atomic<LogLevel> g_diag_level{LogLevel::Info};

struct LevelStyle {
  std::string_view short_label;  // diagnostic logger
  std::string_view colour;       // 256-colour palette index
};

LevelStyle diagStyle(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return {"DEBU", "63"};
    case LogLevel::Info: return {"INFO", "86"};
    case LogLevel::Warn: return {"WARN", "192"};
    case LogLevel::Error: return {"ERRO", "204"};
    case LogLevel::Fatal: return {"FATA", "134"};
  }
  // Reached only by a value outside the enumeration; the switch covers every named level.
  return {"INFO", "86"};
}

// An empty value counts as needing quotes so that it shows as e="" and not as a bare "e=". The
// bytes are taken as unsigned, or UTF-8 bytes above 0x7f could compare as negative and pass for
// control characters.
bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

std::string quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Control bytes without a short form become two hex digits: an escape byte is written as
          // \x1b.
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Greedy word wrap of text into lines of at most width columns; a word longer
// than the width gets a line of its own.
std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    std::string_view word = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!word.empty()) {
      // The 1 is the space that would join the word to the line. Widths are counted in bytes, so
      // text outside ASCII wraps earlier than its look on screen suggests.
      if (!cur.empty() && cur.size() + 1 + word.size() > width) {
        lines.push_back(std::move(cur));
        cur.clear();
      }
      if (!cur.empty()) cur += ' ';
      cur += word;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Empty text still yields one empty line, so the caller has a line to put after the record's
  // head.
  if (!cur.empty() || lines.empty()) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace

namespace diag {

void SetLevel(LogLevel level) { g_diag_level.store(level); }
LogLevel GetLevel() { return g_diag_level.load(); }

std::string Render(LogLevel level, std::string_view message, const Fields& fields, bool styled) {
  LevelStyle st = diagStyle(level);
  std::string out = FormatLocalTime(WallNow(), "%Y/%m/%d %H:%M:%S");
  out += ' ';
  out += Paint(fmt::format("1;38;5;{}", st.colour), st.short_label, styled);
  out += ' ';
  // Records quote host tools, servers and peers: their control bytes are shown, not acted on.
  out += EscapeControls(message, true);
  for (const auto& [k, v] : fields) {
    out += ' ';
    out += Paint("2", k + "=", styled);
    out += needsQuotes(v) ? quote(v) : v;
  }
  out += '\n';
  return out;
}

void Log(LogLevel level, std::string_view message, const Fields& fields) {
  // Relies on the order of the LogLevel values, from Debug up to Fatal.
  if (level < GetLevel()) return;
  Write(Target::Stderr, Render(level, message, fields, GetSink(Target::Stderr).styled));
}

}  // namespace diag

namespace conlog {

std::string Render(LogLevel level, std::string_view message, const Fields& fields, bool styled, int width) {
  bool error = level >= LogLevel::Error;
  std::string head = FormatLocalTime(WallNow(), "%Y-%m-%d %H:%M:%S") + " ";
  std::string_view name = error ? "ERROR" : "INFO ";
  // Measured before Paint adds its escape bytes, which take no room on screen. The time with its
  // space is 20, the name 5 and the last space 1, so the indent is 26.
  size_t indent = head.size() + name.size() + 1;
  head += Paint(error ? "1;31" : "1;32", name, styled);
  head += ' ';

  std::vector<std::string> pairs;
  for (const auto& [k, v] : fields) pairs.push_back(Paint("2", k + ":", styled) + " " + v);
  size_t plain = indent + message.size();
  for (const auto& [k, v] : fields) plain += 1 + k.size() + 2 + v.size();

  // The width is held between 20 and 80, whatever the sink reports.
  size_t cols = static_cast<size_t>(std::max(20, std::min(80, width)));
  std::string out = head;
  if (plain <= cols) {
    out += message;
    for (const auto& p : pairs) out += " " + p;
    return out + "\n";
  }
  std::string pad(indent, ' ');
  // At least 10 columns are left for the message: 40 columns give 40 - 26 = 14, while 30 columns
  // would give 4 and are raised to 10.
  size_t room = cols > indent + 10 ? cols - indent : 10;
  auto lines = wrap(message, room);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += pad;
    out += lines[i] + "\n";
  }
  // Each pair gets a line of its own and is not wrapped, however long it is.
  for (const auto& p : pairs) out += pad + p + "\n";
  return out;
}

namespace {
void emit(LogLevel level, std::string_view message, const Fields& fields) {
  Sink sink = GetSink(Target::Stdout);
  Write(Target::Stdout, Render(level, message, fields, sink.styled, sink.width));
}
}  // namespace

void Info(std::string_view message, const Fields& fields) { emit(LogLevel::Info, message, fields); }
void Error(std::string_view message, const Fields& fields) { emit(LogLevel::Error, message, fields); }

}  // namespace conlog

std::string RenderFatal(std::string_view text) {
  std::string out = FormatLocalTime(WallNow(), "%Y/%m/%d %H:%M:%S");
  out.push_back(' ');
  out.append(text).push_back('\n');
  return out;
}

void FatalText(std::string_view text) {
  Write(Target::Stderr, RenderFatal(text));
  // _Exit runs no destructors or exit handlers, so buffered output is flushed by hand first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Background tasks (a spinner) are not waited for.
  std::_Exit(1);
}

}  // namespace lumadm::console
