#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace i18n {

// The user-facing texts of one error code in one language. Suggestion is
// empty for codes that have none.
struct Translation {
  std::string Message;
  std::string Suggestion;
};

// Values for the named "{{name}}" placeholders of a text.
using Params = std::map<std::string, std::string, std::less<>>;

// The texts of `code` in `language` with every "{{name}}" placeholder that has
// a parameter filled in. An empty or unknown language means the default
// language; an unknown code comes back as the message, with no suggestion.
Translation T(std::string_view language, std::string_view code, const Params& params = {});

// The first language of an Accept-Language value that is loaded, by its full
// tag or by its first two letters ("en-US" -> "en"); the default language
// when none is.
std::string GetBestLanguage(std::string_view acceptLanguage);

// The languages the catalogue holds ("en", "vi"), sorted.
std::vector<std::string> AvailableLanguages();

std::string GetDefaultLanguage();
// Empty text is ignored.
void SetDefaultLanguage(std::string_view language);

// Replaces, language by language, the built-in catalogues with the "*.json"
// files of `folder` (the language is the file name without ".json"). On any
// error nothing changes and the error is returned.
base::Status Init(const std::string& folder);

}  // namespace i18n
