/*
 * Sets up what the printing benchmarks share. InstallTools points the cache and temporary folders
 * into the given folder, then unpacks the tools archive into the libs path. WriteLabel writes a
 * PostScript label and has Ghostscript turn it into a PDF.
 */
#include "printing/print_setup.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "archive/unpack.h"
#include "platform/process.h"
#include "printer/tools.h"

namespace benchprint {

namespace fs = std::filesystem;

base::Status InstallTools(const fs::path& folder) {
  // The final 1 overwrites any existing value, so each run uses this folder.
  setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
  setenv("TMPDIR", folder.c_str(), 1);
  auto libs = printer::getLibsPath();
  if (!libs) return std::unexpected(libs.error());
  fs::create_directories(*libs);
  archive::TreeUnpack tools;
  tools.archivePath = KIVANDOR_PRINT_TOOLS_ARCHIVE;
  tools.folder = *libs;
  tools.format = "tar.gz";
  return archive::UnpackTree(tools);
}

bool WriteLabel(const fs::path& path) {
  std::string ps = "%!PS\n";
  for (int page = 0; page < 3; ++page) {
    // 288 by 432 points is 4 by 6 inches at 72 points per inch, and x 144 splits the page into its
    // two grey halves.
    ps +=
        "<< /PageSize [288 432] >> setpagedevice\n0.95 setgray 0 0 144 432 rectfill\n"
        "0.5 setgray 144 0 144 432 rectfill\n0 setgray 20 200 moveto /Helvetica findfont 24 scalefont setfont "
        "(LABEL) show\nshowpage\n";
  }
  // The PostScript is written beside the output, so label.pdf is made from label.pdf.ps.
  const fs::path source = path.string() + ".ps";
  std::ofstream(source) << ps;
  auto run = platform::Run({"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite",
                            "-sOutputFile=" + path.string(), source.string()},
                           std::chrono::seconds(60));
  // False when Run gives no result or Ghostscript's status is not ok.
  return run && run->status.ok();
}

}  // namespace benchprint
