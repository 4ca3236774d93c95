/*
 * Encodes an image row by row as PNG, as a one-page PDF or as a reduced PNG thumbnail. The three
 * sinks share the format check and row size at the top, and they keep the first failure in error_,
 * which makes later rows and Finish return false. The PNG and PDF sinks send their bytes through a
 * FileOutput, which holds the first write errno and counts the bytes for the PDF's offsets. The
 * thumbnail sink gathers its pixels in memory and passes them through a PNG sink of its own in
 * Finish.
 */
#include "ImageWriter.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>

namespace scanreceiver {

size_t RowBytes(const ImageFormat& format) {
  if (!Unsupported(format).empty()) return 0;
  // The product is taken in size_t and rounded up to whole bytes: 10 pixels at 1 bit are 10 bits,
  // so 2 bytes.
  size_t bits =
      static_cast<size_t>(format.width) * static_cast<size_t>(format.channels) * static_cast<size_t>(format.depth);
  return (bits + 7) / 8;
}

std::string Unsupported(const ImageFormat& format) {
  if (format.width == 0 || format.height == 0) return "the image has no pixels";
  if (format.width > 1000000 || format.height > 1000000) return "the image is larger than a million pixels a side";
  if (format.channels != 1 && format.channels != 3) return "the image has neither one nor three colour channels";
  if (format.depth != 1 && format.depth != 8 && format.depth != 16) {
    return "the scanner sends " + std::to_string(format.depth) + " bits a sample";
  }
  if (format.depth == 1 && format.channels != 1) return "the scanner sends colour at 1 bit a sample";
  return "";
}

// Running this twice on a row undoes it, so it must be applied exactly once. Rows of 8 bits a
// sample are left as they are.
void NormalizeRow(const ImageFormat& format, std::span<uint8_t> row) {
  if (format.depth == 1) {
    // Padding bits after the last pixel are inverted too; they belong to no pixel.
    for (uint8_t& byte : row) byte = static_cast<uint8_t>(~byte);
  } else if (format.depth == 16 && std::endian::native == std::endian::little) {
    for (size_t index = 0; index + 1 < row.size(); index += 2) std::swap(row[index], row[index + 1]);
  }
}

namespace {

// Writes through a FILE and remembers the first errno that a write met.
class FileOutput {
 public:
  explicit FileOutput(FILE* file) : file_(file) {}
  bool Write(const void* data, size_t size) {
    // After one failure nothing more is written, so a later success cannot hide a gap in the file.
    if (errno_ != 0) return false;
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
      // EIO stands in when the library left errno at 0, because 0 here means that no write failed.
      errno_ = errno != 0 ? errno : EIO;
      return false;
    }
    // The count starts at 0 with this object, so it equals the file offset only if the FILE was at
    // its start.
    written_ += size;
    return true;
  }
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  bool Flush() {
    if (errno_ != 0) return false;
    if (std::fflush(file_) != 0) {
      errno_ = errno != 0 ? errno : EIO;
      return false;
    }
    return true;
  }
  size_t written() const { return written_; }
  int error() const { return errno_; }

 private:
  FILE* file_;
  size_t written_ = 0;
  int errno_ = 0;
};

std::string WriteFailure(int error) {
  if (error == ENOSPC) return "the disk is full";
  if (error == EFBIG) return "the file grew past the largest size this process may write";
  if (error == EDQUOT) return "the disk quota is used up";
  return std::string("the file could not be written: ") + std::strerror(error);
}

// ---- PNG ----

// libpng reports errors by longjmp; every libpng call below happens inside a
// function that set the jump point and holds no object with a destructor.
struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Set anew by each function that calls into libpng through it, since a jump into a function that
  // has already returned is undefined.
  jmp_buf jump;
  // A plain array, because longjmp runs no destructors; longer messages are cut to 199 characters.
  char message[200] = "";
  FileOutput* output = nullptr;
};

// libpng requires that an error handler does not return, so this one keeps the message and jumps
// back to the setjmp of PngBegin, PngRow or PngEnd, which then returns false.
void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  longjmp(state->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngWrite(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  // Turns a failed write into a libpng error, which ends the encoding step through PngError.
  if (!state->output->Write(data, length)) png_error(png, "write failed");
}

void PngFlush(png_structp png) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  // The result is not needed here: a failure stays in the FileOutput and stops the next Write or
  // the Flush in Finish.
  state->output->Flush();
}

bool PngBegin(PngState* state, const ImageFormat* format) {
  if (setjmp(state->jump) != 0) return false;
  png_set_write_fn(state->png, state, PngWrite, PngFlush);
  png_set_IHDR(state->png, state->info, format->width, format->height, format->depth,
               format->channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (format->dpi > 0) {
    // PNG stores pixels per metre: 300 dpi / 0.0254 rounds to 11811.
    auto perMetre = static_cast<png_uint_32>(std::lround(format->dpi / 0.0254));
    png_set_pHYs(state->png, state->info, perMetre, perMetre, PNG_RESOLUTION_METER);
  }
  // Scans are large: a quicker compression level keeps up with the scanner
  // while still giving most of the size reduction.
  png_set_compression_level(state->png, 3);
  png_write_info(state->png, state->info);
  return true;
}

bool PngRow(PngState* state, const uint8_t* row) {
  if (setjmp(state->jump) != 0) return false;
  png_write_row(state->png, row);
  return true;
}

bool PngEnd(PngState* state) {
  if (setjmp(state->jump) != 0) return false;
  png_write_end(state->png, state->info);
  return true;
}

class PngWriter : public RowSink {
 public:
  // state_ points at output_, and libpng later gets the address of state_, so the object must stay
  // where it was built.
  explicit PngWriter(FILE* file) : output_(file) { state_.output = &output_; }
  ~PngWriter() override {
    // Frees the encoder also after a failure halfway, when info may still be null; the FILE is
    // left open.
    if (state_.png != nullptr) png_destroy_write_struct(&state_.png, &state_.info);
  }

  bool Begin(const ImageFormat& format) override {
    if (!error_.empty()) return false;
    std::string why = Unsupported(format);
    if (!why.empty()) return Fail(why);
    format_ = format;
    state_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_, PngError, PngWarning);
    if (state_.png == nullptr) return Fail("the PNG encoder could not start");
    state_.info = png_create_info_struct(state_.png);
    if (state_.info == nullptr) return Fail("the PNG encoder could not start");
    if (!PngBegin(&state_, &format_)) return Failed();
    return true;
  }

  bool WriteRow(std::span<const uint8_t> row) override {
    if (!error_.empty()) return false;
    // A longer row is accepted, and the bytes past the image width are ignored.
    if (row.size() < RowBytes(format_)) return Fail("a row is shorter than the image is wide");
    if (rows_ >= format_.height) return Fail("more rows than the image is high");
    if (!PngRow(&state_, row.data())) return Failed();
    ++rows_;
    return true;
  }

  bool Finish() override {
    if (!error_.empty()) return false;
    if (rows_ != format_.height) return Fail("the image ended early");
    // Data may still sit in the stdio buffer, so a full disk can first show in this flush; it must
    // succeed before the image counts as written.
    if (!PngEnd(&state_) || !output_.Flush()) return Failed();
    return true;
  }

  std::string Error() const override { return error_; }
  int WriteErrno() const override { return output_.error(); }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  bool Failed() {
    // A write errno takes precedence, since libpng's own message would then say no more than
    // "write failed".
    return Fail(output_.error() != 0 ? WriteFailure(output_.error()) : std::string("PNG: ") + state_.message);
  }

  FileOutput output_;
  PngState state_;
  ImageFormat format_;
  uint32_t rows_ = 0;
  std::string error_;
};

// ---- PDF ----

// One page holding one image. The objects, in file order:
//   1 catalog, 2 page tree, 3 page, 4 page content, 5 image, 6 image length.
// The image's length is an indirect object written after the stream, so that
// the compressed bytes can go out as they are made.
class PdfWriter : public RowSink {
 public:
  explicit PdfWriter(FILE* file) : output_(file) {}
  ~PdfWriter() override {
    // The flag limits this to a stream that deflateInit set up.
    if (deflating_) deflateEnd(&stream_);
  }

  bool Begin(const ImageFormat& format) override {
    if (!error_.empty()) return false;
    std::string why = Unsupported(format);
    if (!why.empty()) return Fail(why);
    format_ = format;
    // PDF lengths are in points, 72 to the inch: 2480 pixels at 300 dpi make 595.20 points. With
    // no known resolution, one pixel becomes one point.
    double dpi = format.dpi > 0 ? format.dpi : 72;
    std::string width = Number(format.width * 72.0 / dpi);
    std::string height = Number(format.height * 72.0 / dpi);
    // An image is drawn in a square of side 1, so this matrix stretches it over the whole page.
    std::string content = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";

    // The bytes above 127 in the comment mark the file as binary for programs that would otherwise
    // treat it as text.
    Write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
                  "] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>");
    Object(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    // Written without Object, because the stream stays open for the rows and is closed only in
    // Finish.
    offsets_[5] = output_.written();
    Write("5 0 obj\n<< /Type /XObject /Subtype /Image /Width " + std::to_string(format.width) + " /Height " +
          std::to_string(format.height) + " /ColorSpace " + (format.channels == 3 ? "/DeviceRGB" : "/DeviceGray") +
          " /BitsPerComponent " + std::to_string(format.depth) + " /Filter /FlateDecode /Length 6 0 R >>\nstream\n");
    if (deflateInit(&stream_, 3) != Z_OK) return Fail("the PDF compressor could not start");
    deflating_ = true;
    // Taken after the stream header, so that Finish gets the compressed length by subtraction.
    imageStart_ = output_.written();
    // The writes above ignore their results; FileOutput kept the first error, and one check covers
    // them all.
    return Checked();
  }

  bool WriteRow(std::span<const uint8_t> row) override {
    if (!error_.empty()) return false;
    if (row.size() < RowBytes(format_)) return Fail("a row is shorter than the image is wide");
    if (rows_ >= format_.height) return Fail("more rows than the image is high");
    ++rows_;
    // Passes the exact row size, not row.size(), since surplus bytes would shift all the rows
    // after them.
    return Deflate(row.data(), RowBytes(format_), Z_NO_FLUSH);
  }

  bool Finish() override {
    if (!error_.empty()) return false;
    if (rows_ != format_.height) return Fail("the image ended early");
    // Must come before the length is taken, as zlib may still hold compressed bytes back.
    if (!Deflate(nullptr, 0, Z_FINISH)) return false;
    size_t imageLength = output_.written() - imageStart_;
    Write("\nendstream\nendobj\n");
    Object(6, std::to_string(imageLength));
    size_t xref = output_.written();
    std::string table = "xref\n0 7\n0000000000 65535 f \n";
    for (int object = 1; object <= 6; ++object) {
      char line[32];
      // A cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space,
      // the letter n, a space and the newline.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets_[object]);
      table += line;
    }
    Write(table + "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    output_.Flush();
    return Checked();
  }

  std::string Error() const override { return error_; }
  int WriteErrno() const override { return output_.error(); }

 private:
  static std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
  }
  void Write(const std::string& text) { output_.Write(text); }
  void Object(int number, const std::string& body) {
    offsets_[number] = output_.written();
    Write(std::to_string(number) + " 0 obj\n" + body + "\nendobj\n");
  }
  // Feeds the data to zlib and writes what comes out, in pieces of up to 64 KiB. The size fits
  // zlib's counter, as a row is at most 6,000,000 bytes (a million pixels of 3 samples at 16
  // bits).
  bool Deflate(const uint8_t* data, size_t size, int flush) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    uint8_t buffer[65536];
    int result = Z_OK;
    do {
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      result = deflate(&stream_, flush);
      // Z_BUF_ERROR is not a failure: it only says there was nothing left to do, as when the
      // previous round filled the buffer exactly.
      if (result == Z_STREAM_ERROR) return Fail("the PDF compressor failed");
      if (!output_.Write(buffer, sizeof buffer - stream_.avail_out)) return Checked();
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    return true;
  }
  bool Checked() { return output_.error() == 0 ? true : Fail(WriteFailure(output_.error())); }
  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  FileOutput output_;
  ImageFormat format_;
  z_stream stream_{};
  bool deflating_ = false;
  size_t offsets_[7] = {};
  size_t imageStart_ = 0;
  uint32_t rows_ = 0;
  std::string error_;
};

// ---- Thumbnail ----

class ThumbnailWriter : public RowSink {
 public:
  // A maxSide of 0 becomes 1, since Begin divides by it.
  ThumbnailWriter(std::string path, uint32_t maxSide) : path_(std::move(path)), maxSide_(std::max(1U, maxSide)) {}

  bool Begin(const ImageFormat& format) override {
    std::string why = Unsupported(format);
    if (!why.empty()) return Fail(why);
    format_ = format;
    uint32_t longer = std::max(format.width, format.height);
    // Rounded up so that the longer side fits: for 2480 x 3508 pixels and a limit of 256, (3508 +
    // 255) / 256 gives 14, and the thumbnail becomes 177 x 250.
    factor_ = (longer + maxSide_ - 1) / maxSide_;
    out_.width = std::max(1U, format.width / factor_);
    out_.height = std::max(1U, format.height / factor_);
    out_.channels = format.channels;
    out_.depth = 8;
    sums_.assign(static_cast<size_t>(out_.width) * static_cast<size_t>(out_.channels), 0);
    pixels_.reserve(static_cast<size_t>(out_.width) * out_.height * static_cast<size_t>(out_.channels));
    return true;
  }

  bool WriteRow(std::span<const uint8_t> row) override {
    if (!error_.empty()) return false;
    if (row.size() < RowBytes(format_)) return Fail("a row is shorter than the image is wide");
    // The quotient is the number of thumbnail rows finished so far. With 3508 rows and a factor of
    // 14, the 250 blocks take 3500 rows and the last 8 are skipped.
    if (rowInBlock_ == 0 && pixels_.size() / sums_.size() >= out_.height) return true;  // rows past the last block
    const int channels = format_.channels;
    for (uint32_t x = 0; x < out_.width * factor_; ++x) {
      for (int c = 0; c < channels; ++c) {
        sums_[static_cast<size_t>(x / factor_) * static_cast<size_t>(channels) + static_cast<size_t>(c)] +=
            Sample(row, x, c);
      }
    }
    if (++rowInBlock_ == factor_) {
      const uint64_t count = static_cast<uint64_t>(factor_) * factor_;
      for (uint64_t& sum : sums_) {
        // Adding half the count rounds to the nearest value: a sum of 42 over 4 pixels gives 44 /
        // 4 = 11, where plain division would give 10.
        pixels_.push_back(static_cast<uint8_t>((sum + count / 2) / count));
        sum = 0;
      }
      rowInBlock_ = 0;
    }
    return true;
  }

  bool Finish() override {
    if (!error_.empty()) return false;
    // Counts only complete blocks, so a scan that ended early still gets a thumbnail, only a
    // shorter one.
    out_.height = static_cast<uint32_t>(pixels_.size() / sums_.size());
    if (out_.height == 0) return Fail("the image was too short for a thumbnail");
    FILE* file = std::fopen(path_.c_str(), "wbe");
    if (file == nullptr) return Fail(std::string("the thumbnail could not be written: ") + std::strerror(errno));
    std::unique_ptr<RowSink> png = MakePngWriter(file);
    size_t rowBytes = sums_.size();
    bool ok = png->Begin(out_);
    for (uint32_t y = 0; ok && y < out_.height; ++y) {
      ok = png->WriteRow(std::span<const uint8_t>(pixels_.data() + y * rowBytes, rowBytes));
    }
    ok = ok && png->Finish();
    // The PNG sink outlives the file here, which is fine because its destructor frees only
    // libpng's state. A failing close counts as a failure, as it may be the last write.
    if (std::fclose(file) != 0) ok = false;
    if (!ok) {
      // Leaves no partial PNG behind at the path.
      std::remove(path_.c_str());
      return Fail("the thumbnail could not be written: " + png->Error());
    }
    return true;
  }

  std::string Error() const override { return error_; }
  // The errno of a thumbnail write is not passed on; Error() is the only account of it.
  int WriteErrno() const override { return 0; }

 private:
  // One sample at 8 bits, from the normal form.
  unsigned Sample(std::span<const uint8_t> row, uint32_t x, int c) const {
    switch (format_.depth) {
      case 1:
        // Pixel 10 is in byte 1, shifted right by 7 - 2 = 5; a set bit is white, so 255.
        return (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
      case 16:
        return row[(static_cast<size_t>(x) * format_.channels + c) * 2];  // the high byte
      default:
        return row[static_cast<size_t>(x) * format_.channels + c];
    }
  }
  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  std::string path_;
  uint32_t maxSide_;
  ImageFormat format_;
  ImageFormat out_;
  // Side of the square block of scan pixels that is averaged into one thumbnail pixel.
  uint32_t factor_ = 1;
  uint32_t rowInBlock_ = 0;
  // Running totals for the current row of blocks, one per output sample; 64 bits wide because a
  // block can have a side of a million pixels when maxSide is 1.
  std::vector<uint64_t> sums_;
  // Finished thumbnail rows, one after another without padding, kept until Finish writes them.
  std::vector<uint8_t> pixels_;
  std::string error_;
};

}  // namespace

std::unique_ptr<RowSink> MakePngWriter(FILE* file) { return std::make_unique<PngWriter>(file); }
std::unique_ptr<RowSink> MakePdfWriter(FILE* file) { return std::make_unique<PdfWriter>(file); }
std::unique_ptr<RowSink> MakeThumbnailWriter(std::string path, uint32_t maxSide) {
  return std::make_unique<ThumbnailWriter>(std::move(path), maxSide);
}

}  // namespace scanreceiver
