# shellcheck shell=bash
# Sourced by scripts/run.sh and scripts/demo.sh: the check of the backend's
# port that both make before anything is installed, built or written, so a
# port that is no port, or one in use, stops the run at once with its reason
# rather than after a build, in a log file.
#
#   qm_backend_port TAG PORT RETRY
#
# Prints PORT as the number the backend reads ("08000" is 8000). A text that
# is no port from 1 to 65535 is refused (status 2); a port where something
# accepts connections is refused naming the program that holds it when ss
# may see it, and a command line to RETRY on another port (status 1). Each
# refusal goes to the standard error as "[TAG] ..." and exits the script.

qm_backend_port() {
  local tag="$1" port="$2" retry="$3" holder="" holder_pid holder_name
  if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ $((10#$port)) -lt 1 ] || [ $((10#$port)) -gt 65535 ]; then
    echo "[$tag] QM_BACKEND_PORT must be a port number from 1 to 65535, not '$port'; nothing was started." >&2
    exit 2
  fi
  port=$((10#$port))
  # A connection that is accepted means something listens there.
  if timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$port" 2>/dev/null; then
    if command -v ss >/dev/null 2>&1; then
      holder="$(ss -Hltnp "sport = :$port" 2>/dev/null |
        sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 \2/p' | head -n 1)"
    fi
    if [ -n "$holder" ]; then
      # ss gives the kernel's short name (15 characters, "quillmere-backe"):
      # the program's own name is the first word of its command line.
      holder_pid="${holder##* }"
      holder_name="$(tr '\0' '\n' <"/proc/$holder_pid/cmdline" 2>/dev/null | head -n 1)"
      holder_name="${holder_name##*/}"
      [ -n "$holder_name" ] || holder_name="${holder% *}"
      holder="$holder_name (process $holder_pid)"
    fi
    echo "[$tag] 127.0.0.1:$port is in use${holder:+ by $holder}; nothing was started." >&2
    echo "[$tag] Stop what holds it, or choose another port, e.g.: QM_BACKEND_PORT=$((port == 65535 ? 8001 : port + 1)) $retry" >&2
    exit 1
  fi
  printf '%s' "$port"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  backend_port_usage() {
    cat <<'USAGE'
Usage: . scripts/backend-port.sh   (sourced by scripts/run.sh and scripts/demo.sh)
       scripts/backend-port.sh [--help | --version]

Checks the backend's port before anything is built or started. It reads no
environment variables.
USAGE
  }
  . "$(dirname "${BASH_SOURCE[0]}")/script-info.sh"
  qm_sourced_only backend_port_usage "$@"
fi
