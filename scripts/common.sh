# Shared set-up of scripts/run and scripts/test: Debian packages and the build.
# shellcheck shell=bash

KEYDESK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KEYDESK_BUILD="${KEYDESK_BUILD:-$KEYDESK_ROOT/build}"

KEYDESK_PACKAGES=(
  build-essential cmake pkg-config
  libwxgtk3.2-dev libssl-dev openssl uuid-dev libsqlite3-dev libp11-kit-dev
  libsdbus-c++-dev dbus dbus-daemon
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth imagemagick
  # Simplified Chinese texts render as boxes without a CJK font.
  fonts-wqy-zenhei
  opensc softhsm2
  # Third-party modules the tests run keydesk on: OpenSC's module and the
  # p11-kit proxy.
  opensc-pkcs11 p11-kit-modules
  # A private pcscd with vpcd's virtual readers: OpenSC's module meets readers
  # that come and go (the tests never use the machine's pcscd).
  pcscd vsmartcard-vpcd
  desktop-file-utils appstream dpkg-dev file x11-utils
)

keydesk_install_packages() {
  local missing=() p
  for p in "${KEYDESK_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# KEYDESK_CMAKE_ARGS: further configure options, e.g. a sanitizer build.
keydesk_build() {
  # shellcheck disable=SC2086
  cmake -S "$KEYDESK_ROOT" -B "$KEYDESK_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KEYDESK_CMAKE_ARGS:-} "$@"
  cmake --build "$KEYDESK_BUILD" -j"$(nproc)"
}
