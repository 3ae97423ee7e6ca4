/*
 * Tests the i18n module: translation of codes with named {{name}} parameters, language choice from
 * Accept-Language headers, the default language, and override catalogues loaded from a folder. The
 * I18nTest fixture puts the built-in state back before and after each test by writing the embedded
 * catalogue files to a temporary folder and calling Init on it, so a test that loads overrides or
 * changes the default leaves nothing behind. The I18nCatalogueFiles tests read the embedded
 * en.json and vi.json directly, without Init. The last test runs readers against repeated Init and
 * SetDefaultLanguage calls.
 */
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/catalogue_files.h"
#include "i18n/i18n.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::TempDir;
using testsupport::WriteFile;

// The built-in catalogues, put back through the public override mechanism so
// that every test starts from the state the program starts in.
void restoreBuiltinCatalogues() {
  // A folder holding exactly the embedded files makes Init load the same catalogues the program
  // starts with.
  TempDir folder;
  for (const base::EmbeddedFile& file : i18nCatalogueFiles()) {
    WriteFile(folder / std::string(file.path), std::string(file.data));
  }
  // ASSERT in a void helper returns only from the helper; gtest still records the failure for the
  // running test.
  ASSERT_TRUE(i18n::Init(folder.path().string()));
  // Set again because several tests change the default, and the tests below expect "vi".
  i18n::SetDefaultLanguage("vi");
}

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { restoreBuiltinCatalogues(); }
  void TearDown() override { restoreBuiltinCatalogues(); }
};

// Finds the embedded file by exact name; an unknown name fails the test but returns an empty
// object so the caller's checks still run.
Json builtinCatalogue(std::string_view name) {
  for (const base::EmbeddedFile& file : i18nCatalogueFiles()) {
    if (file.path == name) return Json::parse(file.data);
  }
  ADD_FAILURE() << "no built-in file " << name;
  return Json::object();
}

// ordered_json keeps the file's key order, so the codes come out as they are written, which the
// same-order test relies on.
std::vector<std::string> codesOf(const Json& catalogue) {
  std::vector<std::string> codes;
  for (const auto& [code, value] : catalogue.items()) codes.push_back(code);
  return codes;
}

std::set<std::string> placeholdersOf(const std::string& text) {
  // \w+ admits letters, digits and underscores, so "a {{x}} b {{y_2}}" gives {"x", "y_2"}.
  static const std::regex placeholder(R"(\{\{(\w+)\}\})");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

struct TCase {
  std::string language;
  std::string code;
  i18n::Params params;
  std::string message;
  std::string suggestion;
};

TEST_F(I18nTest, TranslatesCodesWithNamedParameters) {
  // The cases show that an empty or unloaded language falls back to the default "vi", an unknown
  // code comes back as its message with an empty suggestion, a placeholder without a parameter
  // stays as written ("{{max}}"), and an unused parameter is ignored.
  const std::vector<TCase> cases = {
      {"en", "CAMERA_NOT_FOUND", {{"camID", "cam_3"}}, "Camera cam_3 does not exist in the system.",
       "Please check the camera list or add a new one."},
      {"", "LOCATION_INACTIVE", {}, "Vị trí này hiện chưa được kích hoạt.",
       "Bạn có muốn tôi giúp bạn kích hoạt vị trí này không?"},
      {"fr", "LOCATION_INACTIVE", {}, "Vị trí này hiện chưa được kích hoạt.",
       "Bạn có muốn tôi giúp bạn kích hoạt vị trí này không?"},
      // Language names are exact: "EN" is not "en".
      {"EN", "CAMERA_INACTIVE", {{"camID", "c1"}}, "Camera c1 hiện chưa hoạt động.",
       "Hãy thử kích hoạt camera này trước."},
      {"en", "NO_SUCH_CODE", {{"camID", "x"}}, "NO_SUCH_CODE", ""},
      {"", "NO_SUCH_CODE", {}, "NO_SUCH_CODE", ""},
      {"en", "UPLOAD_RETRYING", {{"attempt", "2"}}, "Retrying (attempt 2/{{max}})...", ""},
      {"en", "CAMERA_NOT_IN_LOCATION", {{"camID", "cam_1"}, {"locID", "loc_9"}, {"unused", "zzz"}},
       "Camera cam_1 does not belong to location loc_9.", "Please check the camera configuration in location settings."},
      {"vi", "SYSTEM_TIME_ERROR", {{"diff", "7"}, {"localTime", "10:04"}, {"timezone", "UTC+07:00"}},
       "Thời gian hệ thống đang lệch 7 phút so với máy chủ. Máy của bạn đang là 10:04 (UTC+07:00). Vui lòng kiểm "
       "tra lại thời gian và múi giờ.",
       "Vui lòng chỉnh lại thời gian trên máy tính cho chính xác (khuyên dùng chế độ tự động cập nhật) và lưu ý chọn "
       "đúng múi giờ quốc gia của bạn."},
      {"vi", "DISK_SPACE_LOW", {{"freeMB", "120"}, {"minMB", "1024"}},
       "Dung lượng ổ đĩa quá thấp (Còn 120MB / Yêu cầu tối thiểu 1024MB).",
       "Vui lòng giải phóng bớt dung lượng ổ đĩa để tiếp tục ghi hình."},
      {"en", "QR_RES_1080P", {}, "1080p - Recommended, sensitive for most codes", ""},
      {"vi", "CLOUD_FETCH_FAILED", {{"error", "timeout"}},
       "Không thể lấy proofId từ máy chủ Cloud (Failed to fetch proofId from cloud): timeout",
       "Vui lòng kiểm tra kết nối mạng hoặc thử lại sau."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("language \"" + c.language + "\", code " + c.code);
    // Message and Suggestion are checked separately, so a failure says which one differs.
    const i18n::Translation t = i18n::T(c.language, c.code, c.params);
    EXPECT_EQ(t.Message, c.message);
    EXPECT_EQ(t.Suggestion, c.suggestion);
  }
}

TEST_F(I18nTest, MissingRuntimeTellsToInstallTheGhostscriptPackage) {
  const i18n::Translation en = i18n::T("en", "PRINTER_GS_MISSING_RUNTIME");
  EXPECT_EQ(en.Message, "Ghostscript cannot run on this machine.");
  EXPECT_EQ(en.Suggestion, "Install the ghostscript package (sudo apt-get install ghostscript), then check again.");
  const i18n::Translation vi = i18n::T("vi", "PRINTER_GS_MISSING_RUNTIME");
  EXPECT_EQ(vi.Message, "Ghostscript không chạy được trên máy này.");
  EXPECT_EQ(vi.Suggestion, "Hãy cài gói ghostscript (sudo apt-get install ghostscript), rồi kiểm tra lại.");
}

TEST_F(I18nTest, PicksTheBestLoadedLanguage) {
  // Region subtags reduce to a loaded language ("vi-VN" gives "vi") and spaces around items are
  // tolerated; empty headers, unloaded languages and items such as "e" or "*" give the default
  // "vi", and an item with no tag (";q=1") is passed over for the next.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en-US,en;q=0.9,vi;q=0.8", "en"},
      {"vi-VN", "vi"},
      {"vi-VN,vi;q=0.9,en-US;q=0.8", "vi"},
      {"fr-FR,fr;q=0.9,de;q=0.8", "vi"},
      {"", "vi"},
      {"EN-US", "vi"},
      {"Vi", "vi"},
      {"fr, en ;q=0.5", "en"},
      {"  en-GB  ", "en"},
      {"e,*", "vi"},
      {";q=1,en", "en"},
  };
  for (const auto& [header, language] : cases) {
    EXPECT_EQ(i18n::GetBestLanguage(header), language) << "Accept-Language: " << header;
  }
  // With the default switched to "en", unmatched headers follow it, while a header naming a loaded
  // language still picks that language.
  i18n::SetDefaultLanguage("en");
  EXPECT_EQ(i18n::GetBestLanguage(""), "en");
  EXPECT_EQ(i18n::GetBestLanguage("de-DE"), "en");
  EXPECT_EQ(i18n::GetBestLanguage("vi"), "vi");
}

TEST_F(I18nTest, DefaultLanguageDrivesEmptyAndUnknownLanguages) {
  // SetUp left the default at "vi".
  EXPECT_EQ(i18n::GetDefaultLanguage(), "vi");

  i18n::SetDefaultLanguage("en");
  EXPECT_EQ(i18n::GetDefaultLanguage(), "en");
  EXPECT_EQ(i18n::T("", "LOCATION_INACTIVE").Message, "This location is currently inactive.");
  EXPECT_EQ(i18n::T("ja", "LOCATION_INACTIVE").Message, "This location is currently inactive.");

  // An empty default is not taken: GetDefaultLanguage still gives "en" afterwards.
  i18n::SetDefaultLanguage("");
  EXPECT_EQ(i18n::GetDefaultLanguage(), "en");

  // A default that names no loaded language leaves nothing to translate with.
  i18n::SetDefaultLanguage("xx");
  // With the default unloaded, an empty language, an unknown one and the default itself all give
  // the code back with an empty suggestion; only a loaded language named outright translates.
  for (const std::string language : {"", "ja", "xx"}) {
    const i18n::Translation t = i18n::T(language, "LOCATION_INACTIVE");
    EXPECT_EQ(t.Message, "LOCATION_INACTIVE") << language;
    EXPECT_EQ(t.Suggestion, "") << language;
  }
  EXPECT_EQ(i18n::T("en", "LOCATION_INACTIVE").Message, "This location is currently inactive.");
}

TEST(I18nCatalogueFiles, BothLanguagesHoldTheSameCodesInTheSameOrder) {
  // The codes in the order both files must hold them.
  const std::vector<std::string> expected = {
      "LOCATION_INACTIVE", "LOCATION_NOT_FOUND", "LOCATION_NO_CAMERAS", "CAMERA_NOT_IN_LOCATION", "CAMERA_NOT_FOUND",
      "CAMERA_INACTIVE", "CAMERA_OFFLINE", "CAMERA_UNHEALTHY", "ORG_ID_NOT_SET", "STAFF_INVALID",
      "QR_CAMERA_REQUIRED", "QR_CAMERA_NOT_IN_LIST", "CAMERA_IN_USE_BY_LOCATION", "LOCATION_ACTIVE_CHANGE_DENIED",
      "LOCATION_ACTIVE_DELETE_DENIED", "LOCATION_NAME_REQUIRED", "LOCATION_CAMERAS_REQUIRED",
      "LOCATION_CAMERAS_DUPLICATE", "PRINTER_GS_MISSING_RUNTIME", "CAMERA_HEALTH_COMPATIBLE", "CAMERA_HEALTH_OFFLINE",
      "CAMERA_HEALTH_CODEC_INCOMPATIBLE", "WEBCAM_STABILITY_WARNING", "CAMERA_ALREADY_EXISTS", "QR_RES_480P",
      "QR_RES_720P", "QR_RES_1080P", "QR_RES_1440P", "QR_RES_2160P", "QR_RES_4320P", "QR_RES_DESCRIPTION",
      "UPLOAD_FILE_TOO_LARGE", "UPLOAD_SERVER_ERROR", "UPLOAD_TOKEN_MISSING", "UPLOAD_RETRYING", "UPLOAD_REJECTED",
      "UPLOAD_FAILED_INIT", "UPLOAD_FAILED_SEND", "UPLOAD_FAILED_READ", "UPLOAD_FAILED_PARSE", "FILE_NOT_FOUND",
      "FILE_OPEN_FAILED", "FILE_STAT_FAILED", "FILE_CHECKSUM_FAILED", "PARAM_MISSING_FILEPATH",
      "EVENT_ERROR_NO_CAMERA", "EVENT_ERROR_NO_SEGMENTS", "EVENT_ERROR_NO_RELEVANT_SEGMENTS", "EVENT_ERROR_NO_CLIPS",
      "EVENT_ERROR_EXTRACTION_FAILED", "VIDEO_SOURCE_NOT_FOUND", "CLOUD_METADATA_FETCH_FAILED", "NO_GLOBAL_TOKEN_SET",
      "SYSTEM_TIME_ERROR", "CLOUD_FETCH_FAILED", "ROSETTA_REQUIRED", "DISK_SPACE_LOW", "PRIMARY_CAMERA_NOT_IN_LIST",
      // Codes of our own come after the 58 above.
      "CAMERA_HEALTH_SUB_OFFLINE", "EVENT_ERROR_MOSTLY_NO_VIDEO",
  };
  // Guards the list itself, so a code dropped from or added to it shows here and not only as a
  // mismatch below.
  ASSERT_EQ(expected.size(), 60u);
  // Vector equality checks the codes and their order at once, since codesOf keeps file order.
  EXPECT_EQ(codesOf(builtinCatalogue("en.json")), expected);
  EXPECT_EQ(codesOf(builtinCatalogue("vi.json")), expected);
}

TEST(I18nCatalogueFiles, SuggestionsAndPlaceholdersAgreeAcrossLanguages) {
  // The codes with no "suggestion" key in either language; every other code must have one in both.
  const std::set<std::string> withoutSuggestion = {
      "CAMERA_HEALTH_COMPATIBLE", "CAMERA_HEALTH_OFFLINE", "QR_RES_480P", "QR_RES_720P", "QR_RES_1080P",
      "QR_RES_1440P", "QR_RES_2160P", "QR_RES_4320P", "QR_RES_DESCRIPTION", "UPLOAD_RETRYING", "UPLOAD_REJECTED",
      "UPLOAD_FAILED_INIT", "UPLOAD_FAILED_SEND", "UPLOAD_FAILED_READ", "UPLOAD_FAILED_PARSE", "FILE_NOT_FOUND",
      "FILE_OPEN_FAILED", "FILE_STAT_FAILED", "FILE_CHECKSUM_FAILED", "PARAM_MISSING_FILEPATH",
      "EVENT_ERROR_NO_CAMERA", "EVENT_ERROR_NO_SEGMENTS", "EVENT_ERROR_NO_RELEVANT_SEGMENTS", "EVENT_ERROR_NO_CLIPS",
      "EVENT_ERROR_EXTRACTION_FAILED", "CAMERA_HEALTH_SUB_OFFLINE",
  };
  const Json en = builtinCatalogue("en.json");
  const Json vi = builtinCatalogue("vi.json");
  for (const auto& [code, english] : en.items()) {
    SCOPED_TRACE(code);
    // at() throws when vi lacks an English code, failing the test at that code; extra vi codes are
    // left to the same-order test.
    const Json& vietnamese = vi.at(code);
    const bool hasSuggestion = !withoutSuggestion.contains(code);
    EXPECT_EQ(english.contains("suggestion"), hasSuggestion);
    EXPECT_EQ(vietnamese.contains("suggestion"), hasSuggestion);
    // The two messages must differ, so an entry left untranslated is caught.
    EXPECT_NE(english.at("message"), vietnamese.at("message"));
    // Placeholders are gathered from the whole dumped entry, message and suggestion together, so
    // both languages must use the same names.
    EXPECT_EQ(placeholdersOf(english.dump()), placeholdersOf(vietnamese.dump()));
  }
}

TEST_F(I18nTest, LoadedCataloguesMatchTheBuiltInFiles) {
  // Each embedded entry must come back unchanged through Init and T; with no parameters given,
  // placeholders stay as written on both sides.
  for (const std::string language : {"en", "vi"}) {
    const Json catalogue = builtinCatalogue(language + ".json");
    for (const auto& [code, entry] : catalogue.items()) {
      const i18n::Translation t = i18n::T(language, code);
      EXPECT_EQ(t.Message, entry.at("message").get<std::string>()) << language << " " << code;
      // An entry without a suggestion must come back with "".
      EXPECT_EQ(t.Suggestion, entry.value("suggestion", "")) << language << " " << code;
    }
  }
}

TEST_F(I18nTest, MissingOverrideFolderIsAnErrorAndChangesNothing) {
  TempDir root;
  // A path under a fresh temporary folder that does not exist; the error must name it.
  auto status = i18n::Init((root / "internal/kivandor/i18n").string());
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("internal/kivandor/i18n"), std::string::npos) << status.error().message();
  // The failed Init leaves the built-in English in place.
  EXPECT_EQ(i18n::T("en", "LOCATION_INACTIVE").Message, "This location is currently inactive.");
}

TEST_F(I18nTest, AnyBrokenFileLeavesEveryLanguageAsItWas) {
  struct Case {
    std::string name;
    std::string badFile;
    std::string badContent;
  };
  // Each case writes a valid en.json beside the bad file, so the checks below show that one bad
  // file keeps the good one from loading too.
  const std::vector<Case> cases = {
      {"not JSON", "vi.json", "{\"LOCATION_INACTIVE\": {\"message\": "},
      {"not an object", "vi.json", "[1, 2]"},
      {"translation not an object", "vi.json", "{\"LOCATION_INACTIVE\": \"text\"}"},
      {"message not a text", "vi.json", "{\"LOCATION_INACTIVE\": {\"message\": 5}}"},
      {"trailing data", "vi.json", "{} {}"},
      {"unreadable", "de.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    WriteFile(folder / "en.json", R"({"LOCATION_INACTIVE": {"message": "replaced"}})");
    // A symlink to a missing target is listed as de.json yet cannot be read.
    if (c.name == "unreadable") {
      std::filesystem::create_symlink(folder / "missing-target", folder / c.badFile);
    } else {
      WriteFile(folder / c.badFile, c.badContent);
    }
    auto status = i18n::Init(folder.path().string());
    ASSERT_FALSE(status);
    // The error names the file at fault.
    EXPECT_NE(status.error().message().find(c.badFile), std::string::npos) << status.error().message();
    // English is still built in, not "replaced", parameters still fill in, and Vietnamese is
    // untouched.
    EXPECT_EQ(i18n::T("en", "LOCATION_INACTIVE").Message, "This location is currently inactive.");
    EXPECT_EQ(i18n::T("en", "CAMERA_NOT_FOUND", {{"camID", "c"}}).Message, "Camera c does not exist in the system.");
    EXPECT_EQ(i18n::T("vi", "LOCATION_INACTIVE").Message, "Vị trí này hiện chưa được kích hoạt.");
  }
}

TEST_F(I18nTest, OverrideFileReplacesItsLanguageWhole) {
  TempDir folder;
  // A one-code English catalogue with a placeholder, showing that override texts take parameters
  // too.
  WriteFile(folder / "en.json", R"({"LOCATION_INACTIVE": {"message": "Closed {{x}}", "suggestion": "Open it"}})");
  // Not a .json file, so it is not taken as a language.
  WriteFile(folder / "notes.txt", "not a catalogue");
  std::filesystem::create_directory(folder / "old.json");  // a folder, not a catalogue file

  ASSERT_TRUE(i18n::Init(folder.path().string()));

  const i18n::Translation replaced = i18n::T("en", "LOCATION_INACTIVE", {{"x", "now"}});
  EXPECT_EQ(replaced.Message, "Closed now");
  EXPECT_EQ(replaced.Suggestion, "Open it");
  // Codes are not merged into the old English catalogue.
  EXPECT_EQ(i18n::T("en", "CAMERA_NOT_FOUND").Message, "CAMERA_NOT_FOUND");
  // Vietnamese had no file and stays built in.
  EXPECT_EQ(i18n::T("vi", "CAMERA_NOT_FOUND", {{"camID", "c"}}).Message, "Camera c không tồn tại trong hệ thống.");
  // Neither "old" nor "notes" became a language, so both headers fall to the default.
  EXPECT_EQ(i18n::GetBestLanguage("old"), "vi");
  EXPECT_EQ(i18n::GetBestLanguage("notes"), "vi");
}

TEST_F(I18nTest, OverrideFolderCanAddLanguages) {
  TempDir folder;
  // Keys match without regard to case, unknown keys are skipped and a null
  // translation is an entry with empty texts.
  WriteFile(folder / "fr.json", R"({
    "LOCATION_INACTIVE": {"Message": "Emplacement inactif.", "SUGGESTION": "Activez-le.", "extra": [1]},
    "CAMERA_OFFLINE": null
  })");
  // A file holding null loads as a language with no codes.
  WriteFile(folder / "empty.json", "null");

  ASSERT_TRUE(i18n::Init(folder.path().string()));

  // "fr" is loaded now, so "fr-CA" picks it over "en".
  EXPECT_EQ(i18n::GetBestLanguage("fr-CA,en;q=0.5"), "fr");
  const i18n::Translation t = i18n::T("fr", "LOCATION_INACTIVE");
  EXPECT_EQ(t.Message, "Emplacement inactif.");
  EXPECT_EQ(t.Suggestion, "Activez-le.");
  // The null entry exists with an empty message, so "" comes back rather than the code.
  EXPECT_EQ(i18n::T("fr", "CAMERA_OFFLINE").Message, "");
  // A loaded language that lacks the code gives the code back, not the default language's text.
  EXPECT_EQ(i18n::T("empty", "LOCATION_INACTIVE").Message, "LOCATION_INACTIVE");
  // English had no file in the folder and stays built in.
  EXPECT_EQ(i18n::T("en", "LOCATION_INACTIVE").Message, "This location is currently inactive.");
}

TEST_F(I18nTest, ReadersAndWritersRunTogether) {
  TempDir folder;
  // The same files as restoreBuiltinCatalogues, so each reload loads the same catalogues and only
  // the default flips.
  for (const base::EmbeddedFile& file : i18nCatalogueFiles()) {
    WriteFile(folder / std::string(file.path), std::string(file.data));
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      for (int n = 0; n < 500; ++n) {
        const std::string message = i18n::T("", "CAMERA_NOT_FOUND", {{"camID", "c"}}).Message;
        // With "" the message follows whichever default is set at that moment, so either language
        // is accepted; anything else means a reader saw a broken state.
        ASSERT_TRUE(message == "Camera c does not exist in the system." ||
                    message == "Camera c không tồn tại trong hệ thống.")
            << message;
        // Odd n asks with an empty header (the default, "en" or "vi"), even n with "en-US".
        const std::string best = i18n::GetBestLanguage(n % 2 ? "" : "en-US");
        ASSERT_TRUE(best == "en" || best == "vi") << best;
      }
    });
  }
  for (int n = 0; n < 50; ++n) {
    // Alternates the default and reloads 50 times while the four readers make 500 calls each.
    i18n::SetDefaultLanguage(n % 2 ? "en" : "vi");
    ASSERT_TRUE(i18n::Init(folder.path().string()));
  }
  // Failed ASSERTs inside the threads return only from their lambdas; gtest still records them,
  // and join waits for every reader.
  for (std::thread& t : readers) t.join();
}

}  // namespace
