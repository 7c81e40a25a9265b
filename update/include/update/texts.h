#pragma once
// The updater's error texts. Pages see them unchanged; tests compare them whole.
#include <string>
#include <string_view>

namespace update::text {

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kDeserialize = "failed to deserialize update response: ";
inline constexpr std::string_view kInvalidPubDate = "invalid value for `pub_date`: ";
inline constexpr std::string_view kUrlNotSet =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSet =
    "the `signature` field was not set on the updater response";
// "{key}" is replaced by the page's target.
inline constexpr std::string_view kTargetNotFound =
    "the platform `{key}` was not found in the response `platforms` object";
// "{keys}" is replaced by the keys tried, joined by ", ".
inline constexpr std::string_view kFallbacksNotFound =
    "None of the fallback platforms `{keys}` were found in the response `platforms` object";
inline constexpr std::string_view kDownloadStatus = "Download request failed with status: ";
inline constexpr std::string_view kDownloadFailed = "Download request failed: ";
inline constexpr std::string_view kBinaryNotFound =
    "binary for the current target not found in the archive";
inline constexpr std::string_view kTempDir = "failed to create temporary directory";

// Texts of this program's own (the contract above leaves them open).
inline constexpr std::string_view kBadPublicKey = "the update public key is not valid: ";
inline constexpr std::string_view kBadSignature = "the update signature is not valid: ";
inline constexpr std::string_view kUnsafeArchive = "the update archive holds an unsafe path: ";
inline constexpr std::string_view kBadArchive = "the update archive cannot be read: ";
inline constexpr std::string_view kNotDebian = "the update package is not a Debian package";
inline constexpr std::string_view kNotWindowsInstaller =
    "the update package is not a Windows installer";
inline constexpr std::string_view kInstallFailed = "the update could not be installed: ";
inline constexpr std::string_view kDescriptionTooLarge =
    "failed to deserialize update response: the release description is larger than 1 MiB";
// "{limit}" is replaced by the bound in bytes.
inline constexpr std::string_view kPackageTooLarge =
    "Download request failed: the package is larger than {limit} bytes";
// "{version}" is replaced by the offered version, "{found}" by the package's own.
inline constexpr std::string_view kVersionMismatch =
    "the update package is version {found}, not the offered version {version}";
inline constexpr std::string_view kCancelled = "the update operation was cancelled";
// "{rid}" is replaced by the handle.
inline constexpr std::string_view kBadRid = "resource id {rid} is invalid";

// `templ` with its placeholder `name` ("{key}") replaced by `value`.
inline std::string fill(std::string_view templ, std::string_view name, std::string_view value) {
  std::string s(templ);
  if (const auto at = s.find(name); at != std::string::npos) s.replace(at, name.size(), value);
  return s;
}

inline std::string version_mismatch(std::string_view found, std::string_view offered) {
  return fill(fill(kVersionMismatch, "{found}", found), "{version}", offered);
}

}  // namespace update::text
