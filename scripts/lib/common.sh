# Shared by every part of scripts/dev.sh: where things are, logging, and the
# lists that pyproject.toml keeps for the scripts.

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VENVS=$REPO/.venv
ALL_INTERPRETERS="cpython cp37 pypy"
# The extras of pyproject.toml that every test environment gets.
EXTRAS=report,service,test

# The machine is shared: compile with two jobs unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
export PIP_DISABLE_PIP_VERSION_CHECK=1

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'dev.sh: %s\n' "$*" >&2; exit 1; }

# pyproject_list KEY...: the list at the table path KEY... of pyproject.toml, one
# item per line.
pyproject_list() {
    python3 - "$REPO/pyproject.toml" "$@" <<'PY'
import sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    found = tomllib.load(f)
for key in sys.argv[2:]:
    found = found[key]
print("\n".join(found))
PY
}
