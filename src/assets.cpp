/*
 * Serves files embedded in the program: lookup_asset maps a request path to an embedded file,
 * asset_bytes returns its content, decompressed if needed, and mime_type_for names its type from
 * the extension. The file table is passed in by the caller and only read; the resulting Asset owns
 * its bytes.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace quorvane {
namespace {

using DecoderPtr = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

// The result points into the caller's span, or is null when no path is exactly equal; case
// matters.
const qv::EmbeddedFile* find(std::span<const qv::EmbeddedFile> files, std::string_view path) {
  const auto it = std::ranges::find(files, path, &qv::EmbeddedFile::path);
  return it == files.end() ? nullptr : &*it;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

Result<std::string> asset_bytes(const qv::EmbeddedFile& file) {
  const auto corrupt = [&] {
    return capture::fail("embedded file " + std::string(file.path) + " does not decompress");
  };
  if (!file.brotli) return std::string(file.data.begin(), file.data.end());

  DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
                     &BrotliDecoderDestroyInstance);
  if (!decoder) return corrupt();
  // The buffer gets its full recorded size up front because a single decoder call must take all
  // the input and fill all the output; there is no loop to supply more of either.
  std::string out(file.size, '\0');
  std::size_t in_left = file.data.size();
  const std::uint8_t* in = file.data.data();
  std::size_t out_left = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  const auto result =
      BrotliDecoderDecompressStream(decoder.get(), &in_left, &in, &out_left, &next_out, nullptr);
  // The recorded size is exact: anything but a finished stream that filled it is corrupt.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_left != 0 || in_left != 0) return corrupt();
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  // Only the last path segment is searched for a dot, so "v1.2/readme" has no extension and gets
  // the fallback type.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), lower);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Result<Asset> lookup_asset(std::span<const qv::EmbeddedFile> files, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  const std::string p(path);
  // Tried in order, first hit wins: "docs" tries "docs", "docs.html", "docs/index.html", then the
  // root "index.html", which thus answers any unknown path.
  const std::string candidates[] = {
      p,
      p + ".html",
      p.empty() || p.ends_with('/') ? p + "index.html" : p + "/index.html",
      "index.html",
  };
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    if (const auto* file = find(files, candidate)) {
      auto bytes = asset_bytes(*file);
      // A file that is found but corrupt ends the lookup with its error; later candidates are not
      // tried.
      if (!bytes) return capture::fail(std::move(bytes.error()));
      // The type comes from the candidate, not the request: "docs" served by "docs.html" is
      // text/html.
      return Asset{std::move(*bytes), std::string(mime_type_for(candidate))};
    }
  }
  return capture::fail("no embedded index.html");
}

}  // namespace quorvane
