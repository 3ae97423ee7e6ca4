// Watermarks drawn onto PDFs by hand with the PDF library: the page stamp
// of rendered watermark pages and the picture stamps, checked on the
// drawing matrix written into each page and on Ghostscript's renders.

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pdf_probe.h"
#include "printer/image_watermark.h"
#include "printer/pdf_stamp.h"
#include "printer/route_errors.h"
#include "printer_world.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using printertest::Fill;
using printertest::RenderGrey;
using printertest::WriteFilledPage;

// 36 dpi is half of the 72 points per inch, so each pixel covers 2 points and the 288 x 432 label
// renders as 144 x 216 pixels.
constexpr int kDpi = 36;

// The six numbers of the matrix set right before the operator that draws
// the named kind of resource ("/Fx" forms, "/Im" pictures); empty when none.
std::vector<double> matrixBefore(const std::string& content, const std::string& resource) {
  // Finds the first " /Fx" (or other resource) draw, then the last " cm" before it, and parses the
  // six words that precede that cm. For example, "q 2 0 0 2 0 0 cm /Fx0 Do" gives {2, 0, 0, 2, 0,
  // 0}.
  const size_t draw = content.find(" " + resource);
  if (draw == std::string::npos) return {};
  // rfind with a start position only matches a " cm" that begins at or before the draw.
  const size_t cm = content.rfind(" cm", draw);
  if (cm == std::string::npos) return {};
  std::vector<std::string> words;
  std::istringstream in(content.substr(0, cm));
  for (std::string word; in >> word;) words.push_back(word);
  if (words.size() < 6) return {};
  std::vector<double> numbers;
  // std::stod throws if any of the six words is not a number, which fails the test with an
  // exception.
  for (size_t i = words.size() - 6; i < words.size(); ++i) numbers.push_back(std::stod(words[i]));
  return numbers;
}

// ASSERT_EQ inside a helper returns only from the helper, so the calling test goes on after a
// wrong-sized matrix.
void expectMatrix(const std::vector<double>& got, const std::vector<double>& want, double tolerance = 0.01) {
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "element " << i;
}

// The search resumes one character past each match, so overlapping occurrences are counted too.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PdfWatermarkTest : public testing::Test {
 protected:
  // All files of one test go under the fixture's own temporary directory.
  fs::path path(const std::string& name) const { return dir_.path() / name; }

  // A 4x6 in label of the given pages: left half light grey, right half
  // mid grey (0.95 and 0.5).
  fs::path label(int pages = 1) const {
    const fs::path file = path("label.pdf");
    printertest::WriteLabel(file, pages);
    return file;
  }

  testsupport::TempDir dir_;
};

TEST_F(PdfWatermarkTest, TheStampIsCentredAtThePagesWidthOrHeightKeepingItsProportions) {
  struct Case {
    std::string rule;
    int width;
    int height;
    std::vector<double> matrix;
  };
  // With the label at 288 x 432, a watermark wider than high is scaled to the label's width and
  // one higher than wide to its height, then centred. For 400 x 100, scale = 288/400 = 0.72,
  // height 72, y = (432 - 72)/2 = 180. For 100 x 400, scale = 432/400 = 1.08, width 108, x = (288
  // - 108)/2 = 90. For 300 x 320, scale = 432/320 = 1.35, width 405, x = (288 - 405)/2 = -58.5.
  const std::vector<Case> cases = {
      {"the label's own size covers it exactly", 288, 432, {1, 0, 0, 1, 0, 0}},
      {"a smaller one of the same shape grows to cover it", 144, 216, {2, 0, 0, 2, 0, 0}},
      {"wider than high: the page's width", 400, 100, {0.72, 0, 0, 0.72, 0, 180}},
      {"higher than wide: the page's height", 100, 400, {1.08, 0, 0, 1.08, 90, 0}},
      {"higher than wide, yet wider than the page in proportion: not shrunk to fit",
       300,
       320,
       {1.35, 0, 0, 1.35, -58.5, 0}},
  };
  // One label serves every case; the watermark and output files are overwritten on each pass.
  const fs::path base = label();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.rule);
    const fs::path watermark = path("wm.pdf");
    WriteFilledPage(watermark, test.width, test.height, {{0}});
    const fs::path out = path("out.pdf");
    // The final true puts the watermark on top of the label's content.
    ASSERT_TRUE(printer::mergePdfFiles(base.string(), watermark.string(), out.string(), true));
    expectMatrix(matrixBefore(printertest::PageContent(out, 1), "/Fx"), test.matrix);
  }

  // The wide band, drawn: black across the middle, the label above and below.
  const fs::path watermark = path("band.pdf");
  // Scaled by 0.72, this band covers the full width between y = 180 and y = 252 points.
  WriteFilledPage(watermark, 400, 100, {{0}});
  const fs::path out = path("band-out.pdf");
  ASSERT_TRUE(printer::mergePdfFiles(base.string(), watermark.string(), out.string(), true));
  const auto page = RenderGrey(out, 1, kDpi);
  // Both points are at y = 216, inside the band, one in each half of the label.
  EXPECT_EQ(page.at(72, 216, kDpi), 0);
  EXPECT_EQ(page.at(216, 216, kDpi), 0);
  // Below the band in the left half, the light grey 0.95 renders as about 242. Above the band in
  // the right half, the mid grey 0.5 renders as about 127.
  EXPECT_GT(page.at(72, 100, kDpi), 230);
  EXPECT_NEAR(page.at(216, 330, kDpi), 127, 3);
}

TEST_F(PdfWatermarkTest, OnePageGoesOntoEveryPageSeveralGoPageByPageOnTopOrBeneath) {
  const fs::path base = label(3);
  const fs::path single = path("single.pdf");
  // The fields are grey 0, x 0, y 0, w 100, h 100.
  WriteFilledPage(single, 288, 432, {{0, 0, 0, 100, 100}});  // a black square at the lower left
  const fs::path two = path("two.pdf");
  printertest::WritePostScriptPdf(
      two,
      "%!PS\n<< /PageSize [288 432] >> setpagedevice\n0 setgray 0 0 100 100 rectfill showpage\n"
      "0.3 setgray 0 0 100 100 rectfill showpage\n");
  struct Case {
    std::string rule;
    fs::path watermark;
    bool onTop;
    std::vector<int> levels;  // inside the square, pages 1 to 3
  };
  // With two watermark pages, page 1 takes the first and pages 2 and 3 take the last, whose 0.3
  // grey renders as 0.3 * 255 ≈ 76. When drawn beneath, the label's light grey (about 242) hides
  // the square.
  const std::vector<Case> cases = {
      {"one page onto every page", single, true, {0, 0, 0}},
      {"page by page, the last one onto the rest", two, true, {0, 76, 76}},
      {"beneath the label's content", two, false, {242, 242, 242}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.rule);
    const fs::path out = path("out.pdf");
    ASSERT_TRUE(printer::mergePdfFiles(base.string(), test.watermark.string(), out.string(), test.onTop));
    ASSERT_EQ(printertest::PageCount(out), 3);
    for (int page = 1; page <= 3; ++page) {
      const auto grey = RenderGrey(out, page, kDpi);
      // (50, 50) lies inside the 100-point square. (50, 300) lies outside it but still in the
      // label's light left half.
      EXPECT_NEAR(grey.at(50, 50, kDpi), test.levels[static_cast<size_t>(page - 1)], 3) << "page " << page;
      EXPECT_NEAR(grey.at(50, 300, kDpi), 242, 3) << "outside the square, page " << page;
    }
  }
}

// An unreadable watermark is reported with the "read watermark failed: " prefix, while an
// unreadable label is not, so the message tells which input failed.
TEST_F(PdfWatermarkTest, StampFailuresAndTheLabelsPageSize) {
  const fs::path base = label();
  const fs::path notPdf = path("note.txt");
  testsupport::WriteFile(notPdf, "not a PDF");
  const fs::path watermark = path("wm.pdf");
  WriteFilledPage(watermark, 288, 432, {{0}});

  auto unreadable = printer::mergePdfFiles(base.string(), notPdf.string(), path("out.pdf").string(), true);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("read watermark failed: ")) << unreadable.error().message();
  auto badLabel = printer::mergePdfFiles(notPdf.string(), watermark.string(), path("out.pdf").string(), true);
  ASSERT_FALSE(badLabel);
  EXPECT_FALSE(badLabel.error().message().starts_with("read watermark failed")) << badLabel.error().message();

  // 288 x 432 points divided by 72 gives inches, written with four decimals.
  const printer::PageSizeText size = printer::labelPageSize(base.string());
  EXPECT_EQ(size.width, "4.0000in");
  EXPECT_EQ(size.height, "6.0000in");
  // A file that does not read as a PDF yields empty strings rather than an error.
  const printer::PageSizeText none = printer::labelPageSize(notPdf.string());
  EXPECT_EQ(none.width, "");
  EXPECT_EQ(none.height, "");
}

// ---------------------------------------------------------------------------
// Pictures.

std::string png(int width, int height, int channels,
                const std::function<std::vector<unsigned char>(int x, int y)>& pixel) {
  // Pixels are laid out row by row from the top. The callback must return exactly `channels`
  // bytes, because the stride below is width * channels.
  std::vector<unsigned char> data;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto value = pixel(x, y);
      data.insert(data.end(), value.begin(), value.end());
    }
  }
  std::string out;
  // stb calls this writer with the encoded bytes, possibly in several pieces, and each piece is
  // appended to the string passed as the context.
  stbi_write_png_to_func([](void* context, void* bytes,
                            int size) { static_cast<std::string*>(context)->append(static_cast<char*>(bytes), size); },
                         &out, width, height, channels, data.data(), width * channels);
  return out;
}

// Three channels of zeros give an opaque black RGB picture.
std::string blackPicture(int width, int height) {
  return png(width, height, 3, [](int, int) { return std::vector<unsigned char>{0, 0, 0}; });
}

// Page 300 x 400. A positive Width sizes the picture to the page's width (or to its height when
// the picture is higher than wide); Width 0 gives half the width. Rotation 0 lays the picture
// along the page diagonal, about 53.13 degrees. The rotated picture's bounding box has its
// lower-left corner at the offset. For example, 200 x 100 at 90 degrees becomes 300 x 150, and the
// matrix {0, 300, -150, 0, 150, 0} maps it to x 0..150, y 0..300.
TEST(ImagePlacement, SizeRotationAndAnchor) {
  const printer::PageBox page{0, 0, 300, 400};
  const double diagonal = std::atan2(400.0, 300.0);  // 53.13 degrees
  struct Case {
    std::string rule;
    printer::PageBox page;
    int imageWidth, imageHeight;
    double x, y, width, rotation;
    printer::ImageMatrix want;
  };
  const double c = std::cos(diagonal), s = std::sin(diagonal);
  const double c2 = std::cos(diagonal - M_PI / 2), s2 = std::sin(diagonal - M_PI / 2);
  // In the diagonal cases, e and f put the picture's centre at the centre of its bounding box. The
  // box is 150c + 75s wide, so e = box/2 - 75c + 37.5s. At 180 degrees with Width 0 and offset
  // (10, 20), the 150 x 75 picture spans x 10..160 and y 20..95.
  const std::vector<Case> cases = {
      {"width above 0: the page's width, upright at 90", page, 200, 100, 0, 0, 12, 90, {0, 300, -150, 0, 150, 0}},
      {"width 0: half the page's width", page, 200, 100, 10, 20, 0, 180, {-150, 0, 0, -75, 160, 95}},
      {"higher than wide: the page's height", page, 100, 200, 0, 0, 1, -90, {0, -200, 400, 0, 0, 200}},
      {"rotation 0 lies along the diagonal",
       page,
       200,
       100,
       0,
       0,
       0,
       0,
       {150 * c, 150 * s, -75 * s, 75 * c, (150 * c + 75 * s) / 2 - 75 * c + 37.5 * s,
        (150 * s + 75 * c) / 2 - 75 * s - 37.5 * c}},
      {"a higher picture turns 90 degrees less",
       page,
       100,
       200,
       0,
       0,
       12,
       0,
       {200 * c2, 200 * s2, -400 * s2, 400 * c2, (std::abs(200 * c2) + std::abs(400 * s2)) / 2 - 100 * c2 + 200 * s2,
        (std::abs(200 * s2) + std::abs(400 * c2)) / 2 - 100 * s2 - 200 * c2}},
      {"the offset counts from the crop box's corner, in two decimals",
       printer::PageBox{10, 20, 300, 400},
       200,
       100,
       5.004,
       6.006,
       12,
       90,
       {0, 300, -150, 0, 10 + 5 + 150, 20 + 6.01}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.rule);
    printer::WatermarkItem item;
    item.X = test.x;
    item.Y = test.y;
    item.Width = test.width;
    item.Height = 999;  // never counts
    item.Rotation = test.rotation;
    auto got = printer::imagePlacement(test.page, test.imageWidth, test.imageHeight, item);
    ASSERT_TRUE(got) << got.error().message();
    expectMatrix({got->a, got->b, got->c, got->d, got->e, got->f},
                 {test.want.a, test.want.b, test.want.c, test.want.d, test.want.e, test.want.f}, 1e-6);
  }
  // 180 itself is accepted (the 180-degree case above passes); just beyond it is refused, and the
  // message shows the rotation with two decimals.
  printer::WatermarkItem tooFar;
  tooFar.Rotation = 180.01;
  auto refused = printer::imagePlacement(page, 10, 10, tooFar);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rotation 180.01 is outside -180 to 180");
}

class ImageWatermarkTest : public PdfWatermarkTest {
 protected:
  // A white document of pages 300 x 400 points.
  fs::path document(int pages) const {
    // Each page sets its own page size and is painted white, so the stamped pictures show against
    // level 255.
    std::string ps;
    for (int i = 0; i < pages; ++i)
      ps += "<< /PageSize [300 400] >> setpagedevice 1 setgray 0 0 300 400 rectfill showpage\n";
    const fs::path file = path("doc.pdf");
    printertest::WritePostScriptPdf(file, "%!PS\n" + ps);
    return file;
  }

  printer::WatermarkItem item(int64_t page, const std::string& picture, double opacity = 0,
                              double rotation = 0.01) const {
    // Width 1 makes the picture span the page's width. The default rotation of 0.01 degrees keeps
    // the picture almost level, since rotation 0 would lay it along the diagonal.
    printer::WatermarkItem entry;
    entry.ImagePath = (dir_.path() / picture).string();
    entry.Page = page;
    entry.Width = 1;
    entry.Opacity = opacity;
    entry.Rotation = rotation;
    return entry;
  }
};

// Each 100 x 50 picture becomes 300 x 150 across the bottom of the page. Opacity 0 (explicit or by
// default) draws as solid black, just like 1.0 on page 5 would, and 0.5 gives about 127. On page 4
// the left half is transparent, so the page stays white (255) at x = 75.
TEST_F(ImageWatermarkTest, PicturesLandWhereTheirItemsSayWithTheirOpacityAndTransparency) {
  testsupport::WriteFile(path("black.png"), blackPicture(100, 50));
  testsupport::WriteFile(path("grey.png"), png(100, 50, 1, [](int, int) { return std::vector<unsigned char>{128}; }));
  // Left half transparent, right half opaque black.
  testsupport::WriteFile(path("half.png"), png(100, 50, 4, [](int x, int) {
                           return std::vector<unsigned char>{0, 0, 0, static_cast<unsigned char>(x < 50 ? 0 : 255)};
                         }));
  const fs::path input = document(5);
  const fs::path output = path("stamped.pdf");
  // Page 5 has two items; only the later grey one is drawn, which the single Do below confirms.
  const std::vector<printer::WatermarkItem> items = {
      item(1, "black.png"), item(2, "black.png", 0.5), item(3, "black.png", 0),
      item(4, "half.png"),  item(5, "black.png", 1.0), item(5, "grey.png"),  // the later item for page 5 wins
  };
  ASSERT_TRUE(printer::AddWatermarks(input.string(), output.string(), items));

  struct Expect {
    int page;
    int left;   // level at (75, 75): inside the picture's left half
    int right;  // level at (225, 75)
  };
  // The picture spans the page's width and the lower 150 points.
  for (const Expect& want : std::vector<Expect>{{1, 0, 0}, {2, 127, 127}, {3, 0, 0}, {4, 255, 0}, {5, 128, 128}}) {
    SCOPED_TRACE("page " + std::to_string(want.page));
    const auto grey = RenderGrey(output, want.page, kDpi);
    EXPECT_NEAR(grey.at(75, 75, kDpi), want.left, 3);
    EXPECT_NEAR(grey.at(225, 75, kDpi), want.right, 3);
    // (150, 300) lies above the picture's 150 points, so the page there stays white.
    EXPECT_EQ(grey.at(150, 300, kDpi), 255);
    const std::string content = printertest::PageContent(output, want.page);
    EXPECT_EQ(count(content, " Do"), 1u);
    // At 0.01 degrees, b = 300 sin ≈ 0.0524 and c = -150 sin ≈ -0.0262, and centring in the
    // bounding box gives e ≈ 0.0262 and f = 0.
    expectMatrix(matrixBefore(content, "/Im"), {300, 0.0524, -0.0262, 150, 0.0262, 0});
  }
  // Only the half-transparent picture sets a graphics state of its own.
  EXPECT_EQ(count(printertest::PageContent(output, 2), " gs"), count(printertest::PageContent(output, 3), " gs") + 1);
}

// Any one bad item fails the whole call. The messages are matched as prefixes, so "not a picture"
// also matches a longer text.
TEST_F(ImageWatermarkTest, ItemsThatCannotBeStampedFailTheWhole) {
  testsupport::WriteFile(path("black.png"), blackPicture(10, 10));
  testsupport::WriteFile(path("text.png"), "not a picture");
  // A picture whose header claims 6000 x 5000 pixels: refused before decoding.
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x17\x70\0\0\x13\x88\x08\x02\0\0\0\0\0\0\0", 33);
  // The length of 33 is given explicitly because the bytes contain zeros, which would otherwise
  // end the string early.
  testsupport::WriteFile(path("huge.png"), huge);
  const fs::path input = document(3);
  struct Case {
    std::string rule;
    std::vector<printer::WatermarkItem> items;
    std::string error;
  };
  // "a replaced item still counts" shows that every item is checked, not only the one that wins
  // for its page.
  const std::vector<Case> cases = {
      {"a page beyond the document", {item(5, "black.png")}, "page 5 is beyond the document's 3 pages"},
      {"no items", {}, "no watermarks to apply"},
      {"rotation out of range",
       {item(1, "black.png", 0, 200)},
       "failed to create watermark config for page 1: rotation 200.00 is outside -180 to 180"},
      {"not a picture",
       {item(2, "text.png")},
       "failed to create watermark config for page 2: not a picture that can be read"},
      {"a replaced item still counts",
       {item(1, "text.png"), item(1, "black.png")},
       "failed to create watermark config for page 1: not a picture"},
      {"too many pixels",
       {item(1, "huge.png")},
       "failed to create watermark config for page 1: a picture of 6000x5000 pixels is beyond the limit of 25000000 "
       "pixels"},
      {"a missing picture",
       {item(3, "gone.png")},
       "failed to create watermark config for page 3: cannot read the picture"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.rule);
    auto stamped = printer::AddWatermarks(input.string(), path("out.pdf").string(), test.items);
    ASSERT_FALSE(stamped);
    EXPECT_TRUE(stamped.error().message().starts_with(test.error)) << stamped.error().message();
  }
  testsupport::WriteFile(path("bad.pdf"), "%PDF-1.4 broken");
  // A broken input document fails as well; only the failure itself is checked here.
  EXPECT_FALSE(printer::AddWatermarks(path("bad.pdf").string(), path("out.pdf").string(), {item(1, "black.png")}));
}

// Where a stamp fails tells whose the failure is: damage anywhere in the
// caller's document, found as it is read whole, is the caller's; an output
// that cannot be written is the service's.
TEST_F(ImageWatermarkTest, AStampFailsAsTheCallersOnlyWhenTheDocumentIsDamaged) {
  // The damaged copy differs from the sound label only in the eight flipped /ID bytes.
  const fs::path sound = label();
  const fs::path damaged = path("damaged.pdf");
  testsupport::WriteFile(damaged, printertest::DamagedInside(testsupport::ReadFile(sound)));
  const fs::path watermark = path("wm.pdf");
  WriteFilledPage(watermark, 288, 432, {{0}});
  testsupport::WriteFile(path("black.png"), blackPicture(10, 10));
  // std::map iterates by name, so "page stamp" runs before "pictures"; both write to the same
  // outputs in turn.
  const std::map<std::string, std::function<base::Status(const fs::path&, const std::string&)>> stamps = {
      {"page stamp",
       [&](const fs::path& input, const std::string& output) {
         return printer::mergePdfFiles(input.string(), watermark.string(), output, true);
       }},
      {"pictures",
       [&](const fs::path& input, const std::string& output) {
         return printer::AddWatermarks(input.string(), output, {item(1, "black.png")});
       }},
  };
  enum class Outcome { Stamped, Callers, Services };
  struct Case {
    std::string rule;
    fs::path input;
    std::string output;
    Outcome outcome;
    std::string message;  // the start of the failure's text
  };
  // Writing to /dev/full fails for lack of space while the input is sound, so that failure belongs
  // to the service and not to the caller.
  const std::vector<Case> cases = {
      {"a sound label", sound, path("out.pdf").string(), Outcome::Stamped, ""},
      {"a label damaged inside", damaged, path("out.pdf").string(), Outcome::Callers,
       "operation for string attempted on object of type null"},
      {"an output that cannot be written", sound, "/dev/full", Outcome::Services, ""},
  };
  for (const auto& [stamp, run] : stamps) {
    for (const Case& test : cases) {
      SCOPED_TRACE(stamp + ": " + test.rule);
      const base::Status stamped = run(test.input, test.output);
      if (test.outcome == Outcome::Stamped) {
        EXPECT_TRUE(stamped) << stamped.error().message();
        EXPECT_EQ(printertest::PageCount(test.output), 1);
        continue;
      }
      ASSERT_FALSE(stamped);
      // causedByInput must be true only for the damaged label and false when the output cannot be
      // written.
      EXPECT_EQ(printer::causedByInput(stamped.error()), test.outcome == Outcome::Callers) << stamped.error().message();
      EXPECT_TRUE(stamped.error().message().starts_with(test.message)) << stamped.error().message();
    }
  }
}

}  // namespace
