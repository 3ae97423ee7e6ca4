#pragma once

#include <span>

#include "base/embedded.h"

// The built-in catalogue files ("en.json", "vi.json"), embedded at build time.
std::span<const base::EmbeddedFile> i18nCatalogueFiles();
