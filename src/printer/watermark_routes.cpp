/*
 * Serves the two watermark routes. htmlWatermarkHandler takes a label PDF, either uploaded or
 * downloaded. It renders a watermark PDF the size of the label's page, from either a user template
 * run over per-page JSON records or a given watermark page address, then stamps it onto the label.
 * watermarkHandler instead places uploaded pictures on the PDF's pages as a JSON config describes.
 * Both work inside a RequestFolder, name their files with one nanosecond stamp, and answer with
 * the resulting PDF as a download or with an error reply.
 */
#include "printer/watermark_routes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "api/api.h"
#include "api/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "printer/image_watermark.h"
#include "printer/origins.h"
#include "printer/pdf_pages.h"
#include "printer/pdf_stamp.h"
#include "printer/renderer.h"
#include "printer/route_errors.h"
#include "printer/seams.h"
#include "printer/upload_form.h"

namespace printer {

namespace {

constexpr const char* kPdfType = "application/pdf";
// Template data nested deeper than this is refused.
constexpr size_t kMaxDataNesting = 500;

// One entry of the picture route's placement list.
struct watermarkRequestItem {
  int64_t Page = 0;
  std::string ImageName;
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  double Opacity = 0;
  double Rotation = 0;

  // Names the JSON key of each field for api::DecodeLenient in watermarkHandler.
  static constexpr auto jsonFields() {
    using api::field;
    using W = watermarkRequestItem;
    return std::tuple{field("page", &W::Page),
                      field("image", &W::ImageName),
                      field("x", &W::X),
                      field("y", &W::Y),
                      field("width", &W::Width),
                      field("height", &W::Height),
                      field("opacity", &W::Opacity),
                      field("rotation", &W::Rotation)};
  }
};

// Each page's content goes into a full-height .page-wrapper div with a page break after it, on A4
// without margins, so one run of the template fills one printed page.
const char* const kMasterHead =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<style>\n"
    "html, body { margin: 0; padding: 0; width: 100%; height: 100%; }\n"
    "@page { size: A4; margin: 0; }\n"
    ".page-wrapper { position: relative; width: 100%; height: 100vh; box-sizing: border-box; overflow: hidden; "
    "page-break-after: always; }\n"
    ".page-wrapper:last-child { page-break-after: auto; }\n"
    "</style>\n</head>\n<body>\n";
const char* const kMasterTail = "</body>\n</html>\n";

int64_t stampNow() {
  // Used only to name files inside the request's own folder.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
}

// A plain GET of an outside address into the open file, bounded in time
// and size; anything but a 200 reply fails.
base::Status download(const std::string& url, int fd, size_t maxBytes) {
  size_t received = 0;
  net::ClientRequest request;
  request.url = url;
  request.timeout = timings().routeDownloadTimeout;
  // The address is the caller's: it may lead anywhere but back to this
  // computer, whose own routes would otherwise answer as to the service.
  request.destinations = net::Destinations::NotLocal;
  request.onResponse = [&](int status, const net::Header&) -> base::Status {
    // Any status but 200 ends the download before a byte is written.
    return status == 200 ? base::Ok() : base::Failf("status {}", status);
  };
  request.sink = [&](std::string_view piece) -> base::Status {
    received += piece.size();
    // The size is checked before writing, so the file never grows past maxBytes.
    if (received > maxBytes) return base::Failf("larger than {} bytes", maxBytes);
    // write may take only part of the piece, so the rest is retried until all of it is written.
    for (std::string_view rest = piece; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(std::strerror(errno));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  };
  auto reply = net::Do(request);
  if (!reply) return std::unexpected(reply.error());
  return base::Ok();
}

base::Status notWebAddress() { return FailInput("not an http or https address"); }

// The reply to a failed download: an address that is no web address, or
// that the rule refuses, is the caller's mistake (400, with the reason);
// anything else is the far server's (502, the route's fixed text alone).
void replyDownloadFailure(net::ResponseWriter& w, std::string_view text, const base::Error& error) {
  // causedByInput decides between the two replies.
  if (!causedByInput(error)) return api::Error(w, 502, std::string(text));
  const net::DestinationRefused* refused = error.As<net::DestinationRefused>();
  // A refusal by the destination rule shows the rule's own reason; other input errors show their
  // message.
  api::Error(w, 400, fmt::format("{}: {}", text, refused != nullptr ? refused->reason : error.message()));
}

// A new file in the request's folder, open for writing.
platform::UniqueFd createOutput(const std::string& path) {
  // O_TRUNC lets an existing file of that name be overwritten, but O_NOFOLLOW refuses one that is
  // a link.
  return platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// How deep lists and objects lie inside each other, counted without
// recursion: data this deep would overflow the stack of whatever walks it
// recursively later (printing it, for one).
size_t nestingDepth(const api::Json& value) {
  size_t deepest = 0;
  // Depth counts from 1 at the root and scalars are skipped, so [[1]] is 2 deep and a bare number
  // is 0.
  std::vector<std::pair<const api::Json*, size_t>> pending = {{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const api::Json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::optional<std::string> fileText(const UploadedFile* file) {
  if (file == nullptr) return std::nullopt;
  // None both when no file was sent and when it cannot be read.
  return platform::ReadSmallFile(file->path);
}

// The stamped label as the reply (or the failure envelope).
void mergeAndReturn(net::ResponseWriter& w, const std::string& labelPath, const std::string& watermarkPath,
                    const std::string& labelName, bool onTop) {
  // The output sits next to the label; for example src_<stamp>_label.pdf gives
  // src_<stamp>_label.pdf_merged.pdf.
  const std::string output = labelPath + "_merged.pdf";
  auto watermark = WatermarkPdf::Read(watermarkPath);
  if (!watermark) return replyError(w, 500, base::Wrap("read watermark pdf failed", watermark.error()));
  if (auto stamped = stampPages(labelPath, *watermark, output, onTop); !stamped) {
    return replyFailure(w, base::Wrap("merge failed", stamped.error()), 400, 500);
  }
  sendDownload(w, output, kPdfType, "merged_" + labelName);
}

// The label of the HTML route in the request's folder, with its name; the
// failure reply otherwise.
struct Label {
  std::string path;
  std::string name;
};

std::optional<Label> receiveLabel(net::ResponseWriter& w, net::Request& r, const UploadForm& form,
                                  const RequestFolder& folder, int64_t stamp) {
  // An uploaded pdf wins over pdf_url.
  if (const UploadedFile* pdf = form.File("pdf")) {
    Label label{"", safeFileName(pdf->fileName)};
    // The upload is renamed within the folder so that it keeps a readable name; its part_N path no
    // longer exists afterwards.
    label.path = folder.File(fmt::format("src_{}_{}", stamp, label.name));
    if (::rename(pdf->path.c_str(), label.path.c_str()) != 0) {
      api::Error(w, 500, "save file failed");
      return std::nullopt;
    }
    return label;
  }
  const std::string url = form.Value(r, "pdf_url");
  if (url.empty()) {
    api::Error(w, 400, "missing 'pdf' file or 'pdf_url'");
    return std::nullopt;
  }
  Label label{"", addressFileName(url)};
  label.path = folder.File(fmt::format("src_{}_{}", stamp, label.name));
  // The file is made before the address is checked, so a refused address still leaves an empty
  // file for the folder's removal.
  const platform::UniqueFd file = createOutput(label.path);
  if (!file.valid()) {
    api::Error(w, 500, "save url file failed");
    return std::nullopt;
  }
  // A non-web address fails as an input error and is answered with 400.
  const base::Status fetched = isWebURL(url) ? download(url, file.get(), kMaxLabelDownload) : notWebAddress();
  if (!fetched) {
    replyDownloadFailure(w, "download pdf failed", fetched.error());
    return std::nullopt;
  }
  return label;
}

// The user template of the HTML route: the text, the uploaded file or the
// download; none when there is none; the failure reply on a failed
// download.
std::optional<std::optional<std::string>> userTemplate(net::ResponseWriter& w, net::Request& r, const UploadForm& form,
                                                       const RequestFolder& folder, int64_t stamp) {
  // Sources in order: template text, a non-empty template_file, then template_url. An empty inner
  // optional means no template at all, while an empty outer one means the reply was already sent.
  if (std::string text = form.Value(r, "template"); !text.empty()) return std::optional(text);
  if (auto text = fileText(form.File("template_file")); text && !text->empty()) return std::optional(*text);
  const std::string url = form.Value(r, "template_url");
  if (url.empty()) return std::optional<std::string>();
  const std::string path = folder.File(fmt::format("template_{}", stamp));
  {
    const platform::UniqueFd file = createOutput(path);
    // Unlike the label, the template checks the address before the file's validity.
    const base::Status fetched = !isWebURL(url)  ? notWebAddress()
                                 : !file.valid() ? base::Fail("the template's file cannot be made")
                                                 : download(url, file.get(), kMaxTemplateDownload);
    if (!fetched) {
      replyDownloadFailure(w, "download template url failed", fetched.error());
      return std::nullopt;
    }
  }
  // A download that cannot be read back counts as an empty template, not as a missing one.
  return std::optional(platform::ReadSmallFile(path).value_or(""));
}

// The address the watermark page reads the label from, when its address
// names one ("localPdfUrl").
std::string localPdfURL(const std::string& watermarkURL) {
  // Only the part after "?" is parsed; the first localPdfUrl wins, and there is "" when there is
  // none.
  const size_t query = watermarkURL.find('?');
  if (query == std::string::npos) return "";
  for (const auto& [key, value] : net::ParseQuery(std::string_view(watermarkURL).substr(query + 1))) {
    if (key == "localPdfUrl") return value;
  }
  return "";
}

void renderTemplateAndMerge(net::ResponseWriter& w, net::Request& r, const UploadForm& form,
                            const RequestFolder& folder, int64_t stamp, const Label& label, const PageSizeText& size,
                            bool onTop) {
  auto pages = pdfPageCount(label.path);
  if (!pages) return replyFailure(w, base::Wrap("invalid pdf", pages.error()), 400, 500);

  std::string dataText = form.Value(r, "data");
  // The data text comes first, then data_file; with neither, data stays null and every page gets
  // null.
  if (dataText.empty()) dataText = fileText(form.File("data_file")).value_or("");
  api::Json data;
  if (!dataText.empty()) {
    // Parsing without exceptions: invalid JSON comes back as a discarded value.
    data = api::Json::parse(dataText, nullptr, false);
    if (data.is_discarded() || nestingDepth(data) > kMaxDataNesting) return api::Error(w, 400, "invalid json data");
  }
  const std::vector<PageData> records = pageRecords(*pages, data);

  auto text = userTemplate(w, r, form, folder, stamp);
  if (!text) return;
  // An empty inner optional means no template source was given.
  if (!*text) return api::Error(w, 400, "missing template source (string, file or url) or watermark_url");
  // A template that does not parse or run is the caller's to mend.
  auto userContent = PageTemplate::Parse("userContent", **text);
  if (!userContent) return api::Error(w, 400, base::Wrap("template parse error", userContent.error()));
  auto html = masterPage(*userContent, records);
  if (!html) return api::Error(w, 400, base::Wrap("execute error", html.error()));

  const std::string watermark = folder.File(fmt::format("wm_{}.pdf", stamp));
  if (auto rendered = renderHtmlToPdf(*html, watermark, size); !rendered) {
    return replyError(w, 500, base::Wrap("playwright failed", rendered.error()));
  }
  mergeAndReturn(w, label.path, watermark, label.name, onTop);
}

}  // namespace

std::string addressFileName(const std::string& url) {
  std::string_view path = url;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t last = path.find_last_of("/\\");
  const std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
  return safeFileName(std::string(name), "downloaded.pdf");
}

std::vector<PageData> pageRecords(int64_t pageCount, const api::Json& data) {
  std::vector<PageData> records;
  // Pages count from 1. With an array, page i gets element i-1 and pages past its end keep their
  // default Data; any other data, null included, goes to every page. For example 3 pages and [a,
  // b] give a, b and the default.
  for (int64_t i = 1; i <= pageCount; ++i) {
    PageData page;
    page.PageNum = i;
    page.Total = pageCount;
    if (data.is_array()) {
      if (static_cast<size_t>(i) <= data.size()) page.Data = data[static_cast<size_t>(i - 1)];
    } else {
      page.Data = data;
    }
    records.push_back(std::move(page));
  }
  return records;
}

base::Result<std::string> masterPage(const PageTemplate& userContent, const std::vector<PageData>& pages) {
  std::string html = kMasterHead;
  for (const PageData& page : pages) {
    auto content = userContent.Execute(page);
    if (!content) return std::unexpected(content.error());
    // The check runs before appending, on the document so far plus this page, so the head counts
    // while the wrapper markup and the tail do not.
    if (html.size() + content->size() > kMaxTemplateOutput) {
      return base::Failf("the pages are larger than {} bytes", kMaxTemplateOutput);
    }
    html += "<div class=\"page-wrapper\">";
    html += *content;
    html += "</div>\n";
  }
  html += kMasterTail;
  return html;
}

void htmlWatermarkHandler(net::ResponseWriter& w, net::Request& r) {
  auto folder = RequestFolder::Make();
  if (!folder) return replyError(w, 500, folder.error());
  auto form = UploadForm::Read(r, **folder);
  // Every failure of the form is answered as too large.
  if (!form) return api::Error(w, 400, "file too large");
  const int64_t stamp = stampNow();
  const std::optional<Label> label = receiveLabel(w, r, *form, **folder, stamp);
  if (!label) return;
  const PageSizeText size = labelPageSize(label->path);
  // Anything but exactly "false" puts the watermark on top, an absent field included.
  const bool onTop = form->Value(r, "on_top") != "false";

  const std::string watermarkURL = form->Value(r, "watermark_url");
  // Without watermark_url the template path is taken.
  if (watermarkURL.empty()) return renderTemplateAndMerge(w, r, *form, **folder, stamp, *label, size, onTop);
  if (auto checked = checkWatermarkURL(watermarkURL); !checked) {
    return api::Error(w, 400, base::Wrap("invalid watermark_url", checked.error()));
  }
  const std::string watermark = (*folder)->File(fmt::format("wm_{}.pdf", stamp));
  // Pairs the page's localPdfUrl with the label's file on disk for renderUrlToPdf.
  const LocalFile local{localPdfURL(watermarkURL), label->path};
  // Authentication is used only when use_auth is exactly "true".
  if (auto rendered = renderUrlToPdf(watermarkURL, form->Value(r, "use_auth") == "true", watermark, size, local);
      !rendered) {
    return replyError(w, 500, base::Wrap("playwright url render failed", rendered.error()));
  }
  mergeAndReturn(w, label->path, watermark, label->name, onTop);
}

void watermarkHandler(net::ResponseWriter& w, net::Request& r) {
  auto folder = RequestFolder::Make();
  if (!folder) return replyError(w, 500, folder.error());
  auto form = UploadForm::Read(r, **folder);
  if (!form) return api::Error(w, 400, "file too large or invalid form");
  const UploadedFile* pdf = form->File("pdf");
  if (pdf == nullptr) return api::Error(w, 400, "missing 'pdf' file");
  const int64_t stamp = stampNow();
  const std::string name = safeFileName(pdf->fileName);
  const std::string input = (*folder)->File(fmt::format("src_{}_{}", stamp, name));
  const std::string output = (*folder)->File(fmt::format("out_{}_{}", stamp, name));
  // The text of errno is sent as it is.
  if (::rename(pdf->path.c_str(), input.c_str()) != 0) return api::Error(w, 500, std::strerror(errno));

  // Pictures are told apart by the names they were sent with; a later one
  // of the same name wins.
  std::map<std::string, std::string> pictures;
  int count = 0;
  for (const UploadedFile& file : form->files) {
    if (file.field != "images") continue;
    // count keeps the saved names apart when pictures share a name, while the map is still keyed
    // by the client's raw name.
    const std::string saved = (*folder)->File(fmt::format("img_{}_{}_{}", stamp, count++, safeFileName(file.fileName)));
    // A picture whose rename fails is left out, so config entries naming it are skipped.
    if (::rename(file.path.c_str(), saved.c_str()) == 0) pictures[file.fileName] = saved;
  }

  const std::string config = form->Value(r, "config");
  if (config.empty()) return api::Error(w, 400, "missing 'config' json");
  std::vector<watermarkRequestItem> entries;
  if (auto decoded = api::DecodeLenient(config, entries); !decoded) {
    return api::Error(w, 400, base::Wrap("invalid config json", decoded.error()));
  }
  std::vector<WatermarkItem> items;
  for (const watermarkRequestItem& entry : entries) {
    const auto picture = pictures.find(entry.ImageName);
    // Entries that name no uploaded picture are dropped without a word; only an empty result is
    // refused below.
    if (picture == pictures.end()) continue;
    WatermarkItem item;
    item.ImagePath = picture->second;
    item.Page = entry.Page;
    item.X = entry.X;
    item.Y = entry.Y;
    item.Width = entry.Width;
    item.Height = entry.Height;
    item.Opacity = entry.Opacity;
    item.Rotation = entry.Rotation;
    items.push_back(std::move(item));
  }
  // Nothing to stamp is the client's mistake, not a failure of ours.
  if (items.empty()) return api::Error(w, 400, "watermark failed: the config names no uploaded picture");
  // A damaged PDF, a picture that cannot be read, a page beyond the
  // document or pictures beyond the limits are the caller's mistakes.
  if (auto stamped = AddWatermarks(input, output, items); !stamped) {
    return replyFailure(w, base::Wrap("watermark failed", stamped.error()), 400, 500);
  }
  sendDownload(w, output, kPdfType, "watermarked_" + name);
}

}  // namespace printer
