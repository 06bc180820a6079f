#!/usr/bin/env bash
# Runs the sample-data tests of one test program where no sample file can be
# found: they must be skipped with the line naming the file and the variable,
# and fail with that same line under TALVOREN_REQUIRE_SAMPLE_DATA=1.
#   check_sample_skips.sh TEST_PROGRAM GTEST_FILTER
set -uo pipefail
program=$1
filter=$2
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
mkdir -p "$empty/checkout"
export TALVOREN_SOURCE_DIR="$empty/checkout" TALVOREN_SAMPLE_DATA="$empty/none"
line='^Sample file tracked-us/[^ ]* not found in TALVOREN_SAMPLE_DATA or \.\./shared/data/'
failed=0

output=$(TALVOREN_REQUIRE_SAMPLE_DATA=0 "$program" --gtest_filter="$filter" 2>&1)
status=$?
if [[ $status -ne 0 ]] || ! grep -q '^\[  SKIPPED \] ' <<<"$output" || ! grep -q "$line" <<<"$output"; then
	echo "Without sample files the tests must be skipped (status $status):" >&2
	failed=1
fi
if grep -q '^\[  PASSED  \] [1-9]' <<<"$output" || grep -q '^\[  FAILED  \]' <<<"$output"; then
	echo "Without sample files no test may pass or fail:" >&2
	failed=1
fi
[[ $failed -eq 0 ]] || echo "$output" | tail -30 >&2

output=$(TALVOREN_REQUIRE_SAMPLE_DATA=1 "$program" --gtest_filter="$filter" 2>&1)
status=$?
if [[ $status -eq 0 ]] || ! grep -q "$line" <<<"$output" || grep -q '^\[  SKIPPED \] ' <<<"$output"; then
	echo "With TALVOREN_REQUIRE_SAMPLE_DATA=1 a missing file must fail the test (status $status):" >&2
	echo "$output" | tail -30 >&2
	failed=1
fi
exit $failed
