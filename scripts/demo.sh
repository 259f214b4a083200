#!/usr/bin/env bash
# The README's first command: the main job on the embedded default. zeptngagent keeps the
# embedded repository in step with the servers the stand-in agent manager reports, in a fresh
# machine folder under build-demo/ (see scripts/main_job.sh for the steps).
set -euo pipefail
exec bash "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/main_job.sh" "$@"
