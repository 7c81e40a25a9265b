# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model: the default
# win32-model compiler of this version has no std::thread). Executables link the runtime
# statically so they run under wine or on Windows without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Windows 10 API level (known folders, Core Audio, notification-area version 4).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")

# Host pkg-config files describe Linux libraries: the cross build only sees the ones it built
# itself for mingw (cmake/WindowsDeps.cmake installs them under <build>/deps).
# A check's try_compile reads this file again inside the same process, with its own scratch
# folder as CMAKE_BINARY_DIR: the environment is left alone there, or every later lookup of the
# main project would search that scratch folder.
get_property(qv_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT qv_in_try_compile)
  set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_BINARY_DIR}/deps/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
