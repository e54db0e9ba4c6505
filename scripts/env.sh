# Sourced by the other scripts, from the project's root:
#   use_deps build|test
# installs what they need (scripts/install-deps.sh) and puts the virtual
# environment it installed into first on PATH; PYTHON and VENV name it.
use_deps() {
  scripts/install-deps.sh "$1"
  VENV=${VIRTUAL_ENV:-$PWD/.venv}
  PYTHON="$VENV/bin/python"
  export PATH="$VENV/bin:$PATH" PYTHON VENV
}
