# Cross build of the tool for 64-bit Windows with Debian's MinGW-w64 (gcc-mingw-w64-x86-64,
# g++-mingw-w64-x86-64), as scripts/windows does it:
#   cmake -S . -B build-windows/tool -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DUSB_FFC_WINDOWS_PREFIX=/path/to/cross/prefix
# USB_FFC_WINDOWS_PREFIX is where the cross-built libraries were installed: one prefix, or a list
# of them ("libusb;png": libusb's lib/pkgconfig/libusb-1.0.pc, zlib's and libpng's static
# libraries and headers); pkg-config and CMake's searches look there and in MinGW's own folder,
# never at the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: std::this_thread::sleep_for (the tool's waits) needs it with GCC 12.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT USB_FFC_WINDOWS_PREFIX AND DEFINED ENV{USB_FFC_WINDOWS_PREFIX})
  set(USB_FFC_WINDOWS_PREFIX "$ENV{USB_FFC_WINDOWS_PREFIX}")
endif()
if(NOT USB_FFC_WINDOWS_PREFIX)
  message(FATAL_ERROR "Set USB_FFC_WINDOWS_PREFIX to the prefix of the cross-built libusb")
endif()
# Passed on to CMake's own test builds, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES USB_FFC_WINDOWS_PREFIX)
# The environment stays set for the whole configure step.
set(ENV{USB_FFC_WINDOWS_PREFIX} "${USB_FFC_WINDOWS_PREFIX}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${USB_FFC_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: the cross prefix's .pc files only (PKG_CONFIG_LIBDIR replaces the default search
# path, which holds the host's libusb-1.0.pc).
set(ffc_pkg_config_dirs "")
foreach(ffc_prefix IN LISTS USB_FFC_WINDOWS_PREFIX)
  list(APPEND ffc_pkg_config_dirs "${ffc_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" ffc_pkg_config_dirs "${ffc_pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${ffc_pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
