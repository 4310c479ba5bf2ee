#!/usr/bin/env bash
# Windows cross-compile check for CI. With MinGW-w64 (Debian's g++-mingw-w64-x86-64, installed
# when missing) it builds the file-mapping layer and its test driver
# (tests/native/mapping_driver.cpp) into a Windows program, and compiles every other core source
# for Windows, all with -Wall -Wextra -Wpedantic -Wvla -Werror, so that code that builds only on
# POSIX systems, or only with GNU compilers (__int128, variable-length arrays, ...), fails here. The driver also runs natively, and under wine when wine is installed (this script
# never installs it).
#
# PCRE2 is not packaged for MinGW, so nothing that needs the library is linked: the pattern
# matcher (cpp/pml_pattern.cpp) is compiled against the host's pcre2.h, a generated header that
# holds only declarations over standard C headers, and is skipped when that header is missing.
# The Python modules (cpp/_*.cpp) are left out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
out="build/cross-check"
jobs="${CROSS_BUILD_JOBS:-2}"
flags=(-std=c++17 -O2 -Wall -Wextra -Wpedantic -Wvla -Werror)

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

# The posix thread model first: GCC 12's win32 model has no std::thread or std::mutex.
find_cxx() {
    local c
    for c in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
        if command -v "$c" >/dev/null 2>&1; then
            echo "$c"
            return 0
        fi
    done
    return 1
}
if ! cxx="$(find_cxx)"; then
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq g++-mingw-w64-x86-64
    cxx="$(find_cxx)"
fi

rm -rf "$out" && mkdir -p "$out/obj" "$out/include" "$out/run-native" "$out/run-windows"

status=0
echo "cross: mapping driver for Windows ($cxx)"
# Static, so that the program runs without the MinGW runtime DLLs beside it.
"$cxx" "${flags[@]}" -static -Icpp tests/native/mapping_driver.cpp cpp/pml_mapping.cpp \
    -o "$out/mapping_driver.exe" || status=1

pcre2_header="$(pkg-config --variable=includedir libpcre2-8 2>/dev/null || true)/pcre2.h"
sources=()
for src in cpp/*.cpp; do
    case "$(basename "$src")" in
        _*) continue ;;
        pml_pattern.cpp)
            if [ ! -f "$pcre2_header" ]; then
                echo "cross: skipping $src (no pcre2.h on this machine)"
                continue
            fi
            cp "$pcre2_header" "$out/include/"
            ;;
    esac
    sources+=("$src")
done
echo "cross: compiling ${#sources[@]} core sources for Windows"
# Only the copied header joins the include path: the host's /usr/include would hide MinGW's own.
if ! printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} sh -c \
    'f="$1"; shift; "$@" -c "$f" -o "'"$out"'/obj/$(basename "$f" .cpp).o"' _ {} \
    "$cxx" "${flags[@]}" -DPCRE2_STATIC -Icpp -I"$out/include"; then
    echo "cross: a core source does not compile for Windows" >&2
    status=1
fi

echo "cross: mapping driver, native"
native_cxx="${CXX:-c++}"
if "$native_cxx" "${flags[@]}" -Icpp tests/native/mapping_driver.cpp cpp/pml_mapping.cpp \
    -o "$out/mapping_driver"; then
    (cd "$out/run-native" && ../mapping_driver) || status=1
else
    status=1
fi

wine_cmd="$(command -v wine64 || command -v wine || true)"
if [ -n "$wine_cmd" ] && [ -f "$out/mapping_driver.exe" ]; then
    echo "cross: mapping driver under wine"
    (cd "$out/run-windows" && WINEDEBUG=-all "$wine_cmd" ../mapping_driver.exe) || status=1
else
    echo "cross: wine not installed; the Windows driver is built, not run"
fi

[ $status -eq 0 ] && echo "cross: OK"
exit $status
