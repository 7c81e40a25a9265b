#include "update/windows_install.h"

#include <unzip.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "update/private_dir.h"
#include "update/semver.h"
#include "update/texts.h"

namespace update {
namespace {

// The largest installer taken out of an archive; a bigger entry is refused rather than read.
constexpr std::uint64_t kMaxInstallerBytes = 1ull << 30;

// minizip reads the archive from memory through these callbacks.
struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  std::uint64_t pos = 0;
};

voidpf ZCALLBACK mem_open(voidpf opaque, const void*, int) {
  return opaque;
}
uLong ZCALLBACK mem_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  const auto n = static_cast<uLong>(std::min<std::uint64_t>(size, s->bytes.size() - s->pos));
  std::memcpy(buf, s->bytes.data() + s->pos, n);
  s->pos += n;
  return n;
}
uLong ZCALLBACK mem_write(voidpf, voidpf, const void*, uLong) {
  return 0;
}
ZPOS64_T ZCALLBACK mem_tell(voidpf, voidpf stream) {
  return static_cast<MemoryStream*>(stream)->pos;
}
long ZCALLBACK mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = s->bytes.size();
      break;
    default:
      return -1;
  }
  if (offset > s->bytes.size() - base) return -1;
  s->pos = base + offset;
  return 0;
}
int ZCALLBACK mem_close(voidpf, voidpf) {
  return 0;
}
int ZCALLBACK mem_error(voidpf, voidpf) {
  return 0;
}

using UnzipPtr = std::unique_ptr<void, decltype([](unzFile f) { unzClose(f); })>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An entry name that could reach outside the directory it is unpacked into.
bool is_unsafe_entry(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // drive letter
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string base_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A base name we are willing to create: no device or stream syntax, no control characters.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::strchr(":*?\"<>|", c) != nullptr;
  });
}

bool is_installer_name(std::string_view name) {
  const auto l = lower(name);
  return l.size() > 4 && (l.ends_with(".exe") || l.ends_with(".msi"));
}

void append_mode(std::vector<std::string>& args, InstallerKind kind, InstallMode mode) {
  if (kind == InstallerKind::kNsis) {
    switch (mode) {
      case InstallMode::kPassive:
        args.insert(args.end(), {"/P", "/R"});
        break;
      case InstallMode::kQuiet:
        args.insert(args.end(), {"/S", "/R"});
        break;
      case InstallMode::kBasicUi:
        break;
    }
  } else {
    switch (mode) {
      case InstallMode::kPassive:
        args.emplace_back("/passive");
        break;
      case InstallMode::kQuiet:
        args.emplace_back("/quiet");
        break;
      case InstallMode::kBasicUi:
        args.emplace_back("/qb+");
        break;
    }
  }
}

// An MSI compound document starts with these bytes; anything else is taken for an executable.
bool is_msi(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kOle[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return bytes.size() >= sizeof kOle && std::equal(std::begin(kOle), std::end(kOle), bytes.begin());
}

// Paths travel as UTF-8 (the launcher widens them); path::string() would use the system's
// narrow code page on Windows and garble a user name outside it.
std::string utf8(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

}  // namespace

bool is_zip(std::span<const std::uint8_t> b) {
  return b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
         ((b[2] == 3 && b[3] == 4) || (b[2] == 1 && b[3] == 2) || (b[2] == 5 && b[3] == 6));
}

Result<InstallerFile> installer_from_zip(std::span<const std::uint8_t> archive) {
  MemoryStream stream{archive};
  zlib_filefunc64_def io{};
  io.zopen64_file = mem_open;
  io.zread_file = mem_read;
  io.zwrite_file = mem_write;
  io.ztell64_file = mem_tell;
  io.zseek64_file = mem_seek;
  io.zclose_file = mem_close;
  io.zerror_file = mem_error;
  io.opaque = &stream;
  UnzipPtr zip(unzOpen2_64("update.zip", &io));
  if (!zip) {
    // minizip refuses an archive of no entries (an end record alone): nothing to install.
    if (archive.size() >= 4 && archive[2] == 5 && archive[3] == 6) {
      return base::fail(std::string(text::kBinaryNotFound));
    }
    return base::fail(std::string(text::kBadArchive) + "not a ZIP archive");
  }

  // First pass: refuse the archive if any entry could escape; remember the installer.
  std::optional<unz64_file_pos> found;
  std::string found_name;
  std::uint64_t found_size = 0;  // as the archive announces it; checked while reading
  for (int rc = unzGoToFirstFile(zip.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
    unz_file_info64 info{};
    char name[1024];
    if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      return base::fail(std::string(text::kBadArchive) + "bad entry");
    }
    if (info.size_filename >= sizeof name) {
      return base::fail(std::string(text::kBadArchive) + "entry name too long");
    }
    const std::string_view entry(name, info.size_filename);
    if (entry.find('\0') != std::string_view::npos || is_unsafe_entry(entry)) {
      return base::fail(std::string(text::kUnsafeArchive) + std::string(entry));
    }
    const auto base = base_name(entry);
    if (!found && !entry.ends_with('/') && is_installer_name(base) && is_plain_file_name(base)) {
      unz64_file_pos pos{};
      if (unzGetFilePos64(zip.get(), &pos) != UNZ_OK) {
        return base::fail(std::string(text::kBadArchive) + "bad entry");
      }
      if (info.uncompressed_size > kMaxInstallerBytes) {
        return base::fail(std::string(text::kBadArchive) + "installer too large");
      }
      found = pos;
      found_name = base;
      found_size = info.uncompressed_size;
    }
  }
  if (!found) return base::fail(std::string(text::kBinaryNotFound));

  if (unzGoToFilePos64(zip.get(), &*found) != UNZ_OK || unzOpenCurrentFile(zip.get()) != UNZ_OK) {
    return base::fail(std::string(text::kBadArchive) + "cannot open the installer entry");
  }
  InstallerFile file{found_name, {}};
  file.data.reserve(static_cast<std::size_t>(found_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const int n = unzReadCurrentFile(zip.get(), buf, sizeof buf);
    if (n < 0) {
      unzCloseCurrentFile(zip.get());
      return base::fail(std::string(text::kBadArchive) + "the installer entry is corrupt");
    }
    if (n == 0) break;
    if (file.data.size() + static_cast<std::size_t>(n) > kMaxInstallerBytes) {
      unzCloseCurrentFile(zip.get());
      return base::fail(std::string(text::kBadArchive) + "installer too large");
    }
    file.data.insert(file.data.end(), buf, buf + n);
  }
  // Also checks the entry's CRC.
  if (unzCloseCurrentFile(zip.get()) != UNZ_OK) {
    return base::fail(std::string(text::kBadArchive) + "the installer entry is corrupt");
  }
  return file;
}

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless they precede a quote; then each is doubled and the quote
    // escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string LaunchSpec::parameters() const {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

LaunchSpec nsis_command(const std::filesystem::path& installer, InstallMode mode,
                        const std::vector<std::string>& helper_args) {
  LaunchSpec spec{utf8(installer), {}};
  append_mode(spec.args, InstallerKind::kNsis, mode);
  spec.args.insert(spec.args.end(), {"/UPDATE", "/ARGS"});
  for (const auto& a : helper_args) spec.args.push_back(quote_windows_arg(a));
  return spec;
}

LaunchSpec msi_command(std::string_view system_root, const std::filesystem::path& msi,
                       InstallMode mode, const std::vector<std::string>& helper_args) {
  std::string root(system_root);
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  LaunchSpec spec{root + "\\System32\\msiexec.exe", {"/i", quote_windows_arg(utf8(msi))}};
  append_mode(spec.args, InstallerKind::kMsi, mode);
  spec.args.insert(spec.args.end(), {"/promptrestart", "AUTOLAUNCHAPP=True"});
  // The property holds the helper's command line; msiexec reads a quote inside a quoted
  // property value as two quotes.
  std::string value;
  for (const auto& a : helper_args) value += (value.empty() ? "" : " ") + quote_windows_arg(a);
  std::string escaped;
  for (char c : value) escaped += c == '"' ? std::string("\"\"") : std::string(1, c);
  spec.args.push_back("LAUNCHAPPARGS=\"" + escaped + "\"");
  return spec;
}

namespace {

// Little-endian reads that answer none past the end.
std::optional<std::uint32_t> le(std::span<const std::uint8_t> b, std::uint64_t at, int size) {
  if (at > b.size() || b.size() - at < static_cast<std::uint64_t>(size)) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(at) + i];
  return v;
}

}  // namespace

std::optional<std::array<std::uint16_t, 4>> pe_product_version(std::span<const std::uint8_t> b) {
  constexpr std::uint32_t kVersionType = 16;  // RT_VERSION
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const auto pe = le(b, 0x3c, 4);
  if (!pe || le(b, *pe, 4) != 0x00004550u) return std::nullopt;  // "PE\0\0"
  const auto sections = le(b, *pe + 6, 2);
  const auto opt_size = le(b, *pe + 20, 2);
  const std::uint64_t opt = *pe + 24;
  const auto magic = le(b, opt, 2);
  if (!sections || !opt_size || !magic) return std::nullopt;
  // The data directories start at 96 (PE32) or 112 (PE32+); the resource table is the third.
  const std::uint64_t dirs = opt + (*magic == 0x20b ? 112 : 96);
  const auto rsrc_rva = le(b, dirs + 2 * 8, 4);
  if (!rsrc_rva || *rsrc_rva == 0 || dirs + 3 * 8 > opt + *opt_size) return std::nullopt;

  // Maps an address of the loaded image to an offset in the file.
  const std::uint64_t table = opt + *opt_size;
  const auto offset_of = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
    for (std::uint32_t i = 0; i < *sections; ++i) {
      const std::uint64_t h = table + i * 40ull;
      const auto va = le(b, h + 12, 4), raw_size = le(b, h + 16, 4), raw = le(b, h + 20, 4);
      if (!va || !raw_size || !raw) return std::nullopt;
      if (rva >= *va && rva - *va < *raw_size) return *raw + (rva - *va);
    }
    return std::nullopt;
  };
  const auto root = offset_of(*rsrc_rva);
  if (!root) return std::nullopt;
  // One level of the resource tree: the entry with `id` (or the first, for any id), as the
  // offset of what it points to and whether that is another directory.
  const auto step =
      [&](std::uint64_t dir,
          std::optional<std::uint32_t> id) -> std::optional<std::pair<std::uint64_t, bool>> {
    const auto named = le(b, dir + 12, 2), ids = le(b, dir + 14, 2);
    if (!named || !ids) return std::nullopt;
    for (std::uint32_t i = 0; i < *named + *ids; ++i) {
      const std::uint64_t e = dir + 16 + i * 8ull;
      const auto name = le(b, e, 4), target = le(b, e + 4, 4);
      if (!name || !target) return std::nullopt;
      if (id && (*name & 0x80000000u || *name != *id)) continue;
      return std::pair{*root + (*target & 0x7fffffffu), (*target & 0x80000000u) != 0};
    }
    return std::nullopt;
  };
  auto type = step(*root, kVersionType);
  if (!type || !type->second) return std::nullopt;
  auto name = step(type->first, std::nullopt);
  if (!name || !name->second) return std::nullopt;
  auto lang = step(name->first, std::nullopt);
  if (!lang || lang->second) return std::nullopt;
  const auto data_rva = le(b, lang->first, 4), data_size = le(b, lang->first + 4, 4);
  if (!data_rva || !data_size) return std::nullopt;
  const auto data = offset_of(*data_rva);
  if (!data) return std::nullopt;
  // VS_VERSIONINFO: three 16-bit words, the key "VS_VERSION_INFO" in UTF-16 with its end, padding
  // to 32 bits, then VS_FIXEDFILEINFO, which starts with its signature.
  const std::uint64_t fixed = *data + ((6 + 16 * 2 + 3) & ~3ull);
  if (fixed + 52 > *data + *data_size || le(b, fixed, 4) != 0xFEEF04BDu) return std::nullopt;
  const auto ms = le(b, fixed + 16, 4), ls = le(b, fixed + 20, 4);
  if (!ms || !ls) return std::nullopt;
  return std::array<std::uint16_t, 4>{
      static_cast<std::uint16_t>(*ms >> 16), static_cast<std::uint16_t>(*ms & 0xffff),
      static_cast<std::uint16_t>(*ls >> 16), static_cast<std::uint16_t>(*ls & 0xffff)};
}

Result<void> check_installer_version(std::span<const std::uint8_t> image,
                                     std::string_view offered) {
  const auto own = pe_product_version(image);
  if (!own) return {};
  const auto want = parse_version(offered);
  const std::string found = std::to_string((*own)[0]) + "." + std::to_string((*own)[1]) + "." +
                            std::to_string((*own)[2]) + "." + std::to_string((*own)[3]);
  if (want && want->major == (*own)[0] && want->minor == (*own)[1] && want->patch == (*own)[2]) {
    return {};
  }
  return base::fail(text::version_mismatch(found, offered));
}

Result<void> install_windows(std::span<const std::uint8_t> bytes, std::string_view offered_version,
                             const WindowsInstallContext& context, InstallerLauncher& launcher) {
  InstallerFile installer;
  if (is_zip(bytes)) {
    auto taken = installer_from_zip(bytes);
    if (!taken) return base::fail(taken.error());
    installer = std::move(*taken);
  } else {
    installer.name = is_msi(bytes) ? "installer.msi" : "installer.exe";
    installer.data.assign(bytes.begin(), bytes.end());
  }
  const auto kind =
      lower(installer.name).ends_with(".msi") ? InstallerKind::kMsi : InstallerKind::kNsis;
  // What the file's name promises its bytes must be: an MSI package a compound document, an
  // executable a DOS/PE image. Anything else (an error page, a renamed archive) is never
  // handed to the system to open.
  const bool msi_bytes = is_msi(installer.data);
  const bool exe_bytes =
      installer.data.size() >= 2 && installer.data[0] == 'M' && installer.data[1] == 'Z';
  if (kind == InstallerKind::kMsi ? !msi_bytes : !exe_bytes) {
    return base::fail(std::string(text::kNotWindowsInstaller));
  }
  // The signature covers the bytes only: an old signed installer offered as a newer version
  // would otherwise install the old one. (An MSI package carries no PE version resource.)
  if (auto same = check_installer_version(installer.data, offered_version); !same) {
    return base::fail(same.error());
  }

  auto dir = make_private_dir(context.temp_parent);
  if (!dir) return base::fail(dir.error());
  const auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  };
  const auto path = *dir / installer.name;
  if (auto written = write_new_file(path, installer.data); !written) {
    cleanup();
    return base::fail(std::string(text::kInstallFailed) + "cannot write the installer");
  }
  const auto spec = kind == InstallerKind::kMsi
                        ? msi_command(context.system_root, path, context.mode, context.helper_args)
                        : nsis_command(path, context.mode, context.helper_args);
  if (auto launched = launcher.launch(spec); !launched) {
    cleanup();
    return base::fail(launched.error());
  }
  // The installer runs from the directory; it stays.
  return {};
}

}  // namespace update
