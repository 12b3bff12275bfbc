# shellcheck shell=bash disable=SC2034  # sourced; the lists are used by those who source it
# Shared by scripts/run, scripts/test and .ci/run (sourced, not run): the Debian packages the
# project needs, the step that installs the missing ones, and the build into build/.

# To configure and build everything: the tool, the emulated module and its launcher, the tests.
FFC_BUILD_PACKAGES=(
    build-essential cmake pkg-config
    libusb-1.0-0-dev umockdev libumockdev-dev libgtest-dev
    libpng-dev libpcap-dev nlohmann-json3-dev
)
# What the tests use on top of that.
FFC_TEST_PACKAGES=(
    tshark python3 python3-usb python3-jsonschema
    valgrind clang-tidy clang-format udev man-db strace
    chromium
    # The real-kernel rig (scripts/kernel-test): QEMU, and what its guest carries.
    qemu-system-x86 busybox-static usbip usbutils tcpdump xz-utils
    # Its power-cut rows: the capture folder's ext4 image made, checked and read on this side.
    e2fsprogs
)
# What scripts/package-test needs on top of both: to build the Debian packages (and run their
# build-time tests), check them, and read their manual pages.
FFC_PACKAGE_PACKAGES=(
    debhelper dpkg-dev lintian man-db autopkgtest
    # The package build's own tests need it (a Build-Depends, <!nocheck>).
    strace
)

# What scripts/fuzz builds the fuzz targets with: clang and its libFuzzer and sanitizer runtimes.
FFC_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
# What scripts/windows needs: the MinGW-w64 cross compilers, dpkg-dev for libusb's source
# package, 64-bit Wine to run the Windows build, zip for what a Windows user gets, and Python's
# JSON Schema for the station's records made there.
FFC_WINDOWS_PACKAGES=(
    cmake pkg-config make dpkg-dev
    gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
    wine wine64 zip unzip python3 python3-jsonschema
)

# ffc_install PACKAGE...: installs those that dpkg does not list as installed, with apt-get, as
# root or through sudo, and says which.
ffc_install() {
    if ! command -v dpkg-query >/dev/null; then
        echo "No dpkg here: make sure these are installed: $*" >&2
        return 0
    fi
    local missing=() p
    for p in "$@"; do
        [[ $(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) == installed ]] ||
            missing+=("$p")
    done
    ((${#missing[@]} > 0)) || return 0
    local sudo=()
    if ((EUID != 0)); then
        if ! command -v sudo >/dev/null; then
            echo "Missing Debian packages: ${missing[*]}" >&2
            echo "Install them as root: apt-get install -y ${missing[*]}" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "Installing Debian packages: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
}

# ffc_configure [CMAKE-OPTION...]: configures the build folder, build/ (or $BUILD_DIR), with
# CMake. Each caller says whether the tests are built, since the folder keeps the last choice.
# FFC_WERROR=ON (as CI sets it) makes every compiler warning an error; unset, the folder keeps
# its own choice.
ffc_configure() {
    cmake -S . -B "${BUILD_DIR:-build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        ${FFC_WERROR:+"-DUSB_FFC_WERROR=$FFC_WERROR"} "$@" >/dev/null
}

# The ThreadSanitizer run of CI: the tests of the emulator and its launcher (ctest labels), and
# the programs they run.
FFC_TSAN_LABELS='^(emu_test|usbip_test|usbmon_test|attached_module_test|gadgetfs_test|launcher)$'
FFC_TSAN_TARGETS=(
    ffc_emu usb_ffc_under_test emu_client line_listener ffc_syscall_faults
    emu_test usbip_test usbmon_test attached_module_test gadgetfs_test
)
