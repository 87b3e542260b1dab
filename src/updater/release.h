// The update check's request and answer: the endpoint address for this program, and the
// endpoint's release description read strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "updater.h"

namespace quorvel::updater {

// Puts the percent-encoded values in place of "{{target}}", "{{arch}}" and "{{current_version}}".
// Refused unless the template is an https address.
tl::expected<std::string, std::string> fill_endpoint(std::string_view tmpl, std::string_view target,
                                                     std::string_view arch, std::string_view current_version);

// 204: no update. 200: {version, notes?, pub_date?, url, signature} with an https url and a base64
// signature; offered only when its version is newer than `current_version`.
tl::expected<std::optional<Release>, std::string> parse_release(long status, std::string_view body,
                                                                std::string_view current_version);

}  // namespace quorvel::updater
