/*
 * Implements the PDF drawing helpers. openCallersPdf opens a caller's PDF, reads it whole and
 * sorts the library's exceptions into caller faults and service faults. writePdf pairs the
 * library's writer with the buffered FileOutput and throws only once the file is closed. The
 * remaining functions add page resources, content streams and formatted numbers.
 */
#include "printer/pdf_drawing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFSystemError.hh>
#include <qpdf/QPDFWriter.hh>
#include <string_view>
#include <utility>

#include "printer/route_errors.h"

namespace printer {

base::Status openCallersPdf(QPDF& pdf, const std::string& path) {
  // The PDF library reports damage by throwing: it stays inside this file.
  try {
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    (void)QPDFPageDocumentHelper(pdf).getAllPages();
    // Writing every object into a discarding pipeline forces each stream to be parsed and decoded,
    // so damage surfaces here.
    Pl_Discard nowhere;
    QPDFWriter walk(pdf);
    walk.setOutputPipeline(&nowhere);
    walk.write();
    return base::Ok();
  } catch (const QPDFSystemError& e) {
    return base::Fail(e.what());
  } catch (const std::bad_alloc& e) {
    return base::Fail(e.what());
  } catch (const std::exception& e) {
    return std::unexpected(inputError(e.what()));
  }
}

namespace {

// The written document's bytes into a file. The library finishes its
// pipelines from destructors too, where nothing may be thrown: the first
// failure of the file is kept, and told once the document is written.
class FileOutput final : public Pipeline {
 public:
  explicit FileOutput(const std::string& path)
      : Pipeline(path.c_str(), nullptr),
        fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)),
        error_(fd_ < 0 ? errno : 0) {}
  ~FileOutput() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(unsigned char const* data, size_t length) override {
    buffer_.append(reinterpret_cast<const char*>(data), length);
    // Gathers up to 256 KiB before writing, so the library's many small writes become few system
    // calls.
    if (buffer_.size() >= kBufferBytes) flush();
  }
  void finish() override { flush(); }

  // The errno of the first failure, the closing included; 0 when there was
  // none.
  int close() {
    flush();
    // Setting fd_ to -1 keeps the destructor from closing the descriptor a second time.
    if (::close(std::exchange(fd_, -1)) != 0 && error_ == 0) error_ = errno;
    return error_;
  }

 private:
  static constexpr size_t kBufferBytes = 256 * 1024;

  void flush() {
    // Retries on EINTR and short writes; after the first error the rest of the buffer is dropped
    // unwritten.
    for (std::string_view rest = buffer_; error_ == 0 && !rest.empty();) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno != EINTR) error_ = errno;
      if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
    }
    buffer_.clear();
  }

  int fd_;
  int error_;
  std::string buffer_;
};

}  // namespace

void writePdf(QPDF& pdf, const std::string& path) {
  FileOutput output(path);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&output);
  writer.write();
  // If writer.write() throws instead, the destructor still closes the file.
  if (const int error = output.close(); error != 0) throw QPDFSystemError("write " + path, error);
}

PageBox visibleBox(QPDFPageObjectHelper& page) {
  const QPDFObjectHandle::Rectangle rect = page.getCropBox(false, false).getArrayAsRectangle();
  PageBox box;
  // Normalises reversed corners: llx 600 and urx 0 give x 0 and width 600.
  box.x = std::min(rect.llx, rect.urx);
  box.y = std::min(rect.lly, rect.ury);
  box.width = std::abs(rect.urx - rect.llx);
  box.height = std::abs(rect.ury - rect.lly);
  return box;
}

std::string addPageResource(QPDFPageObjectHelper& page, const std::string& kind, const std::string& prefix,
                            QPDFObjectHandle object) {
  QPDFObjectHandle resources = page.getAttribute("/Resources", true);
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
    page.getObjectHandle().replaceKey("/Resources", resources);
  }
  QPDFObjectHandle group = resources.getKey(kind);
  if (!group.isDictionary()) {
    group = QPDFObjectHandle::newDictionary();
    resources.replaceKey(kind, group);
  } else if (group.isIndirect()) {
    // Another page may hold the same dictionary: this one gets its own.
    group = group.shallowCopy();
    resources.replaceKey(kind, group);
  }
  int suffix = 0;
  // The name is unique among all of the page's resources, not only those of this kind.
  const std::string name = resources.getUniqueResourceName(prefix, suffix);
  group.replaceKey(name, object);
  return name;
}

void drawOnPage(QPDF& pdf, QPDFPageObjectHelper& page, const std::string& operators, bool onTop) {
  if (onTop) {
    // The existing content is wrapped in q…Q so its graphics state is restored before our
    // operators run.
    page.addPageContents(QPDFObjectHandle::newStream(&pdf, "q\n"), true);
    page.addPageContents(QPDFObjectHandle::newStream(&pdf, "\nQ\n" + operators + "\n"), false);
  } else {
    // Prepended, so the page's own content draws over these operators.
    page.addPageContents(QPDFObjectHandle::newStream(&pdf, operators + "\n"), true);
  }
}

std::string pdfNumber(double value) {
  // Tiny values would print as "0.000000" or "-0.000000"; this avoids a negative zero.
  if (std::abs(value) < 5e-7) return "0";
  std::string text = fmt::format("{:.6f}", value);
  // 1.5 gives "1.500000", then "1.5"; 2 gives "2.000000", then "2.", then "2" once the dot is
  // dropped.
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string pdfMatrix(double a, double b, double c, double d, double e, double f) {
  return fmt::format("{} {} {} {} {} {} cm", pdfNumber(a), pdfNumber(b), pdfNumber(c), pdfNumber(d), pdfNumber(e),
                     pdfNumber(f));
}

}  // namespace printer
