#!/usr/bin/env bash
# Trains every model of the project again from its fixed seed, on one thread,
# and rewrites us/resources/models/ (docs/formats.md, "Model files and `make
# models`"). Usage: scripts/make-models.sh [BUILD_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=us/resources/models

if [[ ! -d tools/models ]]; then
	echo "No model tool in this checkout yet (tools/models/): us/resources/models/ is left as it is."
	exit 0
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVOREN_BUILD_BENCH=ON -DTALVOREN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target talvoren-models TalvorenTorch TalvorenOnnx
mkdir -p "$out"
OMP_NUM_THREADS=1 "$build/bin/talvoren-models" all "$out"

too_large=$(find "$out" -type f -size +1048575c)
if [[ -n "$too_large" ]]; then
	echo "These model files are not under 1 MB:" >&2
	echo "$too_large" >&2
	exit 1
fi
echo "Models written to $out; commit them."
