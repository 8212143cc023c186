#include "app/whatsapp/qrcode.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <string>
#include <vector>

#include "qr_reader.h"
#include "zindle/base/bytes.h"

namespace quillmate {
namespace {

// A decoded grayscale image.
struct Gray {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;
  bool dark(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x] < 128; }
};

zindle::Result<Gray> readPNG(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return zindle::Error(img.message);
  img.format = PNG_FORMAT_GRAY;
  Gray g;
  g.width = static_cast<int>(img.width);
  g.height = static_cast<int>(img.height);
  g.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, g.px.data(), 0, nullptr)) return zindle::Error(img.message);
  return g;
}

// What the image shows, measured from its pixels alone: where the symbol starts, how many pixels
// a module takes and how many modules a side has.
struct Symbol {
  int left = 0, top = 0, right = 0, bottom = 0;  // white margins in pixels
  int scale = 0, modules = 0;
};

Symbol measure(const Gray& g) {
  Symbol s;
  int minX = g.width, minY = g.height, maxX = -1, maxY = -1;
  for (int y = 0; y < g.height; ++y) {
    for (int x = 0; x < g.width; ++x) {
      if (!g.dark(x, y)) continue;
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
  }
  s.left = minX, s.top = minY, s.right = g.width - 1 - maxX, s.bottom = g.height - 1 - maxY;
  // The top-left finder pattern's outer ring is seven modules wide.
  int run = 0;
  while (minX + run < g.width && g.dark(minX + run, minY)) ++run;
  s.scale = run / 7;
  s.modules = s.scale ? (maxX - minX + 1) / s.scale : 0;
  return s;
}

// The error-correction level written in the symbol's format information (ISO/IEC 18004, read
// around the top-left finder), or -1 when the 15 bits are no valid format code.
// Levels as the standard numbers them: M = 0, L = 1, H = 2, Q = 3.
int formatLevel(const Gray& g, const Symbol& s) {
  auto module = [&](int x, int y) {
    return g.dark(s.left + x * s.scale + s.scale / 2, s.top + y * s.scale + s.scale / 2) ? 1 : 0;
  };
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= module(8, i) << i;
  bits |= module(8, 7) << 6;
  bits |= module(8, 8) << 7;
  bits |= module(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= module(14 - i, 8) << i;
  const int data = (bits ^ 0x5412) >> 10;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  if ((((data << 10) | rem) ^ 0x5412) != bits) return -1;
  return data >> 3;
}

// Bytes that fit each version at level M in byte mode (ISO/IEC 18004, table 7).
constexpr std::array<int, 40> kByteCapacityM = {14,   26,   42,   62,   84,   106,  122,  152,  180,  213,
                                                251,  287,  331,  362,  412,  450,  504,  560,  624,  666,
                                                711,  779,  857,  911,  997,  1059, 1125, 1190, 1264, 1370,
                                                1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

int smallestVersionM(std::size_t bytes) {
  for (int v = 1; v <= 40; ++v) {
    if (static_cast<std::size_t>(kByteCapacityM[v - 1]) >= bytes) return v;
  }
  return 0;
}

// A pairing code as the device shows it: the service's reference and three 44-character keys.
std::string pairingCode() {
  std::string ref = "2@" + std::string(86, 'R');
  for (int i = 0; i < 86; i += 7) ref[2 + i] = static_cast<char>('a' + i % 26);
  return ref +
         ",sQp3yZ0bA7cX9vWm2NnL4kJhGfEdCbAa1234567890/=,"
         "/wXyZ0123456789abcdefghijklmnopqrstuvwxyzAB=,"
         "Zz09+/Yy18Xx27Ww36Vv45Uu54Tt63Ss72Rr81Qq90P=";
}

TEST(QRCodePNG, DecodesToTheTextAt256PixelsWithLevelM) {
  const std::string cases[] = {
      pairingCode(),
      "A",
      "1@ref,with spaces and symbols: <>&\"'%",
      // The longest text that level M holds.
      std::string(2331, 'x'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40) + " (" + std::to_string(text.size()) + " bytes)");
    auto png = QRCodePNG(text);
    ASSERT_TRUE(png) << png.error().Message();

    auto read = testing::ZbarRead(*png);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, text);

    auto img = readPNG(*png);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->width, 256);
    EXPECT_EQ(img->height, 256);
    for (auto p : img->px) ASSERT_TRUE(p == 0 || p == 255) << "grey pixel " << int(p);

    auto s = measure(*img);
    ASSERT_GT(s.scale, 0);
    const int version = smallestVersionM(text.size());
    EXPECT_EQ(s.modules, 17 + 4 * version) << "the smallest version that holds the text at level M";
    EXPECT_EQ(s.scale, 256 / (s.modules + 8)) << "the largest whole module that leaves the quiet zone";
    EXPECT_GE(std::min({s.left, s.top, s.right, s.bottom}), 4 * s.scale) << "quiet zone of four modules";
    EXPECT_LE(std::abs(s.left - s.right), 1) << "centred";
    EXPECT_EQ(s.left, s.top);
    EXPECT_EQ(s.right, s.bottom);
    EXPECT_EQ(formatLevel(*img, s), 0) << "format information names level M";
  }
}

TEST(QRCodePNG, RefusesWhatNoSymbolHolds) {
  for (const auto& text : {std::string(), std::string(2332, 'x'), std::string(100000, 'x')}) {
    auto png = QRCodePNG(text);
    ASSERT_FALSE(png) << text.size();
    EXPECT_TRUE(png.error().Message().starts_with("failed to encode QR code: ")) << png.error().Message();
  }
}

TEST(QRCodePNG, DataURLIsStandardBase64WithPadding) {
  // 1, 2 and 3 bytes over a whole group: two, one and no padding characters.
  EXPECT_EQ(PNGDataURL("\x89PNG"), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(PNGDataURL("\xfb\xffP"), "data:image/png;base64,+/9Q");
  EXPECT_EQ(PNGDataURL("ab"), "data:image/png;base64,YWI=");
  auto png = QRCodePNG(pairingCode());
  ASSERT_TRUE(png);
  auto back = testing::PNGFromDataURL(PNGDataURL(*png));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *png);
}

}  // namespace
}  // namespace quillmate
