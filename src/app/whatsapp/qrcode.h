#pragma once

#include <string>
#include <string_view>

#include "zindle/base/error.h"

// QR code images for the page: the pairing codes the phone scans.
namespace quillmate {

// The side of every QR code image, in pixels.
inline constexpr int kQRCodeImageSize = 256;

// `text` (as bytes, in byte mode) as a QR code of error-correction level M, drawn black on white
// into a square grayscale PNG of kQRCodeImageSize pixels. Each module is the same whole number of
// pixels, the largest that fits the symbol with its quiet zone of four modules on every side; the
// symbol is centred and what is left over widens the white border. Fails for empty text or text
// that no QR version holds.
zindle::Result<std::string> QRCodePNG(std::string_view text);

// "data:image/png;base64," followed by the PNG in standard base64 with padding.
std::string PNGDataURL(std::string_view png);

}  // namespace quillmate
