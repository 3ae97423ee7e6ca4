// What reading one camera picture costs, per reader kind and picture size,
// with a code in view and without: the scan loop reads at most 3 pictures a
// second per camera, and the aim is 10 ms or less at 640 × 360 with every
// symbology.
//
// Arguments: reader kind (0 "qr", 1 "barcode", 2 every symbology), width,
// height, code in view (0 or 1).

#include <string>

#include <benchmark/benchmark.h>

#include "qr/code_pictures.h"
#include "qr/reader.h"

namespace {

const char* const kModes[] = {"qr", "barcode", ""};

// A label a camera would show for the reader kind: a QR code, or a Code 128
// for the barcode reader; a fifth of the picture's width, or a bit more for
// the longer barcode.
qrtest::Placed labelFor(const std::string& mode, int width, int height) {
  if (mode == "barcode") {
    return {ZXing::BarcodeFormat::Code128, "SPX0123456789", width / 4, height / 3, width / 2, height / 4};
  }
  const int side = width / 5 < height / 2 ? height / 2 : width / 5;
  return {ZXing::BarcodeFormat::QRCode, "ORDER-0123456789", width / 2 - side / 2, height / 4, side, side};
}

void BM_ReadPicture(benchmark::State& state) {
  const std::string mode = kModes[state.range(0)];
  const int width = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  const bool withCode = state.range(3) != 0;
  std::vector<qrtest::Placed> codes;
  if (withCode) codes.push_back(labelFor(mode, width, height));
  const std::string grey = qrtest::GreyPicture(width, height, codes);
  auto reader = qr::NewCameraReader(mode);
  const qr::GreyImage image{reinterpret_cast<const uint8_t*>(grey.data()), width, height, width};

  bool read = false;
  for (auto _ : state) {
    auto result = reader->Decode(image, {.tryHarder = true});
    read = result.has_value();
    benchmark::DoNotOptimize(result);
  }
  if (read != withCode) state.SkipWithError(withCode ? "code not read" : "read a code in an empty picture");
  state.SetLabel(std::string(mode.empty() ? "all" : mode) + (withCode ? " with code" : " empty"));
}

BENCHMARK(BM_ReadPicture)
    ->ArgNames({"kind", "w", "h", "code"})
    ->ArgsProduct({{0, 1, 2}, {640}, {360}, {0, 1}})
    ->ArgsProduct({{0, 1, 2}, {1920}, {1080}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
