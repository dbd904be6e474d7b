# One virtual environment per interpreter under .venv/, with the package installed.
# Needs: REPO, VENVS, ALL_INTERPRETERS, log, die, pyproject_list (common.sh),
# ensure_apt_packages and the APT_* lists (apt.sh), pypy_report_stack (pypy_stack.sh).

# Heavy libraries come as prebuilt wheels only: a source build takes many minutes.
# (PyPy's pandas, scipy and scikit-learn, which have no wheels, are built by
# pypy_stack.sh beforehand, so pip finds them installed.)
BINARY_ONLY=numpy,pandas,pyarrow,scipy,scikit-learn,matplotlib,numba,llvmlite

# The interpreters of this run: VELQOR_INTERPRETERS, else all.
interpreters() { echo "${VELQOR_INTERPRETERS:-$ALL_INTERPRETERS}"; }

# The newest CPython 3.7.x that pyenv has built, or nothing.
pyenv_cpython37() {
    local root python version best='' best_patch=-1
    if command -v pyenv >/dev/null; then
        root=$(pyenv root)
    else
        root=${PYENV_ROOT:-$HOME/.pyenv}
    fi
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

# ensure_venv NAME BASE: makes .venv/NAME with the interpreter BASE; remade when
# missing, broken or made by another interpreter.
ensure_venv() {
    local name=$1 base=$2 venv=$VENVS/$1 identity
    identity=$("$base" -c 'import platform, sys; print(platform.python_implementation(), platform.python_version(), sys.executable)')
    if [ "$(cat "$venv/.interpreter" 2>/dev/null || true)" != "$identity" ] \
            || ! "$venv/bin/python" -c '' 2>/dev/null; then
        log "$name: creating $venv ($identity)"
        rm -rf "$venv"
        "$base" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --upgrade pip
        echo "$identity" >"$venv/.interpreter"
    fi
}

# install_package NAME EXTRAS [PIP OPTION...]: the build requirements, then the
# package with EXTRAS, into .venv/NAME.
install_package() {
    local name=$1 extras=$2 venv=$VENVS/$1
    shift 2
    # The [build-system] requires, markers kept: each environment's pip picks the
    # lines for its own interpreter.
    pyproject_list build-system requires >"$venv/build-requirements.txt"
    "$venv/bin/python" -m pip install -q --only-binary "$BINARY_ONLY" -r "$venv/build-requirements.txt"
    # Built without isolation so that build/<wheel tag> keeps the same paths from one
    # run to the next: a re-run only recompiles what changed.
    log "$name: pip install ${REPO}[$extras]${*:+ $*}"
    "$venv/bin/python" -m pip install -q --no-build-isolation --only-binary "$BINARY_ONLY" \
        "$@" "${REPO}[$extras]"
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

# Sets up the CPython environment alone, with the extras $1, or stops.
setup_cpython_only() {
    setup_all "$1" cpython
    case ${SETUP_STATUS[cpython]} in
        ok) ;;
        missing) die "no python3 found" ;;
        *) die "setup of the CPython environment failed" ;;
    esac
}
