#!/usr/bin/env bash
# One entry point for developers and CI:
#   scripts/dev.sh setup        build one virtual environment per interpreter under .venv/
#   scripts/dev.sh test [ARGS]  setup, then the whole test suite on every interpreter; without
#                               ARGS also the sanitizer run (VELQOR_SANITIZE=1 forces it, 0 skips it)
#   scripts/dev.sh demo [ARGS]  setup for CPython only, then python -m velqor.demo ARGS
#   scripts/dev.sh bench        setup for CPython with the bench extra, then every bench/*.py
# VELQOR_INTERPRETERS="cpython cp37 pypy" (the default) narrows setup and test.
#
# Each job is a file of scripts/lib/, readable on its own:
#   common.sh        paths, logging, the lists pyproject.toml keeps for these scripts
#   apt.sh           the Debian packages
#   environments.sh  one virtual environment per interpreter, with the package installed
#   pypy_stack.sh    PyPy's pandas, scipy and scikit-learn, built from source
#   sanitize.sh      the suites and malformed inputs under ASan and UBSan
#   test_run.sh      pytest on each interpreter, and the summary over all of them
set -euo pipefail

LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib
for part in common apt environments pypy_stack sanitize test_run; do
    # shellcheck source=/dev/null
    source "$LIB/$part.sh"
done

cmd_setup() {
    ensure_test_browser
    # shellcheck disable=SC2046
    setup_all "$EXTRAS" $(interpreters)
    return $SETUP_FAILED
}

cmd_test() {
    local failed rc
    ensure_test_browser
    # shellcheck disable=SC2046
    setup_all "$EXTRAS" $(interpreters)
    run_suites "$@"
    failed=$((SETUP_FAILED | SUITES_FAILED))
    if [ "${VELQOR_SANITIZE:-$([ $# -eq 0 ] && echo 1 || echo 0)}" = 1 ]; then
        # Not in a condition, where bash would ignore `set -e` inside its steps.
        set +e
        sanitizer_run
        rc=$?
        set -e
        if [ $rc -eq 0 ]; then
            SUMMARY+=("sanitize (CPython, ASan+UBSan): passed")
        else
            SUMMARY+=("sanitize (CPython, ASan+UBSan): FAILED"); failed=1
        fi
    fi
    print_summary
    return $failed
}

cmd_demo() {
    setup_cpython_only "$EXTRAS"
    # The HTML report goes to ./velqor-report of the folder the command was started in.
    exec "$VENVS/cpython/bin/python" -m velqor.demo "$@"
}

cmd_bench() {
    local script failed=0
    setup_cpython_only "$EXTRAS,bench"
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
