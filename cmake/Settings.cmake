# Build settings: everything the program takes from its build rather than at run time.
# Change one with -D<NAME>=<value> at configure time (see docs/building.md).
set(QV_PRODUCT_DOMAIN "quorvane.com" CACHE STRING "Web domain of the first product (Quorvane)")
set(QV_SECOND_DOMAIN "halvory.com" CACHE STRING "Web domain of the second product (Halvory)")
set(QV_UPDATE_HOST "updates.quorvane.com" CACHE STRING "Host of the update service")
set(QV_UPDATE_ENDPOINT
    "https://${QV_UPDATE_HOST}/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"
    CACHE STRING "Update endpoint template")
# The project's update-signing key (minisign key id 229A10CA9616F894). Its secret half is not
# in this repository; see docs/building.md, "Update signing".
set(QV_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjI5QTEwQ0E5NjE2Rjg5NApSV1NVK0JhV3loQ2FJaWtCWnVob2tPemsvNkVyZjZUdU04UDNEZ3ZtYUlXZ0tSNVdMTzRsS0xoWAo="
    CACHE STRING "Update-signing public key: Base64 of the two-line minisign public-key file")
set(QV_FONT_CSS_HOST "fonts.googleapis.com" CACHE STRING "Web-font style sheet host of the launcher page")
set(QV_FONT_FILE_HOST "fonts.gstatic.com" CACHE STRING "Web-font file host of the launcher page")
set(QV_BUNDLE_TYPE "unknown" CACHE STRING "Installer kind this build ships in: deb, nsis, ... or unknown")

# settings.h: the values above as constants, for the program and the updater.
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in
               ${CMAKE_BINARY_DIR}/generated/settings/settings.h @ONLY)
add_library(qv_settings INTERFACE)
target_include_directories(qv_settings INTERFACE ${CMAKE_BINARY_DIR}/generated/settings)
