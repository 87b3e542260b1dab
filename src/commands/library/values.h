// Small writers shared by the library commands' page records: an absent value is JSON null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../../json.h"

namespace quorvel::commands::library {

inline Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
inline Json int_or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace quorvel::commands::library
