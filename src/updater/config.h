// Where the program asks for updates and the key its packages must be signed with.
#pragma once

namespace quorvel::updater {

// "{{target}}", "{{arch}}" and "{{current_version}}" are filled in before each check.
inline constexpr const char* kUpdateEndpoint =
    "https://updates.quorvel.com/api/update/check?platform={{target}}&arch={{arch}}&current={{current_version}}";

// The platform name sent with a check.
inline constexpr const char* kUpdateTarget = "linux";

// Base64 of the minisign public-key file; the matching secret key signs published packages.
inline constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkY5QUU4QzkzOUY0MDFENApSV1RVQWZRNXllaWEvOGo3QUlVUFF4TTZP"
    "ZFJlSDk5ZTMxMGxOaXFXYXpQd0J3NnEveVpLWEdPUQo=";

}  // namespace quorvel::updater
