#include "printer/pdf_drawing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace printer {

PageBox visibleBox(QPDFPageObjectHelper& page) {
  const QPDFObjectHandle::Rectangle rect = page.getCropBox(false, false).getArrayAsRectangle();
  PageBox box;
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
  const std::string name = resources.getUniqueResourceName(prefix, suffix);
  group.replaceKey(name, object);
  return name;
}

void drawOnPage(QPDF& pdf, QPDFPageObjectHelper& page, const std::string& operators, bool onTop) {
  if (onTop) {
    page.addPageContents(QPDFObjectHandle::newStream(&pdf, "q\n"), true);
    page.addPageContents(QPDFObjectHandle::newStream(&pdf, "\nQ\n" + operators + "\n"), false);
  } else {
    page.addPageContents(QPDFObjectHandle::newStream(&pdf, operators + "\n"), true);
  }
}

std::string pdfNumber(double value) {
  if (std::abs(value) < 5e-7) return "0";
  std::string text = fmt::format("{:.6f}", value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string pdfMatrix(double a, double b, double c, double d, double e, double f) {
  return fmt::format("{} {} {} {} {} {} cm", pdfNumber(a), pdfNumber(b), pdfNumber(c), pdfNumber(d), pdfNumber(e),
                     pdfNumber(f));
}

}  // namespace printer
