#!/usr/bin/env bash
# Trains the project's models again from their fixed seeds and rewrites their
# files in us/resources/models/ (docs/formats.md, "Model files and `make
# models`"). Usage: scripts/make-models.sh [BUILD_FOLDER [NAME...]]
#
# Without names every model is trained; with names (e.g. `bone weighting`,
# the list is in `talvoren-models --help`) only those, the other files stay as
# they are. Each model trains in a process of its own on one thread (its
# rendering and OpenCL work too), all of
# them at once (at most MODELS_JOBS at a time, default the number of cores):
# a model's files do not depend on what else runs. The files go to a
# scratch folder first and replace the shipped ones only when every training
# succeeded and every file is under 1 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
out=us/resources/models

if [[ ! -d tools/models ]]; then
	echo "No model tool in this checkout yet (tools/models/): us/resources/models/ is left as it is."
	exit 0
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVOREN_BUILD_BENCH=ON -DTALVOREN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target talvoren-models TalvorenTorch TalvorenOnnx
tool="$build/bin/talvoren-models"

mapfile -t known < <("$tool" --help | awk '/^Models:/ { listed = 1; next } listed { print $1 }')
names=("$@")
if [[ ${#names[@]} -eq 0 || " ${names[*]} " == *" all "* ]]; then
	names=("${known[@]}")
fi
for name in "${names[@]}"; do
	if [[ " ${known[*]} " != *" $name "* ]]; then
		echo "No model named \"$name\"; the models are: ${known[*]}." >&2
		exit 2
	fi
done

parallel=${MODELS_JOBS:-$(nproc)}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvoren-models.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
echo "Training ${names[*]} (each on one thread, up to $parallel at once)..."
for name in "${names[@]}"; do
	while (($(jobs -rp | wc -l) >= parallel)); do
		wait -n || true
	done
	(
		started=$SECONDS
		status=0
		OMP_NUM_THREADS=1 LP_NUM_THREADS=1 POCL_MAX_PTHREAD_COUNT=1 "$tool" "$name" "$scratch/$name" >"$scratch/$name.log" 2>&1 || status=$?
		echo "$status $((SECONDS - started))" >"$scratch/$name.status"
	) &
done
wait

failed=0
for name in "${names[@]}"; do
	read -r status seconds <"$scratch/$name.status"
	if [[ $status -ne 0 ]]; then
		echo "$name failed (exit $status):" >&2
		cat "$scratch/$name.log" >&2
		failed=1
	else
		echo "$(tail -n 1 "$scratch/$name.log") ($seconds s)"
	fi
done
if [[ $failed -ne 0 ]]; then
	echo "$out/ is left as it was." >&2
	exit 1
fi

too_large=$(find "${names[@]/#/$scratch/}" -type f -size +1048575c)
if [[ -n "$too_large" ]]; then
	echo "These model files are not under 1 MB ($out/ is left as it was):" >&2
	echo "${too_large//$scratch\//}" >&2
	exit 1
fi
mkdir -p "$out"
for name in "${names[@]}"; do
	cp -R "$scratch/$name/." "$out/"
done
echo "Models written to $out; commit them."
