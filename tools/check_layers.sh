#!/usr/bin/env bash
# Checks every #include "..." of the layers against tools/layers.txt: a file
# may include its own layer's files and those of the layers its line lists.
# Prints each include that goes elsewhere (file:line: include, and why) and
# fails when there is one. Above machine/, no host header either.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

declare -A files_of uses_of
order=()
while IFS= read -r line; do
    line=${line%%#*}
    [[ $line =~ ^[[:space:]]*$ ]] && continue
    read -r layer rest <<<"$line"
    files_of[$layer]=$(echo "${rest%%|*}" | xargs)
    uses_of[$layer]=$(echo "${rest#*|}" | xargs)
    order+=("$layer")
done < tools/layers.txt

# The layer a path belongs to: a file named alone wins over its folder.
layer_of() {
    local path=$1 layer f best=""
    for layer in "${order[@]}"; do
        [ "$layer" = seam ] && continue
        for f in ${files_of[$layer]}; do
            if [ "$f" = "$path" ]; then echo "$layer"; return; fi
            [[ $f == */ && $path == "$f"* && ${path#"$f"} != */* ]] && best=$layer
        done
    done
    echo "$best"
}

in_list() {
    local want=$1 item; shift
    for item in "$@"; do [ "$item" = "$want" ] && return 0; done
    return 1
}

# Whether a file of layer may include path.
allowed() {
    local layer=$1 path=$2 target used
    target=$(layer_of "$path")
    [ "$target" = "$layer" ] && return 0
    for used in ${uses_of[$layer]}; do
        if [ "$used" = seam ]; then
            in_list "$path" ${files_of[seam]} && return 0
        elif [ "$used" = "$target" ]; then
            return 0
        fi
    done
    return 1
}

host_headers='^(unistd|fcntl|termios|signal|poll|spawn|pwd|grp|dirent|curses|ncurses|ncursesw/.*|sys/.*|netinet/.*|arpa/.*)\.h$'

failed=0
for layer in "${order[@]}"; do
    [ "$layer" = seam ] && continue
    for f in ${files_of[$layer]}; do
        if [[ $f == */ ]]; then
            sources=$(git ls-files -- "$f*.cpp" "$f*.h" | grep -v "^$f.*/" || true)
        else
            sources=$f
        fi
        for src in $sources; do
            while IFS=: read -r number text; do
                if [[ $text =~ \#include[[:space:]]*\"([^\"]+)\" ]]; then
                    path=${BASH_REMATCH[1]}
                    if ! allowed "$layer" "$path"; then
                        target=$(layer_of "$path")
                        echo "$src:$number: includes $path (${target:-no layer}), which $layer may not use"
                        failed=1
                    fi
                elif [[ $layer != machine/* && $text =~ \#include[[:space:]]*\<([^\>]+)\> ]]; then
                    if [[ ${BASH_REMATCH[1]} =~ $host_headers ]]; then
                        echo "$src:$number: includes <${BASH_REMATCH[1]}>, a host header above machine/"
                        failed=1
                    fi
                fi
            done < <(grep -n '#include' "$src" || true)
        done
    done
done
if [ $failed -ne 0 ]; then
    echo "include check failed: the layers and what each may include are in tools/layers.txt"
    exit 1
fi
echo "include check: every include goes to a layer below (tools/layers.txt)"
