#!/usr/bin/env bash
# Installs what building and testing flowsieve needs, skipping what is there:
# a C++ compiler, GoogleTest, tcpdump, clang with libFuzzer (for fuzz/) and
# Python's headers and venv module from Debian's packages; then a virtual
# environment, build/venv (Debian's Python takes no packages of its own,
# PEP 668), with CMake, Ninja, pytest, abi3audit and mypy from PyPI.
# The other scripts put build/venv/bin first on PATH and use its python.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
apt_packages=(g++ libgtest-dev tcpdump clang-19 libclang-rt-19-dev python3-dev python3-venv)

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

venv=build/venv
[ -x "$venv/bin/python" ] || "$PYTHON" -m venv "$venv"
"$venv/bin/python" -m pip install -q "cmake>=3.26" ninja pytest abi3audit mypy
