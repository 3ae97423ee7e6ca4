/*
 * Keeps one translation catalogue per language in a single process-wide state behind a shared
 * mutex. The embedded catalogues are loaded the first time any function touches the state, and
 * Init lays the catalogues of a folder over them. T resolves a code through the requested
 * language, then the default one, then the code itself, and fills its placeholders.
 * GetBestLanguage chooses a loaded language from an Accept-Language value. Readers take the lock
 * shared; SetDefaultLanguage and Init take it exclusively.
 */
#include "i18n/i18n.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "i18n/catalogue_files.h"

namespace i18n {

namespace {

using Json = nlohmann::ordered_json;
using Catalogue = std::map<std::string, Translation, std::less<>>;
using Languages = std::map<std::string, Catalogue, std::less<>>;

// It selects the catalogue files and is also cut off their names to give the language: "en.json"
// gives "en".
constexpr std::string_view kCatalogueExtension = ".json";

struct State {
  std::shared_mutex mu;
  Languages languages;                 // guarded by mu
  // Stays "vi" until SetDefaultLanguage is given non-empty text.
  std::string defaultLanguage = "vi";  // guarded by mu
};

base::Result<Catalogue> decodeCatalogue(std::string_view data);

// The module state, with the built-in catalogues loaded on first use (never
// during static initialisation, so no other module's static can race it).
State& state() {
  static State s;
  static std::once_flag builtinLoaded;
  std::call_once(builtinLoaded, [] {
    std::unique_lock lock(s.mu);
    for (const base::EmbeddedFile& file : i18nCatalogueFiles()) {
      if (!file.path.ends_with(kCatalogueExtension)) continue;
      auto catalogue = decodeCatalogue(file.data);
      if (!catalogue) break;  // the languages loaded so far stay
      // A later file for the same language replaces the earlier one completely; the two are not
      // merged.
      std::string_view language = file.path.substr(0, file.path.size() - kCatalogueExtension.size());
      s.languages.insert_or_assign(std::string(language), std::move(*catalogue));
    }
  });
  return s;
}

// Used only in error texts; integers, unsigned and floating values, and any other kind, all read
// as "number".
std::string_view jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// A text field of a translation; null leaves it as it is.
base::Status decodeText(const Json& value, std::string_view code, std::string_view key, std::string& out) {
  if (value.is_null()) return base::Ok();
  if (!value.is_string()) {
    return base::Failf("json: cannot unmarshal {} into the field \"{}\" of \"{}\" (a string)", jsonTypeName(value),
                       key, code);
  }
  out = value.get<std::string>();
  return base::Ok();
}

// A null entry gives an empty message and suggestion; any other non-object fails and names the
// code.
base::Result<Translation> decodeTranslation(std::string_view code, const Json& value) {
  Translation translation;
  if (value.is_null()) return translation;
  if (!value.is_object()) {
    return base::Failf("json: cannot unmarshal {} into the translation of \"{}\"", jsonTypeName(value), code);
  }
  // Keys are matched without regard to letter case and unknown keys are
  // skipped, the way catalogue files have always been read.
  for (const auto& [key, field] : value.items()) {
    base::Status status;
    if (base::EqualFold(key, "message")) {
      status = decodeText(field, code, "message", translation.Message);
    } else if (base::EqualFold(key, "suggestion")) {
      status = decodeText(field, code, "suggestion", translation.Suggestion);
    }
    if (!status) return std::unexpected(status.error());
  }
  return translation;
}

base::Result<Catalogue> decodeCatalogue(std::string_view data) {
  Json document;
  try {
    // A parse error is thrown by the parser and becomes a failure carrying its text.
    document = Json::parse(data);
  } catch (const Json::exception& e) {
    return base::Fail(e.what());
  }
  Catalogue catalogue;
  // A file that holds only null is an empty catalogue, not an error.
  if (document.is_null()) return catalogue;
  if (!document.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a catalogue (an object)", jsonTypeName(document));
  }
  for (const auto& [code, value] : document.items()) {
    auto translation = decodeTranslation(code, value);
    if (!translation) return std::unexpected(translation.error());
    catalogue.insert_or_assign(code, std::move(*translation));
  }
  return catalogue;
}

// Reads the whole file in 16 KiB pieces; errno is saved before fclose, so the reported read error
// is not overwritten by the close.
base::Result<std::string> readFile(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return base::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::string content;
  char buffer[16 * 1024];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int readErrno = errno;
  std::fclose(file);
  if (failed) return base::Failf("read {}: {}", path.string(), std::strerror(readErrno));
  return content;
}

// The catalogue files of a folder in name order, so that the first error is
// always the same one.
base::Result<std::vector<std::filesystem::path>> catalogueFilesIn(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return base::Failf("open {}: {}", folder, ec.message());
  std::vector<std::filesystem::path> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    // An entry whose type cannot be read counts as a non-folder and is still judged by its name.
    if (it->is_directory(statError)) continue;
    if (!it->path().filename().string().ends_with(kCatalogueExtension)) continue;
    files.push_back(it->path());
  }
  // A failed increment ends the loop at the end iterator; its error is reported here instead of
  // being lost.
  if (ec) return base::Failf("read {}: {}", folder, ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

// All or nothing: the first unreadable or undecodable file fails the whole load with no partial
// result, and a decode error is prefixed with the file's path.
base::Result<Languages> loadFolder(const std::string& folder) {
  auto files = catalogueFilesIn(folder);
  if (!files) return std::unexpected(files.error());
  Languages found;
  for (const std::filesystem::path& path : *files) {
    auto data = readFile(path);
    if (!data) return std::unexpected(data.error());
    auto catalogue = decodeCatalogue(*data);
    if (!catalogue) return base::FailWrap(path.string(), catalogue.error());
    std::string name = path.filename().string();
    // Every kept name ends in ".json", so the resize never underflows; a file named just ".json"
    // gives the empty language.
    name.resize(name.size() - kCatalogueExtension.size());
    found.insert_or_assign(std::move(name), std::move(*catalogue));
  }
  return found;
}

const Catalogue* findCatalogue(const Languages& languages, std::string_view language) {
  auto it = languages.find(language);
  return it == languages.end() ? nullptr : &it->second;
}

}  // namespace

// Example: T("fr", "X") with no "fr" loaded looks in the default catalogue; when "X" is not there
// either, Message is "X" and Suggestion is empty.
Translation T(std::string_view language, std::string_view code, const Params& params) {
  State& s = state();
  std::shared_lock lock(s.mu);
  if (language.empty()) language = s.defaultLanguage;
  const Catalogue* catalogue = findCatalogue(s.languages, language);
  if (catalogue == nullptr) catalogue = findCatalogue(s.languages, s.defaultLanguage);
  if (catalogue == nullptr) return Translation{std::string(code), ""};
  auto entry = catalogue->find(code);
  if (entry == catalogue->end()) return Translation{std::string(code), ""};

  Translation result = entry->second;
  // Parameters are applied one at a time in name order, so a value that holds a later name's
  // placeholder is filled too: with a = "{{b}}" and b = "x", "{{a}}" becomes "x".
  for (const auto& [name, value] : params) {
    const std::string placeholder = "{{" + name + "}}";
    result.Message = base::ReplaceAll(std::move(result.Message), placeholder, value);
    result.Suggestion = base::ReplaceAll(std::move(result.Suggestion), placeholder, value);
  }
  return result;
}

std::string GetBestLanguage(std::string_view acceptLanguage) {
  // The empty header also reads the default under the lock: it is cheap, and
  // an unguarded read would race SetDefaultLanguage.
  State& s = state();
  std::shared_lock lock(s.mu);
  if (acceptLanguage.empty()) return s.defaultLanguage;
  for (const std::string& part : base::Split(acceptLanguage, ",")) {
    std::string_view tag = part;
    // Quality weights are dropped and the header's order decides; matching is exact and
    // case-sensitive. "fr-CA, en-US;q=0.8" with en and vi loaded gives "en" through the two-letter
    // prefix of en-US.
    tag = base::TrimSpace(tag.substr(0, tag.find(';')));
    if (s.languages.contains(tag)) return std::string(tag);
    if (tag.size() >= 2 && s.languages.contains(tag.substr(0, 2))) return std::string(tag.substr(0, 2));
  }
  return s.defaultLanguage;
}

std::vector<std::string> AvailableLanguages() {
  State& s = state();
  std::shared_lock lock(s.mu);
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted.
  for (const auto& [language, catalogue] : s.languages) names.push_back(language);
  return names;
}

std::string GetDefaultLanguage() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.defaultLanguage;
}

void SetDefaultLanguage(std::string_view language) {
  if (language.empty()) return;
  State& s = state();
  std::unique_lock lock(s.mu);
  s.defaultLanguage = std::string(language);
}

base::Status Init(const std::string& folder) {
  State& s = state();
  // The lock is held for the whole read of the folder, so T and the other readers wait on the
  // disk. The state is touched only once every file has loaded, and languages not in the folder
  // keep their built-in texts.
  std::unique_lock lock(s.mu);
  auto found = loadFolder(folder);
  if (!found) return std::unexpected(found.error());
  for (auto& [language, catalogue] : *found) s.languages.insert_or_assign(language, std::move(catalogue));
  return base::Ok();
}

}  // namespace i18n
