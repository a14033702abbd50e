#!/usr/bin/env bash
# Installs what is missing, builds in release and starts the backend on 127.0.0.1.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QM_RUN_BUILD_DIR:-$ROOT/build-release}"

bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
cmake --build "$BUILD" -j "$(nproc)"

cat <<MSG
[run] starting quillmere-backend on 127.0.0.1:${QM_BACKEND_PORT:-8000}
[run] pass the bearer token with QM_INTERNAL_TOKEN=<token> scripts/run.sh
[run] or QM_DEV_NO_AUTH=1 scripts/run.sh for an open development backend
MSG
exec "$BUILD/quillmere-backend" "$@"
