#pragma once

#include <string>
#include <string_view>

namespace web {

// The content type of a file name by its extension ("" when unknown). Text
// types carry "; charset=utf-8".
std::string ContentTypeByName(std::string_view name);

}  // namespace web
