#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/embedded.h"
#include "net/http.h"

namespace web {

// Serves the built web interface embedded in the program. The request path is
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

// Serves an opened file the way the folder server serves a file (byte
// ranges, conditional requests, Content-Type from the name, Last-Modified),
// whatever the request's method. The caller decides that it may be served.
void ServeContent(net::ResponseWriter& w, const net::Request& r, std::string_view name, OpenFile& file);
// The same for a file on disk by its path; one that cannot be opened is
// answered like the folder server answers it.
void ServeFile(net::ResponseWriter& w, const net::Request& r, const std::string& path);

}  // namespace web
