#!/usr/bin/env bash
# Runs the commands of every sh code block of the README, in order, in a
# fresh folder with the built programs on the path: what the README shows a
# new user must work as written. `make` lines are checked against the
# Makefile with a dry run instead (running them here would build and test
# the project inside its own test).
#   run_readme_commands.sh README.md BIN_DIR
set -uo pipefail
readme=$(realpath "$1")
bin=$(realpath "$2")
source_dir=$(dirname "$readme")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$bin:$PATH"
# Leaks of the programs are the host tests' business; here LeakSanitizer's
# end-of-process scan only adds its own rare crashes when many GPU driver
# threads are winding down under a loaded machine.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

# One file per block: block-1.sh, block-2.sh, ...
awk -v dir="$work" '
	/^```sh[[:space:]]*$/ { n++; inside = 1; file = sprintf("%s/block-%d.sh", dir, n); printf "" > file; next }
	/^```/ && inside { inside = 0; close(file); next }
	inside { print >> file }
' "$readme"

blocks=("$work"/block-*.sh)
if [[ ! -e "${blocks[0]}" ]]; then
	echo "The README has no sh code blocks." >&2
	exit 1
fi
failed=0
for ((i = 1; i <= ${#blocks[@]}; ++i)); do
	block="$work/block-$i.sh"
	while read -r target; do
		if ! (cd "$source_dir" && make -n "$target" >/dev/null 2>&1); then
			echo "README block $i: 'make $target' is no target of the Makefile." >&2
			failed=1
		fi
	done < <(sed -n 's/^make[[:space:]]\{1,\}\([A-Za-z0-9_-]\{1,\}\).*/\1/p' "$block")
	commands=$(grep -v '^make[[:space:]]' "$block")
	[[ -z "${commands//[[:space:]]/}" ]] && continue
	mkdir -p "$work/run"
	if ! output=$(cd "$work/run" && bash -e -o pipefail -c "$commands" 2>&1); then
		echo "README block $i failed:" >&2
		echo "$commands" | sed 's/^/    /' >&2
		echo "Its output:" >&2
		echo "$output" | tail -40 | sed 's/^/    /' >&2
		failed=1
	fi
done
exit $failed
