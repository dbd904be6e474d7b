# PyPy's report stack: pandas, scipy, scikit-learn and fastparquet built from source.
# Needs: REPO, log, pyproject_list (common.sh), base_interpreter (environments.sh).
#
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
