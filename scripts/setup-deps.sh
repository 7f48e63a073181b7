#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the run need.
# Idempotent: apt-get update runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  clang-format
  iproute2
  libboost-dev libssl-dev ca-certificates nlohmann-json3-dev libfmt-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libdeflate-dev zlib1g-dev libpng-dev
  libx11-dev libxcb1-dev libxext-dev libxfixes-dev libxrandr-dev libxtst-dev libxinerama-dev libxdamage-dev
  xvfb x11-xserver-utils
  xterm
  libcairo2-dev libpango1.0-dev fonts-dejavu-core xdotool
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl
  libgstreamer1.0-dev libgstreamer-plugins-bad1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-nice chromium
  firefox-esr x11-apps xdotool xclip nodejs
)
# The machine's nodejs may bring its own npm; Debian's comes separately.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
echo "setup-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
