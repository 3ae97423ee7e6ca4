#pragma once

#include <span>

#include "base/embedded.h"

// The files of the built web interface (web/dist), embedded at build time.
std::span<const base::EmbeddedFile> webDistFiles();
