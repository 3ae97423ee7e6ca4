#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/embedded.h"
#include "net/http.h"

namespace web {

// The maker's web dashboard, the one other site that may frame the interface
// (the interface posts its window messages there too: web/src/core/config.ts).
inline constexpr std::string_view kDashboardOrigin = "https://app.kivandor.com";

// Serves the built web interface embedded in the program, with a policy that
// lets only the interface itself and the dashboard frame it. The request path is
// taken relative to the interface's root, so the caller strips the prefix the
// handler is mounted under:
//   router.Handle("/ui/", net::StripPrefix("/ui/", web::Handler()));
net::Handler Handler();

// A static file server over a set of embedded files, answering like a classic
// file server: a folder serves its "index.html" or else a listing of its
// entries, folders are redirected to their slash form and ".../index.html" to
// its folder, content types follow the file name, byte ranges are honoured,
// and a missing file is 404 "404 page not found".
net::Handler FileServer(std::span<const base::EmbeddedFile> files);

// The same file server over a folder on disk, whose path `root` gives at
// each request (a relative path is taken against the working folder then).
// Files carry Last-Modified and answer conditional requests; they are sent in
// pieces, never read whole. A name that would lead outside the folder,
// through a symbolic link, is refused with 403 "403 Forbidden"; ".." in a
// request path never climbs above the folder.
net::Handler FolderServer(std::function<std::string()> root);

class OpenFile;

// One file on disk by its path, answered the way the folder server answers
// its files whatever the method: content type by its name, Last-Modified,
// conditional requests, byte ranges, and the bytes sent straight from the
// file when the reply's length is known. The path is opened as it is
// (links followed): the caller decides that it may be served. A missing
// file or a folder is 404 "404 page not found".
void ServeFile(net::ResponseWriter& w, const net::Request& r, const std::string& path);
// The same for a file the caller has already opened (and checked where it
// really is); `name` gives its content type.
void ServeContent(net::ResponseWriter& w, const net::Request& r, std::string_view name, OpenFile& file);

}  // namespace web
