#!/usr/bin/env bash
# One entry point for developers and CI:
#   scripts/dev.sh setup        build one virtual environment per interpreter under .venv/
#   scripts/dev.sh test [ARGS]  setup, then the whole test suite on every interpreter
#   scripts/dev.sh demo [ARGS]  setup for CPython only, then python -m velqor.demo ARGS
#   scripts/dev.sh bench        setup for CPython with the bench extra, then every bench/*.py
# VELQOR_INTERPRETERS="cpython cp37 pypy" (the default) narrows setup and test.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENVS=$REPO/.venv
ALL_INTERPRETERS="cpython cp37 pypy"

# The machine is shared: compile with two jobs unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
export PIP_DISABLE_PIP_VERSION_CHECK=1

# Heavy libraries come as prebuilt wheels only: a source build takes many minutes,
# and pandas built from source under PyPy 7.3.11 crashes on import.
BINARY_ONLY=numpy,pandas,pyarrow,scipy,scikit-learn,matplotlib,numba,llvmlite

# Debian packages for building the native modules, and the PyPy interpreter.
APT_BUILD=(build-essential cmake ninja-build python3-dev python3-venv)
APT_PYPY=(pypy3 pypy3-dev pypy3-venv)
# The browser in which the tests open the HTML report (they skip without it).
APT_TEST_BROWSER=(chromium)

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'dev.sh: %s\n' "$*" >&2; exit 1; }

# ---------------------------------------------------------------- Debian packages
ensure_apt_packages() {
    local missing=() pkg sudo=
    if ! command -v dpkg-query >/dev/null; then
        log "not a Debian system: make sure these are installed: $*"
        return 0
    fi
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    log "installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ensure_test_browser() {
    ensure_apt_packages "${APT_TEST_BROWSER[@]}" \
        || log "could not install ${APT_TEST_BROWSER[*]}: the browser tests will skip"
}

# ---------------------------------------------------------------- interpreters
pyenv_cpython37() {
    local root python version best='' best_patch=-1
    if command -v pyenv >/dev/null; then
        root=$(pyenv root)
    else
        root=${PYENV_ROOT:-$HOME/.pyenv}
    fi
    # the newest 3.7.x that pyenv has built
    for python in "$root"/versions/3.7.*/bin/python3.7; do
        version=${python#"$root"/versions/}
        version=${version%%/*}
        if [ -x "$python" ] && [[ $version =~ ^3\.7\.([0-9]+)$ ]] \
                && [ "${BASH_REMATCH[1]}" -gt "$best_patch" ]; then
            best=$python
            best_patch=${BASH_REMATCH[1]}
        fi
    done
    [ -z "$best" ] || echo "$best"
}

# Prints the base interpreter of environment $1, or nothing when there is none.
base_interpreter() {
    case $1 in
        cpython) command -v python3 || true ;;
        cp37) pyenv_cpython37 ;;
        pypy) command -v pypy3 || true ;;
        *) die "unknown interpreter '$1' (known: $ALL_INTERPRETERS)" ;;
    esac
}

interpreters() { echo "${VELQOR_INTERPRETERS:-$ALL_INTERPRETERS}"; }

# ---------------------------------------------------------------- environments
build_requirements() {
    # The [build-system] requires of pyproject.toml, one per line, markers kept:
    # each environment's pip picks the lines for its own interpreter.
    python3 - "$REPO/pyproject.toml" <<'EOF'
import sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
EOF
}

ensure_venv() {
    local name=$1 base=$2 venv=$VENVS/$1 identity
    identity=$("$base" -c 'import platform, sys; print(platform.python_implementation(), platform.python_version(), sys.executable)')
    # Remade when missing, broken or made by another interpreter.
    if [ "$(cat "$venv/.interpreter" 2>/dev/null || true)" != "$identity" ] \
            || ! "$venv/bin/python" -c '' 2>/dev/null; then
        log "$name: creating $venv ($identity)"
        rm -rf "$venv"
        "$base" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --upgrade pip
        echo "$identity" >"$venv/.interpreter"
    fi
}

install_package() {
    local name=$1 extras=$2 venv=$VENVS/$1
    build_requirements >"$venv/build-requirements.txt"
    "$venv/bin/python" -m pip install -q --only-binary "$BINARY_ONLY" -r "$venv/build-requirements.txt"
    # Built without isolation so that build/<wheel tag> keeps the same paths from one
    # run to the next: a re-run only recompiles what changed.
    log "$name: pip install ${REPO}[$extras]"
    "$venv/bin/python" -m pip install -q --no-build-isolation --only-binary "$BINARY_ONLY" \
        "${REPO}[$extras]"
    log "$name: $("$venv/bin/python" -m pip list --format=freeze 2>/dev/null \
        | grep -i -E '^(numpy|pandas|pyarrow|plotly|ffn|requests|ipython|pytest|vectorbt|velqor)==' \
        | tr '\n' ' ')"
}

# Sets up environment $1 with the extras $2. Returns 2 when its interpreter is missing.
setup_one() {
    local name=$1 extras=$2 base
    case $name in
        pypy) ensure_apt_packages "${APT_BUILD[@]}" "${APT_PYPY[@]}" ;;
        *) ensure_apt_packages "${APT_BUILD[@]}" ;;
    esac
    base=$(base_interpreter "$name")
    if [ -z "$base" ]; then
        case $name in
            cp37) log "cp37: skipped: pyenv offers no CPython 3.7 (pyenv install 3.7 adds it)" ;;
            *) log "$name: skipped: no interpreter found" ;;
        esac
        return 2
    fi
    ensure_venv "$name" "$base"
    install_package "$name" "$extras"
}

# Sets up every environment in "$@" with the extras $1; fills SETUP_STATUS (ok,
# missing or failed) and sets SETUP_FAILED. Never called in a condition: bash would
# then ignore `set -e` inside the steps.
declare -A SETUP_STATUS=()
SETUP_FAILED=0
setup_all() {
    local extras=$1 name rc
    shift
    for name in "$@"; do
        set +e
        (set -e; setup_one "$name" "$extras")
        rc=$?
        set -e
        case $rc in
            0) SETUP_STATUS[$name]=ok ;;
            2) SETUP_STATUS[$name]=missing ;;
            *) SETUP_STATUS[$name]=failed; SETUP_FAILED=1; log "$name: setup FAILED (exit $rc)" ;;
        esac
    done
}

# ---------------------------------------------------------------- commands
cmd_setup() {
    ensure_test_browser
    # shellcheck disable=SC2046
    setup_all report,test $(interpreters)
    return $SETUP_FAILED
}

cmd_test() {
    local name venv out rc line status failed=0 total_passed=0 total_failed=0 total_skipped=0
    local -a summary=()
    ensure_test_browser
    # shellcheck disable=SC2046
    setup_all report,test $(interpreters)
    failed=$SETUP_FAILED
    out=$(mktemp -d)
    for name in $(interpreters); do
        case ${SETUP_STATUS[$name]} in
            missing) summary+=("$name: skipped (interpreter not available)"); continue ;;
            failed) summary+=("$name: FAILED (setup)"); continue ;;
        esac
        venv=$VENVS/$name
        if [ $# -eq 0 ] && [ ! -d "$REPO/tests" ]; then
            summary+=("$name: no tests/ folder, nothing run"); continue
        fi
        log "$name: pytest"
        set +e
        # The venv's own pytest, from the repo root: its sys.path starts at the venv's
        # bin/, and importlib mode adds no test folder, so `velqor` is the installed
        # package; the check plugin stops the run if it is not.
        (cd "$REPO" && PYTHONPATH="$REPO/scripts${PYTHONPATH:+:$PYTHONPATH}" \
            "$venv/bin/pytest" -p installed_package_check "$@") 2>&1 | tee "$out/$name.log"
        rc=${PIPESTATUS[0]}
        set -e
        # pytest's closing line, with or without its ==== border (-q drops it)
        line=$(grep -E '^(=+ )?([0-9]+ [a-z]+|no tests ran).* in [0-9.]+s' "$out/$name.log" \
            | tail -n 1 | sed -E 's/^=+ //; s/ =+$//' || true)
        case $rc in
            0) status=passed ;;
            5) status="no tests collected" ;;
            *) status="FAILED (pytest exit $rc)"; failed=1 ;;
        esac
        summary+=("$name ($("$venv/bin/python" -c 'import platform; print(platform.python_implementation(), platform.python_version())')): $status${line:+ - $line}")
        total_passed=$((total_passed + $(count_of passed "$line")))
        total_failed=$((total_failed + $(count_of failed "$line") + $(count_of errors? "$line")))
        total_skipped=$((total_skipped + $(count_of skipped "$line")))
    done
    rm -rf "$out"
    printf '\n==> test summary per interpreter\n'
    printf '    %s\n' "${summary[@]}"
    # One closing line over all interpreters.
    printf 'total: %d passed, %d failed, %d skipped\n' "$total_passed" "$total_failed" "$total_skipped"
    return $failed
}

# count_of WORD LINE: the number before WORD (a regex) in a pytest summary line, or 0.
count_of() {
    local n
    n=$(grep -o -E "[0-9]+ $1\\b" <<<"$2" | head -n 1 | cut -d' ' -f1 || true)
    echo "${n:-0}"
}

# Sets up the CPython environment alone, with the extras $1, or stops.
setup_cpython_only() {
    setup_all "$1" cpython
    case ${SETUP_STATUS[cpython]} in
        ok) ;;
        missing) die "no python3 found" ;;
        *) die "setup of the CPython environment failed" ;;
    esac
}

cmd_demo() {
    local python=$VENVS/cpython/bin/python
    local caller=$PWD
    setup_cpython_only report,test
    # The source folder velqor/ lacks the native modules: keep it off sys.path, with
    # -P where the interpreter has it (3.11+), else by starting elsewhere. The HTML
    # report goes to ./velqor-report of the folder the command was started in.
    if "$python" -P -c '' 2>/dev/null; then
        exec "$python" -P -m velqor.demo "$@"
    fi
    cd "$VENVS"
    exec "$python" -m velqor.demo --report-dir "$caller/velqor-report" "$@"
}

cmd_bench() {
    local script failed=0
    setup_cpython_only report,test,bench
    cd "$REPO"
    shopt -s nullglob
    local scripts=(bench/*.py)
    [ ${#scripts[@]} -gt 0 ] || { log "no bench/*.py to run"; return 0; }
    for script in "${scripts[@]}"; do
        log "bench: $script"
        # A script's own folder (bench/) heads sys.path, not the repo root.
        "$VENVS/cpython/bin/python" "$script" || { log "bench: $script FAILED"; failed=1; }
    done
    return $failed
}

main() {
    local cmd=${1:-}
    [ $# -gt 0 ] && shift
    case $cmd in
        setup) cmd_setup ;;
        test) cmd_test "$@" ;;
        demo) cmd_demo "$@" ;;
        bench) cmd_bench ;;
        *) sed -n '2,7s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
    esac
}

main "$@"
