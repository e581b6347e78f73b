/*
 * Renders coloured terminal tables. Table merges the header defaults into a copy of the header
 * row, and Widen grows one width per column over the header and every body row. AppendRow then
 * pads each cell to its column's width before Colorize wraps it in an ANSI sequence built from the
 * two name-to-code tables.
 */
#include "velko-binary-operator/pkg/backend/table.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velko::backend {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFont = {{
    {"black", "30"}, {"red", "31"}, {"green", "32"}, {"yellow", "33"},
    {"blue", "34"}, {"purple", "35"}, {"dgreen", "36"}, {"white", "37"},
}};
// Each background code ends in ';' so that it joins the font code, e.g. red on green gives
// "41;32".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kBackground = {{
    {"black", "40;"}, {"red", "41;"}, {"green", "42;"}, {"yellow", "43;"},
    {"blue", "44;"}, {"purple", "45;"}, {"dgreen", "46;"}, {"white", "47;"},
}};

// A linear scan; an unknown or empty name gives an empty code, so it adds nothing to the sequence.
template <class Table>
std::string_view Code(const Table& table, std::string_view name) {
  for (const auto& [n, code] : table) {
    if (n == name) return code;
  }
  return {};
}

// Rows may differ in column count: widths grows with zeros to the longest row, and each entry
// keeps the largest byte length seen.
void Widen(std::vector<std::size_t>& widths, const TableRow& row) {
  if (widths.size() < row.Columns.size()) widths.resize(row.Columns.size(), 0);
  for (std::size_t i = 0; i < row.Columns.size(); ++i) {
    widths[i] = std::max(widths[i], row.Columns[i].Text.size());
  }
}

// Indexes widths[i] for each of the row's columns, so widths must cover them; Table ensures this
// by widening over every row first.
void AppendRow(std::string& out, const TableRow& row, const std::vector<std::size_t>& widths) {
  out += '|';
  for (std::size_t i = 0; i < row.Columns.size(); ++i) {
    const TableColumn& c = row.Columns[i];
    std::string padded = c.Text;
    // Padding is added before colouring, so the blanks fall inside the escape sequence.
    if (padded.size() < widths[i]) padded.append(widths[i] - padded.size(), ' ');
    out += Colorize(padded, c.FontColor, c.BackgroundColor, c.UnderLine, c.HeightShow);
    out += '|';
  }
  out += '\n';
}

}  // namespace

std::string Colorize(std::string_view text, std::string_view font_color,
                     std::string_view background_color, bool underline, bool highlight) {
  std::string out = "\x1b[";
  out += Code(kBackground, background_color);
  out += Code(kFont, font_color);
  // E.g. background "red", font "green", underline only gives "\x1b[41;32;4m"; with no colours and
  // no flags the prefix is "\x1b[;22m".
  if (underline && highlight) {
    out += ";1;4m";
  } else if (underline) {
    out += ";4m";
  } else if (highlight) {
    out += ";1m";
  } else {
    out += ";22m";
  }
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string Table(const TableHeader& header, const std::vector<TableRow>* body) {
  if (body == nullptr) return "";
  // A copy, so the caller's header stays unchanged while the defaults are filled in.
  TableRow head = header.Row;
  for (TableColumn& c : head.Columns) {
    if (c.FontColor.empty()) c.FontColor = header.FontColor;
    if (c.BackgroundColor.empty()) c.BackgroundColor = header.BackgroundColor;
    if (header.UnderLine) c.UnderLine = true;
    if (header.HeightShow) c.HeightShow = true;
  }
  std::vector<std::size_t> widths;
  Widen(widths, head);
  for (const TableRow& row : *body) Widen(widths, row);

  // Widths {3, 5} give "+---+-----+" followed by a line feed.
  std::string separator = "+";
  for (std::size_t w : widths) {
    separator.append(w, '-');
    separator += '+';
  }
  separator += '\n';

  std::string out = separator;
  AppendRow(out, head, widths);
  out += separator;
  for (const TableRow& row : *body) {
    AppendRow(out, row, widths);
    out += separator;
  }
  return out;
}

}  // namespace velko::backend
