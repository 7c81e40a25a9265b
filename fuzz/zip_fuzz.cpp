// Update archives for Windows: finding the installer in a ZIP file the update service sent.
#include <span>

#include "check.h"
#include "update/windows_install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  (void)update::is_zip(bytes);
  const auto installer = update::installer_from_zip(bytes);
  if (installer) {
    const std::string& name = installer->name;
    fuzz::check(!name.empty(), "an installer has a name");
    fuzz::check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos,
                "the installer's name is a plain file name");
    fuzz::check(name != "." && name != "..", "the installer's name is no directory");
    fuzz::check(name.find('\0') == std::string::npos, "no NUL in the installer's name");
  } else {
    fuzz::check(!installer.error().empty(), "a refused archive says why");
  }
  return 0;
}
