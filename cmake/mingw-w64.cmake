# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model).
#
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTOLVA_WIN64_PREFIXES="<qt>;<openssl>;<libzip>;<libsodium>;<zstd>"
#
# TOLVA_WIN64_PREFIXES lists the folders the Windows libraries were installed into
# (scripts/windows-check builds them); CMake packages and pkg-config files are looked up
# there and in the compiler's own tree only, never among the build machine's libraries.
# Tests run under wine through scripts/windows/wine-run.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLVA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVA_MINGW_TRIPLET}-windres)

# try_compile() projects read this file again; they need the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVA_WIN64_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVA_MINGW_TRIPLET} ${TOLVA_WIN64_PREFIXES})
list(APPEND CMAKE_PREFIX_PATH ${TOLVA_WIN64_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not offer the build machine's libraries.
set(_tolva_pkgconfig_dirs "")
foreach(_prefix IN LISTS TOLVA_WIN64_PREFIXES)
    list(APPEND _tolva_pkgconfig_dirs "${_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _tolva_pkgconfig_dirs "${_tolva_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_tolva_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests run under wine, in a prefix of the build folder, finding the libraries' DLLs and the
# compiler's run-time DLLs where they are.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
        OUTPUT_VARIABLE _tolva_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_tolva_runtime_dir "${_tolva_libstdcxx}" DIRECTORY)
    set(_tolva_dll_dirs "${_tolva_runtime_dir}" "/usr/${TOLVA_MINGW_TRIPLET}/lib")
    foreach(_prefix IN LISTS TOLVA_WIN64_PREFIXES)
        list(APPEND _tolva_dll_dirs "${_prefix}/bin")
    endforeach()
    string(REPLACE ";" ":" _tolva_dll_dirs "${_tolva_dll_dirs}")
    get_filename_component(_tolva_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run" ABSOLUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        "${_tolva_wine_run};--prefix;${CMAKE_BINARY_DIR}/wine;--dll-path;${_tolva_dll_dirs}")
endif()
