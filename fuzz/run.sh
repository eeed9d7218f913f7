#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build, each for a fixed time:
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET]
# Each target starts from its seed corpus in fuzz/corpus/TARGET and keeps
# what it learns in BUILD_DIR/corpus/TARGET; an input that breaks a target
# is saved in BUILD_DIR/findings and makes the run fail. fuzz/TARGET.options
# holds libFuzzer options of a target's own.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET]}" && pwd)
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET]}
only=${3:-}

targets=()
for program in "$build"/fuzz/fuzz_*; do
    name=${program##*/fuzz_}
    [ -z "$only" ] || [ "$only" = "$name" ] && targets+=("$name")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz target ${only:-at all} in $build/fuzz" >&2
    exit 2
fi

status=0
mkdir -p "$build/findings"
for name in "${targets[@]}"; do
    mkdir -p "$build/corpus/$name"
    log="$build/findings/$name.log"
    options=()
    [ -f "$here/$name.options" ] && read -r -a options <"$here/$name.options"
    if "$build/fuzz/fuzz_$name" "$build/corpus/$name" "$here/corpus/$name" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name-" "${options[@]}" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz $name: ${runs:-?} runs in ${seconds}s, nothing found"
    else
        echo "fuzz $name: FOUND a breaking input (see $log and $build/findings/$name-*)"
        tail -n 30 "$log"
        status=1
    fi
done
exit $status
