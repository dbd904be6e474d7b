# The sanitizer run: the engine and report suites and a seeded run of malformed
# inputs through backtest_, on native modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own environment (.venv/sanitize, CPython)
# and build folder. Any sanitizer report fails the run.
# Needs: REPO, VENVS, EXTRAS, log, die (common.sh), APT_BUILD and ensure_apt_packages (apt.sh),
# base_interpreter, ensure_venv, install_package (environments.sh), run_pytest (test_run.sh).

SANITIZE_TESTS=(test_bad_input.py 'test_engine_*.py' test_position_book.py test_recorder.py
    test_simulation_timing.py 'test_trade_*.py' 'test_report_*.py')
SANITIZE_FUZZ_CASES=20000

# Returns non-zero on a failed set-up, test, fuzz case or any sanitizer report.
# Runs with `set -e` off; its steps run in subshells that set it.
sanitizer_run() {
    local base logs runtime pattern rc report
    local -a tests=() preload=()
    (
        set -e
        ensure_apt_packages "${APT_BUILD[@]}"
        base=$(base_interpreter cpython)
        [ -n "$base" ] || die "sanitize: no python3 found"
        ensure_venv sanitize "$base"
        install_package sanitize "$EXTRAS" -C build-dir='build/sanitize-{wheel_tag}' \
            -C cmake.build-type=RelWithDebInfo -C cmake.define.VELQOR_SANITIZE=ON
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
        # Reports go to files, so that none is lost in a subprocess whose output
        # a test reads; an allocation over 2 GB is refused (a MemoryError) rather
        # than reported.
        export LD_PRELOAD="${preload[*]}"
        export ASAN_OPTIONS="detect_leaks=0:max_allocation_size_mb=2048:log_path=$logs/asan"
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
        log "sanitize: pytest (engine and report suites)"
        run_pytest sanitize -q "${tests[@]}"
        log "sanitize: $SANITIZE_FUZZ_CASES malformed inputs through backtest_ (seed ${VELQOR_FUZZ_SEED:-1})"
        # From tests/, where `support` is found.
        cd "$REPO/tests"
        "$VENVS/sanitize/bin/python" -m support.fuzz_backtest --seed "${VELQOR_FUZZ_SEED:-1}" \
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
