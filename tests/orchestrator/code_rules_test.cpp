// What a scanned code means, rule by rule, with the edges of each rule.

#include <gtest/gtest.h>

#include <string>

#include "orchestrator/code_rules.h"

namespace {

using orchestrator::ClassifyCode;
using orchestrator::CodeKind;
using orchestrator::CodeMeaning;

const std::vector<std::string> kPrefixes = {"https://track.carrier-a.test/", "https://b.test/t?id="};

TEST(CodeRules, EveryCodeMeansWhatTheFirstRuleThatAppliesSays) {
  struct Case {
    std::string code;
    CodeMeaning meaning;
  };
  const Case cases[] = {
      // Web addresses: only the carriers' tracking links are order codes.
      {"http://shop.test/p/1", {CodeKind::Ignored, ""}},
      {"https://shop.test/MWSTOP", {CodeKind::Ignored, ""}},
      {"https://track.carrier-a.test/SPX123", {CodeKind::Order, ""}},
      {"https://b.test/t?id=77", {CodeKind::Order, ""}},
      {"HTTP://shop.test/p/1", {CodeKind::Order, ""}},
      // Stop codes compare exactly.
      {"MWSTOP", {CodeKind::Stop, ""}},
      {"STOP", {CodeKind::Stop, ""}},
      {"MW.RECORD.STOP", {CodeKind::Stop, ""}},
      {"mwstop", {CodeKind::Order, ""}},
      {"MWSTOP ", {CodeKind::Order, ""}},
      // Staff cards, any case; the identifier keeps its case and may be empty.
      {"MW.EMPLOYEE.UsEr7", {CodeKind::StaffMember, "UsEr7"}},
      {"mw.employee.UsEr7", {CodeKind::StaffMember, "UsEr7"}},
      {"MW.EMPLOYEE.", {CodeKind::StaffMember, ""}},
      {"MW.RECORD.STAFF.st_42", {CodeKind::StaffCard, "st_42"}},
      {"Mw.Record.Staff.Ab", {CodeKind::StaffCard, "Ab"}},
      {"MW.RECORD.STAFF.", {CodeKind::StaffCard, ""}},
      {"MW.EMPLOYEE", {CodeKind::Order, ""}},
      // Scan modes and video types, any case.
      {"QR", {CodeKind::ScanMode, "qr"}},
      {"qr", {CodeKind::ScanMode, "qr"}},
      {"Barcode", {CodeKind::ScanMode, "barcode"}},
      {"none", {CodeKind::ScanMode, "none"}},
      {"QR1", {CodeKind::Order, ""}},
      {"MW.TYPE.PACKING", {CodeKind::VideoType, "packing"}},
      {"mw.type.unboxing", {CodeKind::VideoType, "unboxing"}},
      {"MW.TYPE.Other", {CodeKind::VideoType, "other"}},
      {"MW.TYPE.RETURN", {CodeKind::Order, ""}},
      // Item checking compares exactly.
      {"MW.ITEM.RESET", {CodeKind::ItemReset, ""}},
      {"MW.ITEM.SKIP", {CodeKind::ItemSkip, ""}},
      {"mw.item.reset", {CodeKind::Order, ""}},
      {"mw.item.skip", {CodeKind::Order, ""}},
      // Upper-casing is Unicode's (the dotless i becomes I); bytes that are
      // no UTF-8 match nothing.
      {"mw.type.unbox\u0131ng", {CodeKind::VideoType, "unboxing"}},
      {"qr\xff", {CodeKind::Order, ""}},
      {"SPX0123456789", {CodeKind::Order, ""}},
      {"", {CodeKind::Order, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const CodeMeaning meaning = ClassifyCode(c.code, kPrefixes);
    EXPECT_EQ(static_cast<int>(meaning.kind), static_cast<int>(c.meaning.kind));
    EXPECT_EQ(meaning.value, c.meaning.value);
  }
}

}  // namespace
