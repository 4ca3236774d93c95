// Image encoders that take a scan one row at a time, so that memory stays the
// same whatever the page size: PNG through libpng, PDF written by hand with
// one Flate-compressed image (zlib), and a small thumbnail made by averaging
// blocks of pixels as the rows go by.
//
// Rows reach the writers in one normal form (see NormalizeRow): 8 or 16 bits
// a sample (16 in big-endian order), 1 or 3 samples a pixel, or 1 bit a pixel
// with the leftmost pixel in the most significant bit and 1 meaning white.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace scanreceiver {

struct ImageFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 1;  // 1 grey, 3 RGB
  int depth = 8;     // bits a sample: 1 (grey only), 8 or 16
  double dpi = 0;    // 0 when unknown
};

// Bytes in one row of the normal form; 0 for a format the writers do not take.
size_t RowBytes(const ImageFormat& format);
// Whether the writers take the format ("" when they do, else why not).
std::string Unsupported(const ImageFormat& format);

// Turns a row as SANE delivers it (samples in the machine's byte order; for 1
// bit a pixel, 1 meaning black) into the normal form, in place.
void NormalizeRow(const ImageFormat& format, std::span<uint8_t> row);

// Receives a whole image row by row: Begin once, WriteRow height times, Finish.
// After any call has returned false, Error() says why and no further call does
// anything.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool Begin(const ImageFormat& format) = 0;
  virtual bool WriteRow(std::span<const uint8_t> row) = 0;
  virtual bool Finish() = 0;
  virtual std::string Error() const = 0;
  // The errno of a failed write to the file (ENOSPC, EFBIG, EIO …), or 0.
  virtual int WriteErrno() const = 0;
};

// PNG into an open file. The file stays the caller's.
std::unique_ptr<RowSink> MakePngWriter(FILE* file);
// PDF of one page, the image filling it at its resolution, into an open file.
std::unique_ptr<RowSink> MakePdfWriter(FILE* file);

// Averages the rows into an image whose longer side is at most maxSide
// pixels (8 bits a sample, grey or RGB), then writes it as PNG to path on Finish.
std::unique_ptr<RowSink> MakeThumbnailWriter(std::string path, uint32_t maxSide = 256);

}  // namespace scanreceiver
