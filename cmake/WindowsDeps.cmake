# What the Windows cross build needs beyond the mingw-w64 runtime, built here for mingw from
# Debian's own sources (never prebuilt binaries):
#   - nlohmann-json: header-only; only its own headers are staged, so no other host header can
#     slip into the cross build;
#   - GoogleTest/GoogleMock from /usr/src/googletest (package googletest);
#   - libsodium (update signatures), brotli (the embedded page), zlib and minizip (update archives)
#     from their Debian source packages (fetched by scripts/install-deps into QV_DEPS_SRC), built at configure time so
#     pkg-config finds them like on Linux.
# The test executables run under wine through CMAKE_CROSSCOMPILING_EMULATOR (cmake/wine-run.sh).
include_guard(GLOBAL)

set(QV_DEPS_PREFIX ${CMAKE_BINARY_DIR}/deps)
set(QV_DEPS_SRC ${CMAKE_SOURCE_DIR}/build/deps-src CACHE PATH
    "Where scripts/install-deps keeps the Debian source packages of the cross build")
set(ENV{PKG_CONFIG_LIBDIR} "${QV_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# Libraries that pkg-config names are looked up below the find roots only.
list(APPEND CMAKE_FIND_ROOT_PATH ${QV_DEPS_PREFIX})
file(MAKE_DIRECTORY ${QV_DEPS_PREFIX}/include ${QV_DEPS_PREFIX}/lib/pkgconfig
     ${QV_DEPS_PREFIX}/cmake)

# --- nlohmann-json ------------------------------------------------------------------------------
file(COPY /usr/include/nlohmann DESTINATION ${QV_DEPS_PREFIX}/json/include)
file(READ /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake qv_json_version_file)
file(WRITE ${QV_DEPS_PREFIX}/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake
     "${qv_json_version_file}")
file(WRITE ${QV_DEPS_PREFIX}/cmake/nlohmann_json/nlohmann_jsonConfig.cmake [=[
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../json/include")
endif()
]=])
set(nlohmann_json_DIR ${QV_DEPS_PREFIX}/cmake/nlohmann_json CACHE PATH "" FORCE)

# --- GoogleTest ---------------------------------------------------------------------------------
if(QV_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/deps/googletest EXCLUDE_FROM_ALL)
  # tests/CMakeLists.txt asks for the package: the targets above are it.
  file(WRITE ${QV_DEPS_PREFIX}/cmake/GTest/GTestConfig.cmake
       "# GoogleTest is built in this tree (cmake/WindowsDeps.cmake).\n")
  set(GTest_DIR ${QV_DEPS_PREFIX}/cmake/GTest CACHE PATH "" FORCE)
endif()

# --- libsodium ----------------------------------------------------------------------------------
set(qv_sodium_lib ${QV_DEPS_PREFIX}/lib/libsodium.a)
if(NOT EXISTS ${qv_sodium_lib})
  set(qv_sodium_src ${QV_DEPS_SRC}/libsodium)
  if(NOT EXISTS ${qv_sodium_src}/configure.ac)
    message(FATAL_ERROR "libsodium source missing in ${qv_sodium_src}: run scripts/install-deps "
                        "(it fetches Debian's source package) or set QV_DEPS_SRC")
  endif()
  message(STATUS "Building libsodium for mingw from ${qv_sodium_src} (once per build folder)")
  # The Debian source carries no generated configure script: regenerate it in a private copy.
  set(qv_sodium_build ${CMAKE_BINARY_DIR}/deps/libsodium-build)
  file(REMOVE_RECURSE ${qv_sodium_build})
  file(COPY ${qv_sodium_src}/ DESTINATION ${qv_sodium_build})
  set(qv_log ${qv_sodium_build}/build.log)
  execute_process(COMMAND autoreconf -fi WORKING_DIRECTORY ${qv_sodium_build}
                  OUTPUT_FILE ${qv_log} ERROR_FILE ${qv_log} RESULT_VARIABLE qv_rc)
  if(qv_rc EQUAL 0)
    execute_process(
      COMMAND ./configure --host=x86_64-w64-mingw32 --prefix=${QV_DEPS_PREFIX} --disable-shared
              --enable-static --disable-dependency-tracking --disable-ssp
              CC=${CMAKE_C_COMPILER} AR=${CMAKE_AR} RANLIB=${CMAKE_RANLIB} CFLAGS=-O2
      WORKING_DIRECTORY ${qv_sodium_build}
      OUTPUT_FILE ${qv_log}.configure ERROR_FILE ${qv_log}.configure RESULT_VARIABLE qv_rc)
  endif()
  if(qv_rc EQUAL 0)
    execute_process(COMMAND make -j2 install WORKING_DIRECTORY ${qv_sodium_build}
                    OUTPUT_FILE ${qv_log}.make ERROR_FILE ${qv_log}.make RESULT_VARIABLE qv_rc)
  endif()
  if(NOT qv_rc EQUAL 0 OR NOT EXISTS ${qv_sodium_lib})
    message(FATAL_ERROR "building libsodium for mingw failed; see ${qv_sodium_build}/build.log*")
  endif()
endif()

# --- brotli (decoder of the embedded launcher page) -----------------------------------------------
set(qv_brotli_lib ${QV_DEPS_PREFIX}/lib/libbrotlidec-static.a)
if(NOT EXISTS ${qv_brotli_lib})
  set(qv_brotli_src ${QV_DEPS_SRC}/brotli)
  if(NOT EXISTS ${qv_brotli_src}/CMakeLists.txt)
    message(FATAL_ERROR "brotli source missing in ${qv_brotli_src}: run scripts/install-deps "
                        "(it fetches Debian's source package) or set QV_DEPS_SRC")
  endif()
  message(STATUS "Building brotli for mingw from ${qv_brotli_src} (once per build folder)")
  set(qv_brotli_build ${CMAKE_BINARY_DIR}/deps/brotli-build)
  set(qv_log ${qv_brotli_build}.log)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${qv_brotli_src} -B ${qv_brotli_build} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
            -DBROTLI_DISABLE_TESTS=ON
    OUTPUT_FILE ${qv_log} ERROR_FILE ${qv_log} RESULT_VARIABLE qv_rc)
  if(qv_rc EQUAL 0)
    execute_process(
      COMMAND ${CMAKE_COMMAND} --build ${qv_brotli_build} -j2
              --target brotlidec-static brotlicommon-static
      OUTPUT_FILE ${qv_log}.build ERROR_FILE ${qv_log}.build RESULT_VARIABLE qv_rc)
  endif()
  if(NOT qv_rc EQUAL 0)
    message(FATAL_ERROR "building brotli for mingw failed; see ${qv_log}*")
  endif()
  file(COPY ${qv_brotli_src}/c/include/brotli DESTINATION ${QV_DEPS_PREFIX}/include)
  file(COPY ${qv_brotli_build}/libbrotlicommon-static.a ${qv_brotli_build}/libbrotlidec-static.a
       DESTINATION ${QV_DEPS_PREFIX}/lib)
endif()
# The static libraries under their own names, for pkg-config.
file(WRITE ${QV_DEPS_PREFIX}/lib/pkgconfig/libbrotlicommon.pc
"prefix=${QV_DEPS_PREFIX}
Name: libbrotlicommon
Description: Brotli common dictionary library (static, mingw)
Version: 1.0.9
Libs: -L\${prefix}/lib -lbrotlicommon-static
Cflags: -I\${prefix}/include
")
file(WRITE ${QV_DEPS_PREFIX}/lib/pkgconfig/libbrotlidec.pc
"prefix=${QV_DEPS_PREFIX}
Name: libbrotlidec
Description: Brotli decoder library (static, mingw)
Version: 1.0.9
Requires.private: libbrotlicommon
Libs: -L\${prefix}/lib -lbrotlidec-static -lbrotlicommon-static
Cflags: -I\${prefix}/include
")

# --- zlib and minizip (the updater's ZIP reader) -------------------------------------------------
set(qv_minizip_lib ${QV_DEPS_PREFIX}/lib/libminizip.a)
if(NOT EXISTS ${qv_minizip_lib})
  set(qv_zlib_src ${QV_DEPS_SRC}/zlib)
  if(NOT EXISTS ${qv_zlib_src}/contrib/minizip/unzip.c)
    message(FATAL_ERROR "zlib source missing in ${qv_zlib_src}: run scripts/install-deps "
                        "(it fetches Debian's source package) or set QV_DEPS_SRC")
  endif()
  message(STATUS "Building zlib and minizip for mingw from ${qv_zlib_src} (once per build folder)")
  set(qv_zlib_project ${CMAKE_BINARY_DIR}/deps/zlib-project)
  file(MAKE_DIRECTORY ${qv_zlib_project})
  # The static libraries only, as Debian's libminizip packages them (zip, unzip, I/O API, tools).
  file(WRITE ${qv_zlib_project}/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(qv_zlib C)
set(src ${qv_zlib_src})
add_library(z STATIC \${src}/adler32.c \${src}/compress.c \${src}/crc32.c \${src}/deflate.c
  \${src}/gzclose.c \${src}/gzlib.c \${src}/gzread.c \${src}/gzwrite.c \${src}/infback.c
  \${src}/inffast.c \${src}/inflate.c \${src}/inftrees.c \${src}/trees.c \${src}/uncompr.c
  \${src}/zutil.c)
target_include_directories(z PUBLIC \${src})
add_library(minizip STATIC \${src}/contrib/minizip/ioapi.c \${src}/contrib/minizip/unzip.c
  \${src}/contrib/minizip/zip.c \${src}/contrib/minizip/mztools.c)
target_link_libraries(minizip PUBLIC z)
install(TARGETS z minizip ARCHIVE DESTINATION lib)
install(FILES \${src}/zlib.h \${src}/zconf.h DESTINATION include)
install(FILES \${src}/contrib/minizip/ioapi.h \${src}/contrib/minizip/unzip.h
  \${src}/contrib/minizip/zip.h \${src}/contrib/minizip/mztools.h \${src}/contrib/minizip/crypt.h
  DESTINATION include/minizip)
")
  set(qv_log ${qv_zlib_project}/build.log)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${qv_zlib_project} -B ${qv_zlib_project}/build -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_INSTALL_PREFIX=${QV_DEPS_PREFIX}
    OUTPUT_FILE ${qv_log} ERROR_FILE ${qv_log} RESULT_VARIABLE qv_rc)
  if(qv_rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${qv_zlib_project}/build -j2 --target install
                    OUTPUT_FILE ${qv_log}.build ERROR_FILE ${qv_log}.build RESULT_VARIABLE qv_rc)
  endif()
  if(NOT qv_rc EQUAL 0 OR NOT EXISTS ${qv_minizip_lib})
    message(FATAL_ERROR "building zlib/minizip for mingw failed; see ${qv_log}*")
  endif()
endif()
file(WRITE ${QV_DEPS_PREFIX}/lib/pkgconfig/zlib.pc
"prefix=${QV_DEPS_PREFIX}
Name: zlib
Description: zlib compression library (static, mingw)
Version: 1.2.13
Libs: -L\${prefix}/lib -lz
Cflags: -I\${prefix}/include
")
file(WRITE ${QV_DEPS_PREFIX}/lib/pkgconfig/minizip.pc
"prefix=${QV_DEPS_PREFIX}
Name: minizip
Description: ZIP archive library of zlib's contrib (static, mingw)
Version: 1.2.13
Requires: zlib
Libs: -L\${prefix}/lib -lminizip
Cflags: -I\${prefix}/include/minizip
")

# --- running tests under wine ---------------------------------------------------------------------
set(QV_WINE /usr/lib/wine/wine64 CACHE FILEPATH "wine loader that runs the Windows tests")
set(QV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Private wine prefix of the tests")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

include(${CMAKE_CURRENT_LIST_DIR}/WindowsResources.cmake)
