/*
 * Exercises the Windows install path from package bytes to the started command: telling archives
 * from bare installers, picking the installer out of a ZIP, quoting command lines, making private
 * directories and comparing the installer's version with the offered one. Nothing is really
 * installed, because install_windows is handed a FakeLauncher that records what it was asked to
 * start. The inputs are built here, archives with minizip and program images byte by byte. Failure
 * tests look at both the launcher's record and the temporary directory, which must stay empty.
 */
#include "update/windows_install.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstring>

#include <gtest/gtest.h>

#include "qvtest/fake_launcher.h"
#include "support.h"
#include "update/private_dir.h"
#include "update/texts.h"

namespace update {
namespace {

using namespace update_test;

// The name goes into the archive exactly as given, including parent steps, backslashes or a drive
// letter. A name ending in a slash with no data stands for a directory.
struct Entry {
  std::string name;
  std::string data;
};

// A ZIP archive (deflated entries) with the entries as named, written by minizip.
std::vector<std::uint8_t> make_zip(const fs::path& dir, const std::vector<Entry>& entries) {
  // Every call on the same directory overwrites this one file. That does no harm to earlier
  // results, since the caller gets the bytes and not the path.
  const auto path = dir / "archive.zip";
  zipFile z = zipOpen64(path.string().c_str(), APPEND_STATUS_CREATE);  // a narrow name
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(z, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(z, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
    EXPECT_EQ(zipCloseFileInZip(z), ZIP_OK);
  }
  // Closing writes the archive's central directory, so it has to come before the file is read
  // back. With no entries only the end record is written, which is the empty archive of the tests.
  EXPECT_EQ(zipClose(z, nullptr), ZIP_OK);
  return read_file(path);
}

// A plain literal passed here ends at its first NUL. Data that must go on after one has to come as
// a std::string built with an explicit length.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

using qvtest::FakeLauncher;

TEST(Zip, DetectedBySignature) {
  struct Case {
    const char* name;
    std::string bytes;
    bool zip;
  };
  // The first four bytes decide, and three record kinds count as an archive. The end record must
  // be among them, as an archive without entries begins with it. Inputs of three and zero bytes
  // check that nothing beyond the end is compared.
  const Case kCases[] = {
      {"local record", std::string("PK\x03\x04rest", 8), true},
      {"central record", std::string("PK\x01\x02", 4), true},
      {"end record (empty archive)", std::string("PK\x05\x06", 4), true},
      {"other record", std::string("PK\x07\x08", 4), false},
      {"executable", "MZ\x90\x00", false},
      {"too short", "PK\x03", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto b = bytes_of(c.bytes);
    EXPECT_EQ(is_zip(b), c.zip);
  }
}

TEST(Zip, InstallerTakenByFileNameOnly) {
  TempDir dir;
  // There are two candidates, and the .exe, which comes first in the archive, is the one taken.
  // Its name is returned without the bin folder, so the caller can place it directly in a
  // directory of its own.
  const auto archive = make_zip(dir.path, {{"README.txt", "read me"},
                                           {"bin/", ""},
                                           {"bin/Quorvane_0.1.5_x64-setup.exe", "MZ installer"},
                                           {"other.msi", "second"}});
  auto found = installer_from_zip(archive);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "Quorvane_0.1.5_x64-setup.exe");
  EXPECT_EQ(std::string(found->data.begin(), found->data.end()), "MZ installer");

  // The extension is matched without regard to case, and the name keeps its spelling.
  const auto msi = make_zip(dir.path, {{"Quorvane.MSI", "msi bytes"}});
  found = installer_from_zip(msi);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "Quorvane.MSI");
}

TEST(Zip, RefusedArchives) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;  // whole text or prefix ending ": "
  };
  // Only the last extension counts, so setup.exe.txt is no installer. A bad name anywhere refuses
  // the whole archive, even when a usable installer stands before it, so all names have to be
  // looked at before one is taken. Both slash directions and a drive letter count as leaving the
  // directory. The error ends with the offending name.
  const Case kCases[] = {
      {"no installer",
       {{"README.txt", "x"}, {"setup.exe.txt", "x"}, {"app.dll", "x"}},
       "binary for the current target not found in the archive"},
      {"empty archive", {}, "binary for the current target not found in the archive"},
      {"only a directory named like an installer",
       {{"setup.exe/", ""}},
       "binary for the current target not found in the archive"},
      {"parent escape",
       {{"../../evil.exe", "x"}},
       std::string(text::kUnsafeArchive) + "../../evil.exe"},
      {"escape beside a good installer",
       {{"setup.exe", "x"}, {"a/../../x.dll", "x"}},
       std::string(text::kUnsafeArchive) + "a/../../x.dll"},
      {"backslash escape",
       {{"..\\evil.exe", "x"}},
       std::string(text::kUnsafeArchive) + "..\\evil.exe"},
      {"absolute path",
       {{"/tmp/evil.exe", "x"}},
       std::string(text::kUnsafeArchive) + "/tmp/evil.exe"},
      {"drive letter", {{"C:evil.exe", "x"}}, std::string(text::kUnsafeArchive) + "C:evil.exe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto found = installer_from_zip(make_zip(dir.path, c.entries));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.want);
  }
  // These bytes pass the signature test but hold no readable archive, so the failure comes from
  // opening it and has a different text.
  auto broken = installer_from_zip(bytes_of(std::string("PK\x03\x04garbage", 11)));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(text::kBadArchive)) << broken.error();
}

TEST(CommandLine, WindowsQuoting) {
  struct Case {
    std::string arg;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b c)", R"("a\b c")"},
      {"--url=https://x.quorvane.com/?a=1&b=2", "--url=https://x.quorvane.com/?a=1&b=2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_windows_arg(c.arg), c.want);
  }
}

TEST(CommandLine, NsisAndMsi) {
  // The second argument contains a space, so it shows the quoting of each installer kind; the
  // first one needs none.
  const std::vector<std::string> args = {"--minimized", "C:\\Users\\A B\\x"};
  struct Case {
    const char* name;
    LaunchSpec got;
    std::string file;
    std::string parameters;
  };
  // For NSIS the program's own arguments come last, after /ARGS. For MSI they go into one property
  // value, where each inner quote is doubled, so "C:\Users\A B\x" appears with two quotes on
  // either side. The msiexec path is built from the given Windows directory, and a backslash at
  // its end is not repeated.
  const Case kCases[] = {
      {"nsis passive", nsis_command("C:\\T\\q\\setup.exe", InstallMode::kPassive, args),
       "C:\\T\\q\\setup.exe", R"(/P /R /UPDATE /ARGS --minimized "C:\Users\A B\x")"},
      {"nsis quiet", nsis_command("setup.exe", InstallMode::kQuiet, {}), "setup.exe",
       "/S /R /UPDATE /ARGS"},
      {"nsis basic", nsis_command("setup.exe", InstallMode::kBasicUi, {}), "setup.exe",
       "/UPDATE /ARGS"},
      {"msi passive", msi_command("C:\\Windows", "C:\\T\\q\\app.msi", InstallMode::kPassive, args),
       "C:\\Windows\\System32\\msiexec.exe",
       R"(/i C:\T\q\app.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--minimized ""C:\Users\A B\x""")"},
      {"msi path with space, no args, root with slash",
       msi_command("D:\\WINNT\\", "C:\\Temp Dir\\app.msi", InstallMode::kPassive, {}),
       "D:\\WINNT\\System32\\msiexec.exe",
       R"(/i "C:\Temp Dir\app.msi" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {"msi quiet", msi_command("C:\\Windows", "a.msi", InstallMode::kQuiet, {"x"}),
       "C:\\Windows\\System32\\msiexec.exe",
       R"(/i a.msi /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="x")"},
      {"msi basic", msi_command("C:\\Windows", "a.msi", InstallMode::kBasicUi, {}),
       "C:\\Windows\\System32\\msiexec.exe",
       R"(/i a.msi /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.file, c.file);
    EXPECT_EQ(c.got.parameters(), c.parameters);
  }
}

TEST(CommandLine, PathsAreUtf8) {
  // A temporary directory under a user name outside the narrow code page.
  const fs::path exe(u8"C:\\Users\\J\u00fcrgen \u4e2d\\setup.exe");
  // The path must come out as UTF-8 bytes: the u umlaut as C3 BC and the Chinese character as E4
  // B8 AD. A conversion through the narrow code page would lose the latter on many systems.
  EXPECT_EQ(nsis_command(exe, InstallMode::kPassive, {}).file,
            "C:\\Users\\J\xc3\xbcrgen \xe4\xb8\xad\\setup.exe");
  const fs::path msi(u8"C:\\Users\\J\u00fcrgen\\app.msi");
  // Argument 0 is /i, so the package path is argument 1.
  EXPECT_EQ(msi_command("C:\\Windows", msi, InstallMode::kPassive, {}).args[1],
            "C:\\Users\\J\xc3\xbcrgen\\app.msi");
}

TEST(PrivateDir, NewOwnerOnlyDirectoryEachTime) {
  TempDir dir;
  auto a = make_private_dir(dir.path);
  auto b = make_private_dir(dir.path);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir.path);
#ifdef _WIN32
  // Windows has no owner-only mode bits: the privacy is that of the user's own temporary
  // folder (its access list), which the directory inherits.
  EXPECT_TRUE(fs::is_directory(*a));
#else
  // Compared for equality, so any bit for group or others fails the test, and so does a missing
  // one for the owner.
  EXPECT_EQ(fs::status(*a).permissions(), fs::perms::owner_all);
#endif
  // Missing parents are not created; the call fails with a fixed text.
  auto missing = make_private_dir(dir.path / "missing" / "deeper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to create temporary directory");
}

// Archives are built in zips and not in dir, the parent given to install_windows. So whatever
// entries_in_temp counts was left there by the install itself.
class InstallWindows : public ::testing::Test {
 protected:
  WindowsInstallContext context() const {
    // The values are the parent for temporary directories, the Windows directory, the arguments
    // for the program and the install mode.
    return {dir.path, "C:\\Windows", {"--flag"}, InstallMode::kPassive};
  }
  std::size_t entries_in_temp() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path), {}));
  }
  TempDir dir;
  TempDir zips;
  FakeLauncher launcher;
};

TEST_F(InstallWindows, InstallerFromArchiveIsWrittenAndStarted) {
  const auto archive = make_zip(zips.path, {{"nested/Setup.exe", "MZ setup"}});
  auto r = install_windows(archive, "0.1.5", context(), launcher);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(launcher.launched.size(), 1u);
  // Recorded by the launcher at the moment of the start, which shows that the file was written
  // before the launch.
  EXPECT_TRUE(launcher.installer_existed);
  // The path must be the parent directory, one new directory and then Setup.exe; the archive's
  // nested folder does not reappear.
  const fs::path started = launcher.launched[0].file;
  EXPECT_EQ(started.filename(), "Setup.exe");
  EXPECT_EQ(started.parent_path().parent_path(), dir.path) << "inside a new private directory";
  // After a successful start the file has to remain, because the installer process still needs it
  // when install_windows has returned.
  EXPECT_EQ(read_text(started), "MZ setup");
  EXPECT_EQ(launcher.launched[0].parameters(), "/P /R /UPDATE /ARGS --flag");
}

TEST_F(InstallWindows, BareInstallerKindFromItsBytes) {
  // A bare package has no name, so the leading bytes choose between installer.exe and
  // installer.msi.
  auto r = install_windows(bytes_of("MZ\x90\x00 exe"), "0.1.5", context(), launcher);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(launcher.launched.size(), 1u);
  EXPECT_EQ(fs::path(launcher.launched[0].file).filename(), "installer.exe");

  const std::string msi("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12);
  r = install_windows(bytes_of(msi), "0.1.5", context(), launcher);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(launcher.launched.size(), 2u);
  // An MSI package is not started itself; msiexec is, with the written file as its argument.
  EXPECT_EQ(launcher.launched[1].file, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(launcher.launched[1].args[0], "/i");
  EXPECT_TRUE(launcher.launched[1].args[1].ends_with("installer.msi"));
}

TEST_F(InstallWindows, NothingStartedOrLeftOnFailure) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  // An archived installer is judged by name and content together: an .exe must begin like a
  // program and an .msi must not. Bare bytes that fit neither kind, and an empty package, are
  // refused with the same text.
  const Case kCases[] = {
      {"escaping archive", make_zip(zips.path, {{"../setup.exe", "MZ"}}),
       std::string(text::kUnsafeArchive) + "../setup.exe"},
      {"archive without installer", make_zip(zips.path, {{"notes.txt", "x"}}),
       "binary for the current target not found in the archive"},
      {"bare bytes of no installer", bytes_of("<html>error</html>"),
       std::string(text::kNotWindowsInstaller)},
      {"empty package", {}, std::string(text::kNotWindowsInstaller)},
      {"archived .exe that is no program", make_zip(zips.path, {{"setup.exe", "PK text"}}),
       std::string(text::kNotWindowsInstaller)},
      {"archived .msi that is a program", make_zip(zips.path, {{"setup.msi", "MZ program"}}),
       std::string(text::kNotWindowsInstaller)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = install_windows(c.bytes, "0.1.5", context(), launcher);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // One launcher serves all cases, so a start in any of them would also show in those after it.
    EXPECT_TRUE(launcher.launched.empty());
    // Zero entries means the private directory was either never made or removed again.
    EXPECT_EQ(entries_in_temp(), 0u);
    // A file written one level above the private directory would be counted just before; this
    // looks one level higher still.
    EXPECT_FALSE(fs::exists(dir.path.parent_path() / "setup.exe"));
  }
  // The two bytes MZ are enough to pass as a program, so the missing parent is what makes this
  // fail.
  auto ctx = context();
  ctx.temp_parent = dir.path / "missing";
  auto r = install_windows(bytes_of("MZ"), "0.1.5", ctx, launcher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to create temporary directory");
  EXPECT_TRUE(launcher.launched.empty());

  // The same bytes now get as far as the launch, after the file was written, so this covers the
  // cleanup on the last step that can fail.
  launcher.fail = true;
  r = install_windows(bytes_of("MZ"), "0.1.5", context(), launcher);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ShellExecuteW failed: denied (0x80070005)");
  EXPECT_EQ(entries_in_temp(), 0u) << "the temporary directory is removed again";
}

}  // namespace
}  // namespace update

namespace update {
namespace {

// A minimal PE32+ image whose only section holds a resource tree with one version resource
// (product version a.b.c.d), laid out as the linker and resource compiler write it.
std::vector<std::uint8_t> pe_with_version(std::array<std::uint16_t, 4> v,
                                          bool with_version = true) {
  // The headers take the first 0x200 bytes and the one section the other 0x200. Fields not set
  // below stay zero.
  std::vector<std::uint8_t> b(0x400, 0);
  // Writes the low bytes of the value first, as the format wants: 0x40 in four bytes becomes 40 00
  // 00 00.
  const auto put = [&](std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  b[0] = 'M', b[1] = 'Z';
  // The field at 0x3c holds the offset of the PE signature, which starts right after this
  // 0x40-byte header.
  put(0x3c, 0x40, 4);
  put(0x40, 0x00004550, 4);  // "PE\0\0"
  put(0x44, 0x8664, 2);      // machine
  put(0x46, 1, 2);           // one section
  // 112 bytes of fixed fields and 16 table entries of 8 bytes make 240.
  put(0x54, 240, 2);         // size of the optional header
  // The signature takes 4 bytes and the file header 20, so the optional header starts at 0x40 + 24
  // = 0x58.
  const std::size_t opt = 0x58;
  put(opt, 0x20b, 2);              // PE32+
  // The resource table is entry 2 of the data directories, hence 2 * 8 = 16 bytes into them.
  put(opt + 112 + 16, 0x1000, 4);  // resource table address
  put(opt + 112 + 20, 0x100, 4);   // and size
  const std::size_t section = opt + 240;
  std::memcpy(&b[section], ".rsrc", 5);
  // The section is mapped at 0x1000 but stored at 0x200, so a reader has to turn an address into a
  // file offset by subtracting 0x1000 and adding 0x200.
  put(section + 8, 0x200, 4);    // virtual size
  put(section + 12, 0x1000, 4);  // virtual address
  put(section + 16, 0x200, 4);   // raw size
  put(section + 20, 0x200, 4);   // raw offset
  const std::size_t root = 0x200;
  // Each tree level is a 16-byte header, with the count of id entries at 14, and one 8-byte entry.
  // The three levels therefore start at 0, 0x18 and 0x30, and the data entry follows at 0x48.
  put(root + 14, 1, 2);                      // one id entry: the type
  // Without a version the tree stays whole and only the type differs, so a reader must compare the
  // type and not take the first leaf.
  put(root + 16, with_version ? 16 : 3, 4);  // RT_VERSION (or RT_ICON)
  // The high bit marks a further directory, and the rest is an offset from the root of the tree.
  // The language entry lacks the bit because it points at the data entry.
  put(root + 20, 0x80000000u | 0x18, 4);
  put(root + 0x18 + 14, 1, 2);  // the name: 1
  put(root + 0x18 + 16, 1, 4);
  put(root + 0x18 + 20, 0x80000000u | 0x30, 4);
  put(root + 0x30 + 14, 1, 2);  // the language
  put(root + 0x30 + 16, 0x409, 4);
  put(root + 0x30 + 20, 0x48, 4);
  // Unlike the tree offsets this is an address in the mapped image: 0x1000 for the section and
  // 0x58 for the place in it.
  put(root + 0x48, 0x1000 + 0x58, 4);  // the data: address, size
  put(root + 0x48 + 4, 92, 4);
  const std::size_t info = root + 0x58;
  // The whole block is 92 bytes: 40 for header, key and padding, then 52 for the fixed version
  // data.
  put(info, 92, 2);
  put(info + 2, 52, 2);
  const std::string_view key = "VS_VERSION_INFO";
  // The key is stored in two-byte characters from offset 6. Its 15 characters end at 36, the
  // terminating zero at 38, and padding to a multiple of four gives the 40 used next.
  for (std::size_t i = 0; i < key.size(); ++i) put(info + 6 + 2 * i, key[i], 2);
  const std::size_t fixed = info + 40;
  put(fixed, 0xFEEF04BD, 4);
  put(fixed + 4, 0x10000, 4);
  // Two parts share one 32-bit value with the first in the upper half: 2 and 10 give 0x0002000A.
  // The file version just before these fields stays zero, so a reader that took it by mistake
  // would return 0.0.0.0.
  put(fixed + 16, (std::uint32_t{v[0]} << 16) | v[1], 4);
  put(fixed + 20, (std::uint32_t{v[2]} << 16) | v[3], 4);
  return b;
}

TEST(InstallerVersion, ReadsTheProductVersionOfAnImage) {
  EXPECT_EQ(pe_product_version(pe_with_version({0, 1, 5, 0})),
            (std::array<std::uint16_t, 4>{0, 1, 5, 0}));
  // The part 300 does not fit in one byte, so a reader that dropped the upper byte would fail
  // here.
  EXPECT_EQ(pe_product_version(pe_with_version({2, 10, 300, 7})),
            (std::array<std::uint16_t, 4>{2, 10, 300, 7}));
  EXPECT_FALSE(pe_product_version(pe_with_version({0, 1, 5, 0}, false))) << "no version resource";
  EXPECT_FALSE(pe_product_version(bytes_of("MZ\x90\x00 exe")));
  EXPECT_FALSE(pe_product_version(bytes_of("")));
  // Every cut short of the product version is read without going past its end (the version
  // ends at 0x298), and finds nothing.
  const auto image = pe_with_version({0, 1, 5, 0});
  // The version data starts at 0x280 and its last product field ends at 0x280 + 24 = 0x298. Steps
  // of 7 cut at many places, in the headers, the tree and the version block.
  for (std::size_t n = 0; n < 0x298; n += 7) {
    EXPECT_FALSE(pe_product_version(std::span(image).first(n))) << n;
  }
}

TEST(InstallerVersion, AnInstallerNamingAnotherVersionIsNeverStarted) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> installer;
    std::string offered;
    std::string want;  // empty: started
  };
  const Case kCases[] = {
      {"same version", pe_with_version({0, 1, 5, 0}), "0.1.5", ""},
      {"no version resource", pe_with_version({0, 1, 3, 0}, false), "0.1.5", ""},
      {"old installer offered as newer", pe_with_version({0, 1, 3, 0}), "0.1.5",
       "the update package is version 0.1.3.0, not the offered version 0.1.5"},
      {"other minor", pe_with_version({0, 2, 5, 0}), "0.1.5",
       "the update package is version 0.2.5.0, not the offered version 0.1.5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Directory and launcher are new for each case, because a started installer leaves its file
    // behind and would spoil the emptiness test of a later one.
    TempDir tmp;
    WindowsInstallContext ctx{tmp.path, "C:\\Windows", {}};
    FakeLauncher launcher;
    auto r = install_windows(c.installer, c.offered, ctx, launcher);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(launcher.launched.size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
      EXPECT_TRUE(launcher.launched.empty());
      EXPECT_TRUE(fs::is_empty(tmp.path));
    }
  }
}

TEST(PrivateFolder, IsPrivateFromTheStartAndFilesAreNew) {
  TempDir tmp;
  const auto old_mask = ::umask(0);  // whatever the process's mask, the folder is private
  // With the mask at zero the mode bits come from the call alone, so a folder that relied on the
  // mask would show up as open. The old mask is put back before the first assertion, which could
  // leave the test early.
  auto dir = make_private_dir(tmp.path);
  ::umask(old_mask);
  ASSERT_TRUE(dir) << dir.error();
#ifndef _WIN32
  // Windows keeps access in the folder's security descriptor, not in mode bits.
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(dir->parent_path(), tmp.path);
  auto second = make_private_dir(tmp.path);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *dir);

  const auto file = *dir / "package";
  // The write succeeds only because the name is new; the file is then readable and writable for
  // the owner and nobody else.
  ASSERT_TRUE(write_new_file(file, bytes_of("one")));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(write_new_file(file, bytes_of("two"))) << "an existing file is never reused";
  // The refused write must not have emptied the file before it failed.
  EXPECT_EQ(read_text(file), "one");

#ifndef _WIN32
  // A link planted where the file goes is not followed. (Windows: creating links needs a
  // privilege, and wine has none; CREATE_NEW refuses any existing name there.)
  write_file(tmp.path / "target", "untouched");
  // Following the link would overwrite the target outside the private folder, so its text is read
  // again afterwards.
  fs::create_symlink(tmp.path / "target", *dir / "linked");
  EXPECT_FALSE(write_new_file(*dir / "linked", bytes_of("evil")));
  EXPECT_EQ(read_text(tmp.path / "target"), "untouched");
  // This link points at nothing, so a test for existence that follows links would call the name
  // free, and the write would then create the file nowhere. The name itself has to count as taken.
  fs::create_symlink(tmp.path / "nowhere", *dir / "dangling");
  EXPECT_FALSE(write_new_file(*dir / "dangling", bytes_of("evil")));
  EXPECT_FALSE(fs::exists(tmp.path / "nowhere"));
#endif

  // A missing parent is an error here too and is not made on the way.
  EXPECT_FALSE(make_private_dir(tmp.path / "missing")) << "no parent";
}

}  // namespace
}  // namespace update
