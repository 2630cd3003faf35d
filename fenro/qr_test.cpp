// Tests of the server link escaping and the terminal QR drawing.
#include "fenro/qr.h"

#include <gtest/gtest.h>

#include <regex>

namespace fenro {
namespace {

struct LinkCase {
  bool stream;
  std::string server, password, want;
};

TEST(ServerLink, EscapesLikeAPathSegment) {
  const LinkCase cases[] = {
      {false, "1.2.3.4:1080", "p", "fenro://default%201.2.3.4:1080%20p"},
      {true, "1.2.3.4:1080", "p", "fenro://stream%201.2.3.4:1080%20p"},
      {false, "1.2.3.4:1080", "a b/c%d", "fenro://default%201.2.3.4:1080%20a%20b%2Fc%25d"},
      {false, "h:1", "-_.~$&+:=@", "fenro://default%20h:1%20-_.~$&+:=@"},
      {false, "h:1", "?#;,!*'()[]\"<>\\^`{|}",
       "fenro://default%20h:1%20%3F%23%3B%2C%21%2A%27%28%29"
       "%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {false, "[::1]:1080", "\xc3\xa9\t", "fenro://default%20%5B::1%5D:1080%20%C3%A9%09"},
      {false, "", "", "fenro://default%20%20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerLink(c.stream, c.server, c.password), c.want) << c.password;
  }
}

// Splits the drawing into rows of modules (true = dark), checking every cell's exact form.
std::vector<std::vector<bool>> Modules(const std::string& drawing) {
  static const std::string dark = "\x1b[40m  \x1b[0m", light = "\x1b[47m  \x1b[0m";
  std::vector<std::vector<bool>> rows;
  size_t pos = 0;
  while (pos < drawing.size()) {
    std::vector<bool> row;
    while (drawing[pos] != '\n') {
      if (drawing.compare(pos, dark.size(), dark) == 0) {
        row.push_back(true);
      } else if (drawing.compare(pos, light.size(), light) == 0) {
        row.push_back(false);
      } else {
        ADD_FAILURE() << "unexpected bytes at " << pos;
        return {};
      }
      pos += dark.size();
    }
    ++pos;
    rows.push_back(row);
  }
  return rows;
}

TEST(QRDrawing, SquareWithLightMarginAndFinderPatterns) {
  auto [drawing, err] = QRDrawing("fenro://default%201.2.3.4:1080%20p");
  ASSERT_FALSE(err);
  auto rows = Modules(drawing);
  ASSERT_GE(rows.size(), 23u);  // version 1 (21 modules) plus the margin, at least
  const size_t side = rows.size();
  for (size_t i = 0; i < side; ++i) {
    ASSERT_EQ(rows[i].size(), side) << "row " << i;
    EXPECT_FALSE(rows[0][i] || rows[side - 1][i] || rows[i][0] || rows[i][side - 1]) << i;
  }
  // The top-left finder pattern: a dark 7x7 ring around a light ring around a dark 3x3 core.
  for (size_t y = 0; y < 7; ++y) {
    for (size_t x = 0; x < 7; ++x) {
      bool ring = y == 0 || y == 6 || x == 0 || x == 6;
      bool core = y >= 2 && y <= 4 && x >= 2 && x <= 4;
      EXPECT_EQ(rows[y + 1][x + 1], ring || core) << y << "," << x;
    }
  }
}

TEST(QRDrawing, TooLongTextIsAnError) {
  // Level H holds at most 1273 bytes in one symbol.
  auto [drawing, err] = QRDrawing(std::string(3000, 'a'));
  EXPECT_TRUE(err);
  EXPECT_TRUE(drawing.empty());
}

}  // namespace
}  // namespace fenro
