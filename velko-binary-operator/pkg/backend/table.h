// Text tables for the terminal, with ANSI colours: the -i mode's member
// table.
//
// Column widths are byte lengths (the header titles, widened to the longest
// text of the column); padding blanks stand inside the coloured part, so the
// escape sequences do not disturb the alignment.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velko::backend {

// Colour names: "black", "red", "green", "yellow", "blue", "purple",
// "dgreen", "white"; any other name, the empty one included, adds no colour.
struct TableColumn {
  std::string FontColor;
  std::string BackgroundColor;
  bool HeightShow = false;  // bold
  bool UnderLine = false;
  std::string Text;
};

struct TableRow {
  std::vector<TableColumn> Columns;
};

// The header row and the defaults its cells take: a cell without a font or
// background colour takes the header's; a set HeightShow or UnderLine is
// set on every header cell.
struct TableHeader {
  std::string FontColor;
  std::string BackgroundColor;
  bool HeightShow = false;
  bool UnderLine = false;
  TableRow Row;
};

// ESC "[" background code, font code, attribute suffix, the text, ESC "[0m".
std::string Colorize(std::string_view text, std::string_view font_color,
                     std::string_view background_color, bool underline, bool highlight);

// The whole table: separator, header row, separator, then each body row
// followed by a separator, every line ending in a line feed. A null body
// gives the empty text; an empty one the header block alone.
std::string Table(const TableHeader& header, const std::vector<TableRow>* body);

}  // namespace velko::backend
