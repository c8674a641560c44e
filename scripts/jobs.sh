# Sourced by the build scripts: $jobs, the parallel jobs of a build, from JOBS (a whole
# number from 1), else every core.
if [ -n "${JOBS:-}" ]; then
    case "$JOBS" in
        *[!0-9]* | 0*) echo "${0##*/}: JOBS='$JOBS' is not a whole number from 1" >&2; exit 2 ;;
    esac
    jobs=$JOBS
else
    jobs=$(nproc 2>/dev/null || echo 2)
fi
