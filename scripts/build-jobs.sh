# Sourced by the build scripts: how many compilers to run at once.
#
# A compiler of this tree needs up to ~0.8 GB in a release build and over
# 1 GiB with the sanitizers, so a machine with many cores and little memory
# must not run one per core. The rule: one per core, but no more than the
# available memory holds at the given size each, and always at least one.

# qm_job_count CORES AVAILABLE_KIB MIB_PER_JOB: the rule itself. An unknown
# amount of memory (empty) leaves the count at the cores.
qm_job_count() {
  local cores="${1:-1}" avail_kib="${2:-}" per_mib="${3:-1024}" jobs mem_jobs
  case "$cores" in '' | *[!0-9]*) cores=1 ;; esac
  [ "$cores" -ge 1 ] || cores=1
  jobs="$cores"
  case "$avail_kib" in
    '' | *[!0-9]*) ;;
    *)
      mem_jobs=$((avail_kib / (per_mib * 1024)))
      [ "$mem_jobs" -lt "$jobs" ] && jobs="$mem_jobs"
      ;;
  esac
  [ "$jobs" -ge 1 ] || jobs=1
  printf '%s\n' "$jobs"
}

# qm_machine_jobs MIB_PER_JOB: the rule for this machine, now.
qm_machine_jobs() {
  local cores avail
  cores="$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)"
  avail="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
  qm_job_count "$cores" "$avail" "$1"
}

# qm_build_jobs MIB_PER_JOB: the compilers to run, QM_BUILD_JOBS when it is a
# positive whole number (the user's cap on a shared or small machine), else
# the machine's rule.
qm_build_jobs() {
  case "${QM_BUILD_JOBS:-}" in
    '') qm_machine_jobs "$1" ;;
    *[!0-9]* | 0*)
      echo "[build] QM_BUILD_JOBS must be a positive whole number, got '${QM_BUILD_JOBS}'; using the machine's rule" >&2
      qm_machine_jobs "$1"
      ;;
    *) printf '%s\n' "$QM_BUILD_JOBS" ;;
  esac
}

# Run as a program rather than sourced: --help and --version only.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  build_jobs_usage() {
    cat <<'USAGE'
Usage: . scripts/build-jobs.sh; qm_build_jobs MIB_PER_JOB   (sourced)
       scripts/build-jobs.sh [--help | --version]

How many compilers to run at once: one per core, but no more than the
available memory (MemAvailable in /proc/meminfo) holds at MIB_PER_JOB each,
and always at least one.

Environment:
  QM_BUILD_JOBS   a positive whole number: run that many instead
USAGE
  }
  . "$(dirname "${BASH_SOURCE[0]}")/script-info.sh"
  qm_sourced_only build_jobs_usage "$@"
fi
