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

// A release's signature names it in its trusted comment: words "version:V", "platform:P" and
// "arch:A", each exactly once, separated by spaces or tabs; other words are ignored. Refused unless
// they name `version` for `platform` and `arch`.
tl::expected<void, std::string> check_signed_release(std::string_view trusted_comment, std::string_view version,
                                                     std::string_view platform, std::string_view arch);

}  // namespace quorvel::updater
