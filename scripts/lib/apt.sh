# Debian packages that scripts/dev.sh installs when they are missing.
# Needs: log (common.sh).

# For building the native modules, and the PyPy interpreter.
APT_BUILD=(build-essential cmake ninja-build python3-dev python3-venv)
APT_PYPY=(pypy3 pypy3-dev pypy3-venv)
# For building scipy and scikit-learn for PyPy (Fortran, BLAS/LAPACK).
APT_PYPY_STACK=(gfortran libopenblas-dev pkg-config)
# The browser in which the tests open the HTML report.
APT_TEST_BROWSER=(chromium)

# ensure_apt_packages PACKAGE...: installs those not installed yet, through sudo
# when not root. Off Debian, only says what is needed.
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
        || log "could not install ${APT_TEST_BROWSER[*]}: the browser tests will fail as skipped"
}
