#pragma once

// Reading and writing column values the way every table of the module does.

#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "api/json.h"
#include "app/log.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "db/time_text.h"

namespace db::internal {

inline int BoolValue(bool value) { return value ? 1 : 0; }

// A DATETIME column: NULL reads as the zero time; a text of none of the
// accepted forms fails the read, as a scan into a time would.
inline base::Result<base::Time> ReadTime(const SQLite::Column& column) {
  if (column.isNull()) return base::Time{};
  std::string text = column.getString();
  if (auto parsed = ParseTimeText(text)) return *parsed;
  return base::Failf("sql: Scan error on column {}: unsupported time text {}", base::Quote(column.getName()),
                     base::Quote(text));
}

// A JSON text column decoded into target when the text is not empty. A text
// that does not decode leaves target untouched; it is logged, so that a
// value lost this way can still be found.
template <class T>
void DecodeJSONColumn(const SQLite::Column& column, std::string_view rowId, T& target) {
  std::string text = column.getString();
  if (text.empty()) return;
  T decoded{};
  if (auto status = api::DecodeLenient(text, decoded); !status) {
    app::Log()
        .Warn()
        .Str("id", rowId)
        .Str("column", column.getName())
        .Str("value", text)
        .Err(status.error())
        .Msg("[db] dropped a JSON column that does not decode");
    return;
  }
  target = std::move(decoded);
}

}  // namespace db::internal
