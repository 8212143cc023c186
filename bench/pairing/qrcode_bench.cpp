// The QR code image the page shows for each pairing code: encode at level M, draw, write PNG,
// and the data URL around it.
#include <benchmark/benchmark.h>

#include <string>

#include "app/whatsapp/qrcode.h"

namespace {

// A code as the device builds it: the service's reference, then the device's noise key, identity
// key and advertising secret, each 44 characters of base64.
std::string pairingCode() {
  std::string ref = "2@";
  for (int i = 0; ref.size() < 90; ++i) ref += "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/"[i % 38];
  return ref +
         ",8f3QxJ7bK1mZr9wY2cVt6hNp0sLdGaEu5iOkTqWyRz4=,mD0aV7sK2pXw9eQbN4tYc6hLrJ1uGzFi8oEk3WqSn5M=,"
         "Zk1pQ9sW3eRt7yUi2oPa6sDf0gHj4kLz8xCv5bNm1Q0=";
}

void BM_QRCodePNG(benchmark::State& state) {
  const std::string code = pairingCode();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = quillmate::QRCodePNG(code);
    if (!png) {
      state.SkipWithError(png.error().Message().c_str());
      return;
    }
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QRCodePNG)->Unit(benchmark::kMicrosecond);

// What the QR task does for each code item: the PNG and its data URL.
void BM_QRCodeDataURL(benchmark::State& state) {
  const std::string code = pairingCode();
  for (auto _ : state) {
    auto png = quillmate::QRCodePNG(code);
    if (!png) {
      state.SkipWithError(png.error().Message().c_str());
      return;
    }
    auto url = quillmate::PNGDataURL(*png);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_QRCodeDataURL)->Unit(benchmark::kMicrosecond);

}  // namespace
