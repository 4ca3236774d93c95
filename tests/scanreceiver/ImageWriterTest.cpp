// The PNG and PDF writers and the thumbnail, read back by real decoders:
// libpng, and poppler's pdfimages for the PDF.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ImageWriter.h"
#include "Process.h"
#include "Sandbox.h"
#include "ScanReceiver.h"

using namespace scanreceiver;
using namespace testing_support;

namespace {

// The bits after the last pixel of a 1-bit row mean nothing; decoders may
// give them back as anything.
std::vector<uint8_t> WithoutPadding(const ImageFormat& format, std::vector<uint8_t> pixels) {
  if (format.depth != 1 || format.width % 8 == 0) return pixels;
  size_t rowBytes = RowBytes(format);
  auto mask = static_cast<uint8_t>(0xFF << (8 - format.width % 8));
  for (size_t end = rowBytes; end <= pixels.size(); end += rowBytes) pixels[end - 1] &= mask;
  return pixels;
}

// Rows as SANE delivers them for a format, with a known pattern: sample
// value = (x * 7 + y * 13 + channel * 50) in the sample's range.
std::vector<std::vector<uint8_t>> SaneRows(const ImageFormat& format) {
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t y = 0; y < format.height; ++y) {
    std::vector<uint8_t> row(RowBytes(format), 0);
    for (uint32_t x = 0; x < format.width; ++x) {
      for (int c = 0; c < format.channels; ++c) {
        uint32_t value = x * 7 + y * 13 + static_cast<uint32_t>(c) * 50;
        size_t sample = static_cast<size_t>(x) * format.channels + c;
        if (format.depth == 1) {
          if (value % 3 == 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));  // SANE: 1 is black
        } else if (format.depth == 8) {
          row[sample] = static_cast<uint8_t>(value);
        } else {
          uint16_t wide = static_cast<uint16_t>(value * 257);
          std::memcpy(&row[sample * 2], &wide, 2);  // the machine's byte order
        }
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// The same pattern as a decoder gives it back (PNG and PDF order: 16 bits
// big-endian, 1 bit with 1 meaning white). With highBytes, 16-bit samples
// as their high byte alone, as pdfimages writes them.
std::vector<uint8_t> Expected(const ImageFormat& format, bool highBytes = false) {
  std::vector<uint8_t> pixels;
  for (auto row : SaneRows(format)) {
    NormalizeRow(format, row);
    for (size_t i = 0; i < row.size(); ++i) {
      if (!highBytes || format.depth != 16 || i % 2 == 0) pixels.push_back(row[i]);
    }
  }
  return WithoutPadding(format, pixels);
}

bool Encode(RowSink& sink, const ImageFormat& format) {
  if (!sink.Begin(format)) return false;
  for (auto row : SaneRows(format)) {
    NormalizeRow(format, row);
    if (!sink.WriteRow(row)) return false;
  }
  return sink.Finish();
}

const ImageFormat kFormats[] = {
    {37, 11, 1, 8, 150}, {37, 11, 3, 8, 300}, {19, 5, 1, 16, 75}, {19, 5, 3, 16, 75}, {21, 4, 1, 1, 600},
};

}  // namespace

TEST(ImageWriterTest, PngHoldsEveryPixelOfEveryFormat) {
  Sandbox sandbox;
  for (const ImageFormat& format : kFormats) {
    SCOPED_TRACE(std::to_string(format.channels) + " channel(s), " + std::to_string(format.depth) + " bits");
    std::string path = sandbox.base() + "/image.png";
    FILE* file = std::fopen(path.c_str(), "wb");
    std::unique_ptr<RowSink> png = MakePngWriter(file);
    ASSERT_TRUE(Encode(*png, format)) << png->Error();
    std::fclose(file);
    DecodedImage image = DecodePng(path);
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.width, format.width);
    EXPECT_EQ(image.height, format.height);
    EXPECT_EQ(image.channels, format.channels);
    EXPECT_EQ(image.depth, format.depth);
    EXPECT_EQ(WithoutPadding(format, image.pixels), Expected(format));
  }
}

TEST(ImageWriterTest, PdfHoldsTheImageAtItsResolution) {
  Sandbox sandbox;
  for (const ImageFormat& format : kFormats) {
    SCOPED_TRACE(std::to_string(format.channels) + " channel(s), " + std::to_string(format.depth) + " bits");
    std::string path = sandbox.base() + "/scan.pdf";
    FILE* file = std::fopen(path.c_str(), "wb");
    std::unique_ptr<RowSink> pdf = MakePdfWriter(file);
    ASSERT_TRUE(Encode(*pdf, format)) << pdf->Error();
    std::fclose(file);

    // The page is the image's size at its resolution, in points.
    RunResult info = testing_support::Run("/usr/bin/pdfinfo", {path});
    ASSERT_EQ(info.status, 0) << info.err;
    char size[64];
    std::snprintf(size, sizeof size, "Page size:       %g x %g pts", format.width * 72.0 / format.dpi,
                  format.height * 72.0 / format.dpi);
    EXPECT_NE(info.out.find(size), std::string::npos) << info.out;
    EXPECT_EQ(info.err, "") << "no repair needed";

    // The image as the file declares it, then its pixels taken out (16-bit
    // samples come out as their high byte).
    RunResult list = testing_support::Run("/usr/bin/pdfimages", {"-list", path});
    ASSERT_EQ(list.status, 0) << list.err;
    std::istringstream rows(list.out);
    std::string header;
    std::string rule;
    std::getline(rows, header);
    std::getline(rows, rule);
    std::vector<std::string> columns{std::istream_iterator<std::string>(rows), std::istream_iterator<std::string>()};
    ASSERT_GE(columns.size(), 14u) << list.out;
    // width, height, colour, components, bits, x resolution
    EXPECT_EQ((std::vector<std::string>{columns[3], columns[4], columns[5], columns[6], columns[7], columns[12]}),
              (std::vector<std::string>{std::to_string(format.width), std::to_string(format.height),
                                        format.channels == 3 ? "rgb" : "gray", std::to_string(format.channels),
                                        std::to_string(format.depth), std::to_string(static_cast<int>(format.dpi))}))
        << list.out;
    RunResult images = testing_support::Run("/usr/bin/pdfimages", {"-png", path, sandbox.base() + "/out"});
    ASSERT_EQ(images.status, 0) << images.err;
    DecodedImage image = DecodePng(sandbox.base() + "/out-000.png");
    ASSERT_TRUE(image.ok) << image.error;
    EXPECT_EQ(image.width, format.width);
    EXPECT_EQ(image.height, format.height);
    EXPECT_EQ(image.channels, format.channels);
    // pdfimages gives 16-bit samples back exactly only in their high byte
    // (it goes through its own colour conversion), sometimes as 8-bit images.
    std::vector<uint8_t> pixels = image.pixels;
    if (image.depth == 16) {
      pixels.clear();
      for (size_t i = 0; i < image.pixels.size(); i += 2) pixels.push_back(image.pixels[i]);
    }
    EXPECT_EQ(WithoutPadding(format, pixels), Expected(format, format.depth == 16));
  }
}

TEST(ImageWriterTest, WritersRefuseRowsThatDoNotMatchTheImage) {
  Sandbox sandbox;
  ImageFormat format{4, 2, 1, 8, 100};
  FILE* file = std::fopen((sandbox.base() + "/short.png").c_str(), "wb");
  std::unique_ptr<RowSink> png = MakePngWriter(file);
  ASSERT_TRUE(png->Begin(format));
  std::vector<uint8_t> row(4, 0);
  ASSERT_TRUE(png->WriteRow(row));
  EXPECT_FALSE(png->Finish());
  EXPECT_EQ(png->Error(), "the image ended early");

  std::unique_ptr<RowSink> pdf = MakePdfWriter(file);
  EXPECT_FALSE(pdf->Begin({4, 2, 3, 1, 100}));
  EXPECT_EQ(pdf->Error(), "the scanner sends colour at 1 bit a sample");
  EXPECT_EQ(Unsupported({4, 2, 1, 12, 100}), "the scanner sends 12 bits a sample");
  std::fclose(file);
}

TEST(ImageWriterTest, AWriteThatFailsIsToldAsAFullDisk) {
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  ImageFormat format{64, 64, 3, 8, 100};
  for (auto make : {MakePngWriter, MakePdfWriter}) {
    std::unique_ptr<RowSink> sink = make(full);
    EXPECT_FALSE(Encode(*sink, format));
    EXPECT_EQ(sink->Error(), "the disk is full");
    EXPECT_EQ(sink->WriteErrno(), ENOSPC);
  }
  std::fclose(full);
}

TEST(ImageWriterTest, ThumbnailAveragesBlocksIntoASmallImage) {
  Sandbox sandbox;
  std::string path = sandbox.base() + "/thumb.png";
  // 40 × 20 grey: the left half black, the right half white; at most 10 a side.
  ImageFormat format{40, 20, 1, 8, 300};
  std::unique_ptr<RowSink> thumbnail = MakeThumbnailWriter(path, 10);
  ASSERT_TRUE(thumbnail->Begin(format));
  std::vector<uint8_t> row(40, 0);
  std::fill(row.begin() + 20, row.end(), 255);
  for (int y = 0; y < 20; ++y) ASSERT_TRUE(thumbnail->WriteRow(row));
  ASSERT_TRUE(thumbnail->Finish()) << thumbnail->Error();
  DecodedImage image = DecodePng(path);
  ASSERT_TRUE(image.ok) << image.error;
  EXPECT_EQ(image.width, 10u);
  EXPECT_EQ(image.height, 5u);
  std::vector<uint8_t> expectedRow = {0, 0, 0, 0, 0, 255, 255, 255, 255, 255};
  for (uint32_t y = 0; y < 5; ++y) {
    EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin() + y * 10, image.pixels.begin() + y * 10 + 10), expectedRow);
  }

  // Colour at 16 bits: one averaged pixel of the high bytes.
  ImageFormat colour{4, 4, 3, 16, 300};
  std::unique_ptr<RowSink> small = MakeThumbnailWriter(path, 1);
  ASSERT_TRUE(small->Begin(colour));
  std::vector<uint8_t> wide(4 * 3 * 2, 0);
  for (size_t pixel = 0; pixel < 4; ++pixel) {
    wide[pixel * 6] = pixel % 2 == 0 ? 100 : 200;  // red 100 and 200, high bytes first
    wide[pixel * 6 + 2] = 10;                      // green
  }
  for (int y = 0; y < 4; ++y) ASSERT_TRUE(small->WriteRow(wide));
  ASSERT_TRUE(small->Finish());
  image = DecodePng(path);
  ASSERT_TRUE(image.ok);
  EXPECT_EQ(image.pixels, (std::vector<uint8_t>{150, 10, 0}));
}
