# The test suite on each interpreter's environment, and the summary over all of them.
# Needs: REPO, VENVS, log (common.sh), interpreters and SETUP_STATUS (environments.sh).

# run_pytest NAME ARG...: the environment's own pytest, from the repo root, with the
# plugins in scripts/: installed_package_check stops a run whose `velqor` is not the
# installed package (pytest's sys.path starts at the venv's bin/, and importlib mode
# adds no test folder, so it should not be); skip_check fails a skip that is not
# expected; summary_counts writes the counts to $VELQOR_COUNTS_FILE when set.
run_pytest() {
    local venv=$VENVS/$1
    shift
    (cd "$REPO" && PYTHONPATH="$REPO/scripts${PYTHONPATH:+:$PYTHONPATH}" \
        "$venv/bin/pytest" -p installed_package_check -p skip_check -p summary_counts "$@")
}

# run_suites ARG...: pytest ARG... on every interpreter of the run that was set up.
# Fills SUMMARY (a line per interpreter) and TOTAL_PASSED, TOTAL_FAILED,
# TOTAL_SKIPPED; sets SUITES_FAILED when any run failed. Never called in a
# condition, where bash would ignore `set -e` inside it.
SUMMARY=()
TOTAL_PASSED=0 TOTAL_FAILED=0 TOTAL_SKIPPED=0
SUITES_FAILED=0
run_suites() {
    local name venv counts rc status passed failed skipped
    counts=$(mktemp)
    for name in $(interpreters); do
        case ${SETUP_STATUS[$name]} in
            missing) SUMMARY+=("$name: skipped (interpreter not available)"); continue ;;
            failed) SUMMARY+=("$name: FAILED (setup)"); continue ;;
        esac
        venv=$VENVS/$name
        if [ $# -eq 0 ] && [ ! -d "$REPO/tests" ]; then
            SUMMARY+=("$name: no tests/ folder, nothing run"); continue
        fi
        log "$name: pytest"
        : >"$counts"
        set +e
        VELQOR_COUNTS_FILE=$counts run_pytest "$name" "$@"
        rc=$?
        set -e
        case $rc in
            0) status=passed ;;
            5) status="no tests collected" ;;
            *) status="FAILED (pytest exit $rc)"; SUITES_FAILED=1 ;;
        esac
        # "passed failed skipped", or nothing when pytest stopped before its summary
        read -r passed failed skipped <"$counts" || true
        SUMMARY+=("$name ($("$venv/bin/python" -c 'import platform; print(platform.python_implementation(), platform.python_version())')): $status${passed:+ - $passed passed, $failed failed, $skipped skipped}")
        TOTAL_PASSED=$((TOTAL_PASSED + ${passed:-0}))
        TOTAL_FAILED=$((TOTAL_FAILED + ${failed:-0}))
        TOTAL_SKIPPED=$((TOTAL_SKIPPED + ${skipped:-0}))
    done
    rm -f "$counts"
}

# print_summary: the lines of SUMMARY, then one closing line over all interpreters
# (CI reads it).
print_summary() {
    printf '\n==> test summary per interpreter\n'
    printf '    %s\n' "${SUMMARY[@]}"
    printf 'total: %d passed, %d failed, %d skipped\n' "$TOTAL_PASSED" "$TOTAL_FAILED" "$TOTAL_SKIPPED"
}
