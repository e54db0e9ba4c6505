#!/usr/bin/env bash
# Installs what flowsieve needs, skipping what is there:
#
#   scripts/install-deps.sh build   building and installing: g++, Python's
#                                   headers and venv module, pkg-config and the
#                                   decompression libraries ISA-L, zstd, lz4
#                                   and xz (Debian), CMake and Ninja (PyPI)
#   scripts/install-deps.sh test    that, and what the tests need: GoogleTest,
#                                   tcpdump, tshark with mergecap and editcap,
#                                   clang with libFuzzer and the gzip, zstd,
#                                   lz4, xz and pigz commands (Debian), pytest,
#                                   abi3audit and mypy (PyPI)
#
# Python packages go into a virtual environment, since Debian's own Python
# takes none (PEP 668): the active one when there is one, else .venv in the
# project, made once and reused. scripts/env.sh puts it first on PATH.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."

what=${1:-test}
apt_packages=(g++ python3-dev python3-venv pkg-config libisal-dev libzstd-dev liblz4-dev liblzma-dev)
pip_packages=("cmake>=3.26" ninja)
if [ "$what" = test ]; then
  apt_packages+=(libgtest-dev tcpdump tshark tcpflow clang-19 libclang-rt-19-dev gzip zstd lz4 xz-utils pigz)
  pip_packages+=(pytest abi3audit mypy)
elif [ "$what" != build ]; then
  echo "usage: scripts/install-deps.sh build|test" >&2
  exit 2
fi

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

if [ -n "${VIRTUAL_ENV:-}" ]; then
  venv=$VIRTUAL_ENV
  echo "using the active virtual environment $venv"
elif [ -x .venv/bin/python ]; then
  venv=$PWD/.venv
else
  venv=$PWD/.venv
  echo "making a virtual environment for flowsieve's build and tools: $venv"
  "${PYTHON:-python3}" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q "${pip_packages[@]}"
