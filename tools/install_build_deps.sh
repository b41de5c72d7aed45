#!/usr/bin/env bash
# Makes sure the Debian packages that the emulator build, its tests and the example need are
# installed; installs the missing ones when run as root (apt-get update once, then one install).
# The CUDA 13 toolkit (/usr/local/cuda) is needed by every build, the emulator's included, for its
# headers; it does not come from Debian and is only checked for.
set -euo pipefail

packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libboost-context-dev libopenblas-dev
          liblapack-dev liblapacke-dev libbenchmark-dev libpng-dev)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg -s "$package" >/dev/null 2>&1; then
        missing+=("$package")
    fi
done

if ((${#missing[@]} > 0)); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "install them with: sudo apt-get install ${missing[*]}  (or run this script as root)" >&2
        exit 1
    fi
    echo "installing missing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cuda_root=${CUDA_HOME:-/usr/local/cuda}
if [[ ! -f "$cuda_root/include/cuda_runtime_api.h" ]]; then
    echo "the CUDA 13 toolkit was not found at $cuda_root (set CUDA_HOME); every build needs its headers" >&2
    exit 1
fi
