/*
 * Builds the update-check address and reads the server's answer into a Release, refusing anything
 * malformed. It also compares a signature's trusted comment with the version and system expected.
 * fill_endpoint and parse_release work on plain strings and status codes. check_signed_release
 * takes the comment text from a signature read by minisign::parse_signature.
 */
#include "release.h"

#include <algorithm>

#include <fmt/format.h>

#include "json.h"
#include "minisign.h"
#include "semver.h"

namespace quorvel::updater {
namespace {

// Keeps only unreserved characters; every other byte becomes %XX in uppercase hex, so '+' becomes
// %2B and '&' becomes %26.
std::string percent_encode(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

void replace_all(std::string& s, std::string_view what, const std::string& with) {
  // The next search starts after the inserted text, so a replacement that contains the pattern is
  // not expanded again and the loop ends.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

tl::unexpected<std::string> malformed(std::string_view why) {
  return tl::unexpected(fmt::format("Die Antwort des Update-Servers ist ungültig: {}", why));
}

}  // namespace

tl::expected<void, std::string> check_signed_release(std::string_view trusted_comment, std::string_view version,
                                                     std::string_view platform, std::string_view arch) {
  constexpr std::string_view kNames[] = {"version", "platform", "arch"};
  std::optional<std::string_view> named[3];
  bool twice = false;
  // Splits on single spaces or tabs; a run of them yields empty words, which have no colon and are
  // skipped. When no separator is left, end becomes the comment's length and at moves past it.
  for (size_t at = 0; at < trusted_comment.size();) {
    const size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view word = trusted_comment.substr(at, end - at);
    at = end + 1;
    const size_t colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    for (size_t i = 0; i < 3; ++i)
      if (word.substr(0, colon) == kNames[i]) {
        // A name seen again marks the comment ambiguous even when both values agree; the later
        // value is stored, but the whole check fails.
        twice = twice || named[i].has_value();
        named[i] = word.substr(colon + 1);
      }
  }
  if (twice || !named[0] || !named[1] || !named[2])
    return tl::unexpected(
        std::string("Der signierte Kommentar des Updates nennt Version, Plattform und Architektur nicht eindeutig."));
  // Values compare as exact strings, so "0.2.0+build.1" is refused for "0.2.0" although the two
  // have equal precedence.
  if (*named[0] != version)
    return tl::unexpected(
        fmt::format("Das Update ist für die Version \"{}\" signiert, nicht für \"{}\".", *named[0], version));
  if (*named[1] != platform || *named[2] != arch)
    return tl::unexpected(fmt::format("Das Update ist für {}/{} signiert, nicht für dieses System ({}/{}).", *named[1],
                                      *named[2], platform, arch));
  return {};
}

tl::expected<std::string, std::string> fill_endpoint(std::string_view tmpl, std::string_view target,
                                                     std::string_view arch, std::string_view current_version) {
  // The scheme is checked on the template before substitution, so a value placed at its start
  // cannot turn an http or other template into an accepted one.
  if (tmpl.rfind("https://", 0) != 0)
    return tl::unexpected(std::string("Die Update-Adresse muss mit https:// beginnen."));
  std::string url(tmpl);
  replace_all(url, "{{target}}", percent_encode(target));
  replace_all(url, "{{arch}}", percent_encode(arch));
  replace_all(url, "{{current_version}}", percent_encode(current_version));
  return url;
}

tl::expected<std::optional<Release>, std::string> parse_release(long status, std::string_view body,
                                                                std::string_view current_version) {
  if (status == 204) return std::nullopt;
  if (status != 200) return tl::unexpected(fmt::format("Der Update-Server antwortete mit Status {}.", status));
  auto doc = json::parse_strict(body);
  if (!doc) return malformed(doc.error().text());
  auto root = json::ObjectReader::root(*doc);
  if (!root) return malformed(root.error().text());
  auto version = root->req_string("version");
  auto notes = root->opt_string("notes");
  auto date = root->opt_string("pub_date");
  auto url = root->req_string("url");
  auto signature = root->req_string("signature");
  // Every field is read first and the reader's error is checked once; the dereferences below rely
  // on this check having passed.
  if (!root->ok()) return malformed(*root->error());

  const auto offered = parse_version(*version);
  if (!offered) return malformed(fmt::format("`version` \"{}\" ist keine Versionsnummer", *version));
  const auto running = parse_version(current_version);
  if (!running) return tl::unexpected(fmt::format("Die laufende Version \"{}\" ist ungültig.", current_version));
  if (url->rfind("https://", 0) != 0) return malformed("`url` ist keine https-Adresse");
  // Only the form is checked here: a non-empty text that decodes as strict base64.
  if (signature->empty() || !minisign::decode_base64(*signature)) return malformed("`signature` ist kein Base64-Text");
  // The comparison comes after all validation, so a malformed answer is an error even when it
  // offers nothing newer. An equal or lower version, including a pre-release of the running
  // version, gives no update.
  if (compare(*offered, *running) <= 0) return std::nullopt;

  Release r;
  r.current_version = std::string(current_version);
  r.version = *version;
  r.date = date.value_or("");
  r.body = notes.value_or("");
  r.url = *url;
  r.signature = *signature;
  r.raw_json = doc->value;
  return r;
}

}  // namespace quorvel::updater
