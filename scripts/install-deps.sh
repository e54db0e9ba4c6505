#!/usr/bin/env bash
# Installs what building and testing flowsieve needs, skipping what is there:
# a C++ compiler, GoogleTest, tcpdump, and clang with libFuzzer (for fuzz/)
# from Debian's packages; CMake, Ninja, pytest, abi3audit and mypy from PyPI.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

PYTHON=${PYTHON:-python3}
apt_packages=(g++ libgtest-dev tcpdump clang-19 libclang-rt-19-dev)

missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing ${missing[*]} (apt-get)"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

"$PYTHON" -m pip install -q "cmake>=3.26" ninja pytest abi3audit mypy
