#pragma once
// Pages of the application's own origin, served from the files embedded at build time.
#include <span>
#include <string>
#include <string_view>

#include "capture/result.h"
#include "qv_embedded_file.h"

namespace quorvane {

using capture::Result;

struct Asset {
  std::string bytes;  // decompressed
  std::string mime_type;
};

// The file served for `path` ("/index.html", "/", "/settings"): the path itself (a leading '/'
// dropped), then the path + ".html", then the path + "/index.html", and finally "index.html",
// so every path of the own origin shows a page. Fails only when not even "index.html" is stored
// or a stored file does not decompress.
[[nodiscard]] Result<Asset> lookup_asset(std::span<const qv::EmbeddedFile> files,
                                         std::string_view path);

// The stored bytes of `file`, Brotli-decompressed when stored compressed.
[[nodiscard]] Result<std::string> asset_bytes(const qv::EmbeddedFile& file);

// The MIME type for a path, from its extension; "application/octet-stream" when unknown.
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

}  // namespace quorvane
