#!/usr/bin/env bash
# Runs the commands of every sh code block of one page (the README or a
# page of docs/guide/), in order, in a fresh folder with the built programs
# on the path: what the page shows a new user must work as written, and a
# page is followed on its own, so each runs apart from the others. `make`
# lines are checked against the project's Makefile with a dry run instead
# (running them here would build and test the project inside its own test).
#   run_readme_commands.sh PAGE.md BIN_DIR SOURCE_DIR
set -uo pipefail
readme=$(realpath "$1")
bin=$(realpath "$2")
source_dir=$(realpath "$3")
page=${readme#"$source_dir"/}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$bin:$PATH"
# Blocks that use the shared sample recordings find them as the tests do:
# in TALVOREN_SAMPLE_DATA, else ../shared/data beside the checkout. Without
# them such a block is skipped with a line saying so, unless CI requires them.
if [[ -z "${TALVOREN_SAMPLE_DATA:-}" ]]; then
	export TALVOREN_SAMPLE_DATA="$source_dir/../shared/data"
fi
# Leaks of the programs are the host tests' business (they run the same
# programs with the leak check on); here each command would only pay for it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

# One file per block: block-1.sh, block-2.sh, ...
awk -v dir="$work" '
	/^```sh[[:space:]]*$/ { n++; inside = 1; file = sprintf("%s/block-%d.sh", dir, n); printf "" > file; next }
	/^```/ && inside { inside = 0; close(file); next }
	inside { print >> file }
' "$readme"

blocks=("$work"/block-*.sh)
if [[ ! -e "${blocks[0]}" ]]; then
	echo "$page has no sh code blocks." >&2
	exit 1
fi
failed=0
for ((i = 1; i <= ${#blocks[@]}; ++i)); do
	block="$work/block-$i.sh"
	while read -r target; do
		if ! (cd "$source_dir" && make -n "$target" >/dev/null 2>&1); then
			echo "$page block $i: 'make $target' is no target of the Makefile." >&2
			failed=1
		fi
	done < <(sed -n 's/^make[[:space:]]\{1,\}\([A-Za-z0-9_-]\{1,\}\).*/\1/p' "$block")
	commands=$(grep -v '^make[[:space:]]' "$block")
	[[ -z "${commands//[[:space:]]/}" ]] && continue
	if grep -q 'TALVOREN_SAMPLE_DATA' "$block" && [[ ! -d "$TALVOREN_SAMPLE_DATA" ]]; then
		if [[ "${TALVOREN_REQUIRE_SAMPLE_DATA:-}" == 1 ]]; then
			echo "$page block $i: the sample folder $TALVOREN_SAMPLE_DATA is missing (TALVOREN_REQUIRE_SAMPLE_DATA=1)." >&2
			failed=1
		else
			echo "$page block $i: skipped, the sample folder $TALVOREN_SAMPLE_DATA is missing (README: Sample data)."
		fi
		continue
	fi
	mkdir -p "$work/run"
	start=$SECONDS
	if ! output=$(cd "$work/run" && bash -e -o pipefail -c "$commands" 2>&1); then
		echo "$page block $i failed:" >&2
		echo "$commands" | sed 's/^/    /' >&2
		echo "Its output:" >&2
		echo "$output" | tail -40 | sed 's/^/    /' >&2
		failed=1
	fi
	# The time of each block, for whoever balances the pages (ctest -V shows it).
	echo "$page block $i: $((SECONDS - start)) s"
done
exit $failed
