#!/usr/bin/env bash
# One entry point for developers and CI:
#   scripts/dev.sh setup        build one virtual environment per interpreter under .venv/
#   scripts/dev.sh test [ARGS]  setup, then the whole test suite on every interpreter; without
#                               ARGS also the sanitizer run (VELQOR_SANITIZE=1 forces it, 0 skips it)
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
# ...and for building scipy and scikit-learn for PyPy (Fortran, BLAS/LAPACK).
APT_PYPY_STACK=(gfortran libopenblas-dev pkg-config)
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
# pyproject_list KEY...: the list at the table path KEY... of pyproject.toml, one
# item per line.
pyproject_list() {
    python3 - "$REPO/pyproject.toml" "$@" <<'EOF'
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
EOF
}

build_requirements() {
    # The [build-system] requires, markers kept: each environment's pip picks the
    # lines for its own interpreter.
    pyproject_list build-system requires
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
        pypy) ensure_apt_packages "${APT_BUILD[@]}" "${APT_PYPY[@]}" "${APT_PYPY_STACK[@]}" ;;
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
    case $name,$extras in
        pypy,*report*) pypy_report_stack "$VENVS/$name" ;;
    esac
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

# ---------------------------------------------------------------- PyPy report stack
# PyPI has no PyPy wheels of pandas, scipy or scikit-learn (nor of fastparquet 0.8):
# the releases pinned for PyPy in pyproject.toml are built here from source, about
# half an hour on a fresh machine. pip keeps the wheels it builds in its own cache;
# pandas, built in a way of our own, goes to a wheelhouse outside the checkout. A
# second setup on the same machine reuses both and takes seconds.
PYPY_WHEELHOUSE=${VELQOR_WHEELHOUSE:-${XDG_CACHE_HOME:-$HOME/.cache}/velqor/wheels}
# Small environments with the Cython that generates the C of these builds.
PYPY_BUILD_TOOLS=${XDG_CACHE_HOME:-$HOME/.cache}/velqor/pypy-build-tools

# pypy_stack_list KEY: the list KEY of [tool.velqor.pypy-stack], one per line.
pypy_stack_list() {
    pyproject_list tool velqor pypy-stack "$1"
}

# pypy_requirement NAME: the PyPy requirement of NAME in the report extra, such as
# scipy==1.13.1, without its marker.
pypy_requirement() {
    python3 - "$REPO/pyproject.toml" "$1" <<'EOF'
import re
import sys
try:
    import tomllib
except ImportError:
    import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    report = tomllib.load(f)["project"]["optional-dependencies"]["report"]
for line in report:
    requirement, _, marker = line.partition(";")
    if (re.match(r"%s\s*[=<>!~]" % re.escape(sys.argv[2]), requirement.strip())
            and "platform_python_implementation=='PyPy'" in marker.replace(" ", "")):
        print(requirement.strip())
        break
else:
    sys.exit("no PyPy requirement of %s in the report extra" % sys.argv[2])
EOF
}

# run_logged LOG TITLE COMMAND...: runs COMMAND with its output in LOG, printing the
# elapsed time and the log's last line every 30 s; shows the log's end on failure.
run_logged() {
    local log=$1 title=$2 pid rc start=$SECONDS next=30 last
    shift 2
    mkdir -p "$(dirname "$log")"
    "$@" >"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        if [ $((SECONDS - start)) -ge $next ]; then
            next=$((next + 30))
            last=$(tail -n 1 "$log" 2>/dev/null | tr -d '\r' | cut -c1-100)
            log "$title: $((SECONDS - start)) s${last:+ ($last)}"
        fi
    done
    set +e
    wait "$pid"
    rc=$?
    set -e
    if [ $rc -ne 0 ]; then
        tail -n 40 "$log" >&2
        log "$title: FAILED after $((SECONDS - start)) s (log: $log)"
        return $rc
    fi
    log "$title: done in $((SECONDS - start)) s"
}

# tools_venv BASE NAME KEY: prints the path of the environment NAME, made by the
# interpreter BASE with the list KEY of [tool.velqor.pypy-stack]; remade when the
# list changes.
tools_venv() {
    local base=$1 venv=$PYPY_BUILD_TOOLS/$2 wanted
    local -a tools
    mapfile -t tools < <(pypy_stack_list "$3")
    wanted="$("$base" -c 'import sys; print(sys.version)') ${tools[*]}"
    # Called in $(...), where `set -e` does not hold: every step is checked.
    if [ "$(cat "$venv/.tools" 2>/dev/null || true)" != "$wanted" ]; then
        log "pypy: build tools in $venv: ${tools[*]}"
        rm -rf "$venv" \
            && "$base" -m venv "$venv" >&2 \
            && "$venv/bin/python" -m pip install -q "${tools[@]}" >&2 \
            && echo "$wanted" >"$venv/.tools" \
            || return 1
    fi
    echo "$venv"
}

# pypy_has VENV NAME==VERSION: true when VENV has that release installed.
pypy_has() {
    "$1/bin/python" - "$2" <<'EOF' 2>/dev/null
import sys
from importlib import metadata
name, _, version = sys.argv[1].partition("==")
sys.exit(metadata.version(name) != version)
EOF
}

# pypy_pip_source_build VENV NAME==VERSION [pip options]: pip builds and installs one
# sdist without isolation; pip's wheel cache turns a repeat into a plain install.
pypy_pip_source_build() {
    local venv=$1 requirement=$2 name tools site cython
    shift 2
    name=${requirement%%==*}
    pypy_has "$venv" "$requirement" && return 0
    log "pypy: $requirement from source, or from pip's cache of an earlier build"
    tools=$(tools_venv python3 cython3-cpython cython-requires) || return 1
    # meson runs $CYTHON: CPython's compiled Cython, much faster than the same
    # Cython under PyPy, told to find the .pxd files of the PyPy environment's
    # packages (scipy's BLAS for scikit-learn) before its own.
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    cython=$venv/bin/cython-by-cpython
    printf '#!/bin/sh\nexec "%s" --include-dir "%s" "$@"\n' "$tools/bin/cython" "$site" >"$cython"
    chmod +x "$cython"
    # pybind11-config and meson are looked up on PATH.
    run_logged "$venv/logs/$name.log" "pypy: $name" \
        env PATH="$venv/bin:$PATH" CYTHON="$cython" "$venv/bin/python" -m pip install -v \
        --no-build-isolation --no-deps --no-binary "$name" "$@" "$requirement"
}

# pypy_pandas_wheel VENV pandas==VERSION: builds the pandas wheel into the wheelhouse
# unless it is there. Cython 0.29 runs under CPython to make the C, PyPy compiles it.
pypy_pandas_wheel() {
    local venv=$1 requirement=$2 version tag work cpython pypy jobs=$CMAKE_BUILD_PARALLEL_LEVEL
    version=${requirement#*==}
    tag=$("$venv/bin/python" -c 'import sys; print("pp%d%d" % sys.version_info[:2])')
    compgen -G "$PYPY_WHEELHOUSE/pandas-$version-$tag-*.whl" >/dev/null && return 0
    log "pypy: $requirement from source into $PYPY_WHEELHOUSE (once per machine)"
    cpython=$(tools_venv python3 pandas-cpython pandas-cython-requires) || return 1
    pypy=$(tools_venv "$(base_interpreter pypy)" pandas-pypy pandas-cython-requires) || return 1
    work=$(mktemp -d "${TMPDIR:-/tmp}/velqor-pandas.XXXXXX")
    # pip reads the sdist's metadata, which runs all of pandas' Cython: under
    # CPython, that takes a minute or two rather than ten. Afterwards every .c is
    # newer than its .pyx, so the PyPy build only compiles.
    if ! (run_logged "$venv/logs/pandas-download.log" "pypy: pandas source" \
            "$cpython/bin/python" -m pip download --no-deps --no-binary :all: --no-build-isolation \
                -d "$work" "$requirement" \
            && tar -xzf "$work/pandas-$version.tar.gz" -C "$work" \
            && cd "$work/pandas-$version" \
            && run_logged "$venv/logs/pandas-cython.log" "pypy: pandas C by CPython's Cython" \
                "$cpython/bin/python" setup.py cython \
            && run_logged "$venv/logs/pandas.log" "pypy: pandas compiled by PyPy" \
                "$pypy/bin/python" setup.py build_ext -j "$jobs" bdist_wheel -d "$work/dist" \
            && mkdir -p "$PYPY_WHEELHOUSE" \
            && mv "$work"/dist/pandas-*.whl "$PYPY_WHEELHOUSE/"); then
        rm -rf "$work"
        return 1
    fi
    # The wheel was moved in whole, so a wheelhouse never holds half a wheel.
    rm -rf "$work"
}

# pypy_report_stack VENV: installs the report's libraries that PyPI lacks for PyPy.
pypy_report_stack() {
    local venv=$1 name requirement jobs=$CMAKE_BUILD_PARALLEL_LEVEL
    local -a tools
    mapfile -t tools < <(pypy_stack_list build-requires)
    log "pypy: build tools ${tools[*]}"
    "$venv/bin/python" -m pip install -q "${tools[@]}"
    for name in $(pypy_stack_list source-builds); do
        requirement=$(pypy_requirement "$name")
        case $name in
            scipy)
                pypy_pip_source_build "$venv" "$requirement" \
                    -Csetup-args=-Duse-pythran=false -Ccompile-args=-j"$jobs" ;;
            scikit-learn)
                pypy_pip_source_build "$venv" "$requirement" -Ccompile-args=-j"$jobs" ;;
            pandas)
                pypy_has "$venv" "$requirement" && continue
                pypy_pandas_wheel "$venv" "$requirement"
                "$venv/bin/python" -m pip install -q --find-links "$PYPY_WHEELHOUSE" --only-binary pandas \
                    "$requirement" "$(pypy_requirement python-dateutil)" ;;
            *)
                pypy_pip_source_build "$venv" "$requirement" ;;
        esac
    done
}

# ---------------------------------------------------------------- commands
cmd_setup() {
    ensure_test_browser
    # shellcheck disable=SC2046
    setup_all report,service,test $(interpreters)
    return $SETUP_FAILED
}

cmd_test() {
    local name venv out rc line status failed=0 total_passed=0 total_failed=0 total_skipped=0
    local -a summary=()
    ensure_test_browser
    # shellcheck disable=SC2046
    setup_all report,service,test $(interpreters)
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
    if [ "${VELQOR_SANITIZE:-$([ $# -eq 0 ] && echo 1 || echo 0)}" = 1 ]; then
        # Not in a condition, where bash would ignore `set -e` inside its steps.
        set +e
        sanitizer_run
        rc=$?
        set -e
        if [ $rc -eq 0 ]; then
            summary+=("sanitize (CPython, ASan+UBSan): passed")
        else
            summary+=("sanitize (CPython, ASan+UBSan): FAILED"); failed=1
        fi
    fi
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

# ---------------------------------------------------------------- sanitizer run
# The engine and report suites and a seeded run of malformed inputs through
# backtest_, on native modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own environment (.venv/sanitize, CPython)
# and build folder. Any sanitizer report fails the run.
SANITIZE_TESTS=(test_bad_input.py 'test_engine_*.py' test_position_book.py test_recorder.py
    test_simulation_timing.py 'test_trade_*.py' 'test_report_*.py')
SANITIZE_FUZZ_CASES=20000

# Returns non-zero on a failed set-up, test, fuzz case or any sanitizer report.
# Runs with `set -e` off; its steps run in subshells that set it.
sanitizer_run() {
    local venv=$VENVS/sanitize base logs runtime pattern rc report
    local -a tests=() preload=()
    (
        set -e
        ensure_apt_packages "${APT_BUILD[@]}"
        base=$(base_interpreter cpython)
        [ -n "$base" ] || die "sanitize: no python3 found"
        ensure_venv sanitize "$base"
        build_requirements >"$venv/build-requirements.txt"
        "$venv/bin/python" -m pip install -q --only-binary "$BINARY_ONLY" -r "$venv/build-requirements.txt"
        log "sanitize: pip install ${REPO}[report,service,test] with ASan and UBSan"
        "$venv/bin/python" -m pip install -q --no-build-isolation --only-binary "$BINARY_ONLY" \
            -C build-dir='build/sanitize-{wheel_tag}' -C cmake.build-type=RelWithDebInfo \
            -C cmake.define.VELQOR_SANITIZE=ON "${REPO}[report,service,test]"
    )
    [ $? -eq 0 ] || { log "sanitize: setup FAILED"; return 1; }
    # The runtime must be loaded first; libstdc++ after it, else the interpreter
    # (a C program) loads it late and the first C++ exception aborts.
    for runtime in libasan.so libstdc++.so; do
        runtime=$(readlink -f "$(g++ -print-file-name="$runtime")")
        [ -f "$runtime" ] || { log "sanitize: no $runtime"; return 1; }
        preload+=("$runtime")
    done
    for pattern in "${SANITIZE_TESTS[@]}"; do
        # shellcheck disable=SC2206
        tests+=($REPO/tests/$pattern)
    done
    logs=$(mktemp -d)
    (
        set -e
        cd "$REPO"
        # Reports go to files, so that none is lost in a subprocess whose output
        # a test reads; an allocation over 2 GB is refused (a MemoryError) rather
        # than reported.
        export LD_PRELOAD="${preload[*]}"
        export ASAN_OPTIONS="detect_leaks=0:max_allocation_size_mb=2048:log_path=$logs/asan"
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
        export PYTHONPATH="$REPO/scripts${PYTHONPATH:+:$PYTHONPATH}"
        log "sanitize: pytest (engine and report suites)"
        "$venv/bin/pytest" -p installed_package_check -q "${tests[@]}"
        log "sanitize: $SANITIZE_FUZZ_CASES malformed inputs through backtest_ (seed ${VELQOR_FUZZ_SEED:-1})"
        # From tests/, where `support` is found and no velqor/ source folder is.
        cd "$REPO/tests"
        "$venv/bin/python" -m support.fuzz_backtest --seed "${VELQOR_FUZZ_SEED:-1}" \
            --cases "$SANITIZE_FUZZ_CASES" --huge-windows
    )
    rc=$?
    for report in "$logs"/*; do
        [ -e "$report" ] || continue
        log "sanitize: report in $(basename "$report"):"
        cat "$report" >&2
        rc=1
    done
    rm -rf "$logs"
    return $rc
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
    setup_cpython_only report,service,test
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
    setup_cpython_only report,service,test,bench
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
        *) sed -n '2,8s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
    esac
}

main "$@"
