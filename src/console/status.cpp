#include "console/status.h"

#include <algorithm>

#include "console/output.h"
#include "util/strings.h"

namespace lumadm::console {
namespace {

struct Style {
  std::string_view prefix;
  std::string_view block;    // SGR codes of the prefix block
  std::string_view message;  // SGR codes of the message
};

Style styleOf(Level level) {
  switch (level) {
    case Level::Info: return {"INFO", "30;46", "96"};
    case Level::Success: return {"SUCCESS", "30;42", "32"};
    case Level::Error: return {" ERROR ", "30;101", "91"};
  }
  // Reached when the value is none of the enumerators, which a cast can produce; it shows as INFO.
  return {"INFO", "30;46", "96"};
}

}  // namespace

std::string RenderStatus(Level level, std::string_view message, bool styled) {
  Style st = styleOf(level);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);

  std::string block(1, ' ');
  block.append(st.prefix).push_back(' ');
  // As wide as the block, so continuation lines start under the message: " ERROR " makes a block
  // of 9 characters, 10 with the blank that follows.
  std::string indent(block.size(), ' ');
  std::string out;
  size_t start = 0;
  bool first = true;
  // The test for the end comes after the output, so an empty message still gives one line with its
  // block.
  while (true) {
    size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) out += '\n';
    out += Paint(st.block, first ? block : indent, styled);
    out += ' ';
    // Messages carry text from host tools and servers: their control bytes
    // must not act on the terminal.
    out += Paint(st.message, EscapeControls(line), styled);
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
  return out;
}

void Status(Level level, std::string_view message) {
  Write(Target::Stdout, RenderStatus(level, message, GetSink(Target::Stdout).styled));
}

void BlankLine() { Write(Target::Stdout, "\n"); }

namespace {

// The widest cell of each column over the rows (as many columns as the
// widest row).
std::vector<size_t> ColumnWidths(const std::vector<std::vector<std::string>>& rows, size_t columns = 0) {
  for (const auto& r : rows) columns = std::max(columns, r.size());
  std::vector<size_t> widths(columns, 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  return widths;
}

}  // namespace

std::string RenderColumns(const std::vector<std::vector<std::string>>& rows) {
  const std::vector<size_t> widths = ColumnWidths(rows);
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i)
      out += i + 1 == row.size() ? row[i] : row[i] + std::string(widths[i] - row[i].size() + 3, ' ');
    out += "\n";
  }
  return out;
}

std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> all{header};
  all.insert(all.end(), rows.begin(), rows.end());
  const std::vector<size_t> widths = ColumnWidths(all, header.size());
  const size_t columns = widths.size();

  auto line = [&](const std::vector<std::string>& r) {
    std::string s;
    for (size_t i = 0; i < columns; ++i) {
      std::string cell = i < r.size() ? r[i] : "";
      if (i > 0) s += " | ";
      s += cell;
      // No trailing blanks after the last column.
      if (i + 1 < columns) s += std::string(widths[i] - cell.size(), ' ');
    }
    return s + "\n";
  };
  size_t total = 0;
  for (size_t i = 0; i < columns; ++i) total += widths[i] + (i > 0 ? 3 : 0);

  std::string out = line(header);
  out += std::string(total, '-') + "\n";
  for (const auto& r : rows) out += line(r);
  return out;
}

void Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  Write(Target::Stdout, RenderTable(header, rows));
}

}  // namespace lumadm::console
