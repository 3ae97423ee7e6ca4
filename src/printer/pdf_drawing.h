#pragma once

// Drawing onto the pages of a PDF with the PDF library, shared by the page
// stamp and the image watermarks. Only the module's .cpp files include
// this: it brings the library's headers along.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>

#include "base/error.h"
#include "printer/pdf_pages.h"

namespace printer {

// Opens the caller's PDF into pdf and reads it whole, every object and
// stream the way writing it out does (into nothing), so that damage
// anywhere in it shows now, before anything is made of it. A failure here is
// the caller's (InputRejected of route_errors.h), unless it is the
// service's own: a file it cannot read, memory it cannot have.
base::Status openCallersPdf(QPDF& pdf, const std::string& path);

// Writes the document to the path (mode 0600). Throws, as the PDF library
// does, when the file cannot be written whole (a full disk): the library's
// own file output lets a failed last flush pass unseen.
void writePdf(QPDF& pdf, const std::string& path);

// The part of the page a viewer shows: its crop box, else its media box.
PageBox visibleBox(QPDFPageObjectHelper& page);

// Puts the object into the page's resources of that kind ("/XObject",
// "/ExtGState") under a name no other resource of the page has, and gives
// the name. Inherited resources are copied to the page first, so other
// pages never see it.
std::string addPageResource(QPDFPageObjectHelper& page, const std::string& kind, const std::string& prefix,
                            QPDFObjectHandle object);

// Adds drawing operators on top of the page's content (whose graphics state
// is closed off first, so that none of it leaks into ours) or beneath it.
void drawOnPage(QPDF& pdf, QPDFPageObjectHelper& page, const std::string& operators, bool onTop);

// A number as a PDF content stream writes it: fixed-point, without an
// exponent, trailing zeros dropped.
std::string pdfNumber(double value);

// "a b c d e f cm" for the matrix.
std::string pdfMatrix(double a, double b, double c, double d, double e, double f);

}  // namespace printer
