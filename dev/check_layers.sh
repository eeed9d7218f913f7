#!/usr/bin/env bash
# Checks every #include of the layers against dev/layers.txt: a file may
# include its own layer's files and those of the layers its line lists,
# whether the include is written "..." or <...>. Prints each include that goes
# elsewhere (file:line: include, and why) and fails when there is one. Above
# machine/, no host header either.
#   dev/check_layers.sh              checks the tree
#   dev/check_layers.sh --self-test  checks the check on a table of lines
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

declare -A files_of uses_of
order=()

# Reads a layer table (the format of dev/layers.txt) from standard input.
read_layers() {
    local line layer rest used
    files_of=() uses_of=() order=()
    while IFS= read -r line; do
        line=${line%%#*}
        [[ $line =~ ^[[:space:]]*$ ]] && continue
        read -r layer rest <<<"$line"
        files_of[$layer]=$(echo "${rest%%|*}" | xargs)
        uses_of[$layer]=$(echo "${rest#*|}" | xargs)
        order+=("$layer")
    done
    for layer in "${order[@]}"; do
        for used in ${uses_of[$layer]}; do
            if [ -z "${files_of[$used]+set}" ]; then
                echo "layer table: $layer may include $used, which is no layer" >&2
                return 1
            fi
        done
    done
}

# The layer a path belongs to: a file named alone wins over its folder, and
# a folder holds the files right in it, not those of its subfolders.
layer_of() {
    local path=$1 layer f best=""
    for layer in "${order[@]}"; do
        [ "$layer" = seam ] && continue
        for f in ${files_of[$layer]}; do
            if [ "$f" = "$path" ]; then
                echo "$layer"
                return
            fi
            [[ $f == */ && $path == "$f"* && ${path#"$f"} != */* ]] && best=$layer
        done
    done
    echo "$best"
}

in_list() {
    local want=$1 item
    shift
    for item in "$@"; do [ "$item" = "$want" ] && return 0; done
    return 1
}

# Whether a file of layer may include path: the seam is the files it lists,
# any other layer all its files.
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

# Checks one line of a file of layer: prints why its include may not be
# there and fails, or says nothing. A header of the tree is a project include
# however it is written.
check_line() {
    local layer=$1 text=$2 open path shown target
    [[ $text =~ ^[[:space:]]*\#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || return 0
    open=${BASH_REMATCH[1]}
    path=${BASH_REMATCH[2]}
    shown=$path
    [ "$open" = "<" ] && shown="<$path>"
    target=$(layer_of "$path")
    if [ "$open" = '"' ] || [ -n "$target" ] || [ -f "$root/$path" ]; then
        allowed "$layer" "$path" && return 0
        echo "includes $shown (${target:-no layer}), which $layer may not use"
        return 1
    fi
    if [[ $layer != machine/* && $path =~ $host_headers ]]; then
        echo "includes $shown, a host header above machine/"
        return 1
    fi
}

# The sources of a layer's entry: a file, or the .cpp and .h right in a folder.
sources_of() {
    local f=$1
    if [[ $f == */ ]]; then
        find "$root/$f" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \) -printf "$f%f\n" | sort
    else
        echo "$f"
    fi
}

check_tree() {
    local layer f src number text why failed=0
    read_layers <"$root/dev/layers.txt"
    for layer in "${order[@]}"; do
        [ "$layer" = seam ] && continue
        for f in ${files_of[$layer]}; do
            for src in $(sources_of "$f"); do
                while IFS=: read -r number text; do
                    if ! why=$(check_line "$layer" "$text"); then
                        echo "$src:$number: $why"
                        failed=1
                    fi
                done < <(grep -n '#[[:space:]]*include' "$root/$src" || true)
            done
        done
    done
    if [ $failed -ne 0 ]; then
        echo "include check failed: the layers and what each may include are in dev/layers.txt"
        return 1
    fi
    echo "include check: every include goes to a layer below (dev/layers.txt)"
}

# A small layering in a tree of its own and, for each line, what the check
# says of it (nothing when the include is allowed).
self_test() {
    local layer text want got failed=0
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    mkdir -p "$root/tests/support"
    touch "$root/tests/support/fixture.h"
    read_layers <<'EOF'
machine/devices  machine/devices/                 |
machine/board    machine/board/ machine/machine.h | machine/devices
seam             machine/machine.h                |
pc               pc/                              | seam
EOF
    while IFS='|' read -r layer text want; do
        got=$(check_line "$layer" "$text") || true
        if [ "$got" != "$want" ]; then
            echo "self-test: in $layer, $text: said \"$got\", should say \"$want\""
            failed=1
        fi
    done <<'EOF'
pc|#include "machine/machine.h"|
pc|#include <machine/machine.h>|
pc|#include "pc/serial.h"|
pc|#include <vector>|
pc|#include "machine/board/console.h"|includes machine/board/console.h (machine/board), which pc may not use
pc|#include <machine/board/console.h>|includes <machine/board/console.h> (machine/board), which pc may not use
pc|  #  include "machine/board/console.h"|includes machine/board/console.h (machine/board), which pc may not use
pc|// #include "machine/board/console.h"|
pc|#include "machine/devices/uart16550.h"|includes machine/devices/uart16550.h (machine/devices), which pc may not use
pc|#include "machine/board/sub/part.h"|includes machine/board/sub/part.h (no layer), which pc may not use
pc|#include <tests/support/fixture.h>|includes <tests/support/fixture.h> (no layer), which pc may not use
pc|#include <unistd.h>|includes <unistd.h>, a host header above machine/
pc|#include <sys/socket.h>|includes <sys/socket.h>, a host header above machine/
pc|#include <ncursesw/curses.h>|includes <ncursesw/curses.h>, a host header above machine/
machine/devices|#include <unistd.h>|
machine/devices|#include "machine/board/console.h"|includes machine/board/console.h (machine/board), which machine/devices may not use
machine/devices|#include "machine/machine.h"|includes machine/machine.h (machine/board), which machine/devices may not use
machine/board|#include "machine/devices/uart16550.h"|
machine/board|#include "machine/machine.h"|
machine/board|#include "pc/serial.h"|includes pc/serial.h (pc), which machine/board may not use
EOF
    if read_layers <<<"pc pc/ | seam" 2>/dev/null; then
        echo "self-test: a layer that may include an unknown layer was taken"
        failed=1
    fi
    if [ $failed -ne 0 ]; then
        echo "include check's self-test failed"
        return 1
    fi
    echo "include check's self-test: every line judged as it should be"
}

case "${1:-}" in
"") check_tree ;;
--self-test) self_test ;;
*)
    echo "usage: dev/check_layers.sh [--self-test]" >&2
    exit 2
    ;;
esac
