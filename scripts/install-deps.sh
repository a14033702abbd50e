#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run repeatedly: it does nothing when all packages are present.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: scripts/install-deps.sh
       scripts/install-deps.sh [--help | --version]

Installs with apt-get (through sudo when not root) every Debian package the
build, the tests and the benchmarks need; does nothing when all are present.
It reads no environment variables.
USAGE
}
. "$(dirname "${BASH_SOURCE[0]}")/script-info.sh"
qm_no_arguments usage "$@"

PACKAGES=(
  cmake ninja-build ccache pkg-config g++ lld
  libboost1.81-dev nlohmann-json3-dev
  libsndfile1-dev libsoxr-dev libfftw3-dev
  portaudio19-dev librtmidi-dev
  libpugixml-dev libzip-dev zlib1g-dev libplist-dev
  libssl-dev libicu-dev libpcre2-dev libfmt-dev
  juce-modules-source-data
  googletest libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev
  jackd2 libjack-jackd2-dev fluidsynth gigtools sndfile-programs sox timgm6mb-soundfont fluid-soundfont-gm polyphone
  zip unzip uuid libxml2-utils pngcheck
  wrk
  xdg-utils zenity
  clang libclang-rt-14-dev clang-format-14
  # what the VST3 SDK example bundles with an editor link (the real plug-ins of the tests)
  libxcb1 libxcb-util1 libxcb-cursor0 libxcb-xkb1 libxkbcommon0 libxkbcommon-x11-0 libglib2.0-0 libcairo2 libpango-1.0-0 libpangocairo-1.0-0 libpangoft2-1.0-0 libfontconfig1 libexpat1
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "[deps] installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time priority; answer once, non-interactively.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
