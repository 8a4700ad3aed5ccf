#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks,
# the fuzz targets, the collector and the demo need. Idempotent; uses sudo
# when not run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git python3
  g++ clang-16 libclang-rt-16-dev lld-16 lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  liblz4-dev lz4 libmbedtls-dev rapidjson-dev zlib1g-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libcpp-httplib-dev
  libunwind-dev duktape-dev
  protobuf-compiler
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
