#include "app/whatsapp/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "zindle/base/bytes.h"

namespace quillmate {

namespace {

constexpr int kQuietZone = 4;  // modules of white around the symbol, as the standard asks

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// libpng reports failures through longjmp; everything that needs destruction lives outside the
// function that may jump, and the output only grows a std::string through a C callback.
struct PNGWriter {
  std::string out;
  static void write(png_structp png, png_bytep data, png_size_t len) {
    auto* self = static_cast<PNGWriter*>(png_get_io_ptr(png));
    self->out.append(reinterpret_cast<const char*>(data), len);
  }
  static void flush(png_structp) {}
};

bool writePNG(PNGWriter& w, const std::vector<png_bytep>& rows, int size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &w, &PNGWriter::write, &PNGWriter::flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, const_cast<png_bytepp>(rows.data()));
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

zindle::Result<std::string> QRCodePNG(std::string_view text) {
  if (text.empty()) return zindle::Error("failed to encode QR code: empty text");
  // No version holds more than 2,953 bytes; longer text is refused before any size conversion.
  if (text.size() > 2953) return zindle::Error("failed to encode QR code: text too long for a QR code");
  errno = 0;
  // Byte mode over the raw bytes: the text may hold any byte, and no mode guess can alter it.
  std::unique_ptr<QRcode, QRcodeFree> qr(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!qr) {
    int e = errno;
    return zindle::Error(std::string("failed to encode QR code: ") +
                         (e == ERANGE ? "text too long for a QR code" : std::strerror(e)));
  }
  const int modules = qr->width;
  const int total = modules + 2 * kQuietZone;
  const int scale = kQRCodeImageSize / total;
  if (scale < 1) return zindle::Error("failed to encode QR code: symbol wider than the image");
  const int offset = (kQRCodeImageSize - modules * scale) / 2;

  // One byte a pixel, white by default; libqrencode marks a dark module with the low bit.
  std::vector<png_byte> pixels(static_cast<std::size_t>(kQRCodeImageSize) * kQRCodeImageSize, 0xff);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if ((qr->data[y * modules + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = pixels.data() + static_cast<std::size_t>(offset + y * scale + dy) * kQRCodeImageSize;
        std::memset(row + offset + x * scale, 0, static_cast<std::size_t>(scale));
      }
    }
  }
  std::vector<png_bytep> rows(kQRCodeImageSize);
  for (int y = 0; y < kQRCodeImageSize; ++y)
    rows[y] = pixels.data() + static_cast<std::size_t>(y) * kQRCodeImageSize;

  PNGWriter w;
  if (!writePNG(w, rows, kQRCodeImageSize)) return zindle::Error("failed to write QR code PNG");
  return std::move(w.out);
}

std::string PNGDataURL(std::string_view png) {
  return "data:image/png;base64," + zindle::Base64Encode(zindle::AsBytes(png));
}

}  // namespace quillmate
