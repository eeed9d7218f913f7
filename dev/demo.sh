#!/usr/bin/env bash
# Makes a demo node and runs the door on it for a local caller:
#   dev/demo.sh BUILD_DIR [DEMO_DIR]
# DEMO_DIR (default ./demo of the checkout) is drive C: of the PC: an empty or
# new directory, or one that an earlier demo made, which is made anew but for
# its kelv.cfg.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:?usage: dev/demo.sh BUILD_DIR [DEMO_DIR]}
build=$(cd "$build" && pwd)
demo=${2:-$root/demo}
# The demo remakes only a directory it made itself (it holds the marker), or
# an empty or new one: never a directory that may hold a sysop's files.
marker=.kelvane-demo
if [ -e "$demo" ] && [ ! -d "$demo" ]; then
    echo "kelvane demo: $demo is not a directory; give an empty or new one" >&2
    exit 1
fi
if [ -d "$demo" ] && [ -n "$(ls -A "$demo")" ] && [ ! -f "$demo/$marker" ]; then
    echo "kelvane demo: $demo holds files that are not a demo's (no $marker in it); give an empty or new directory" >&2
    exit 1
fi
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)

caller_name="Demo Caller"
caller_phone="555-867-5309"
caller_birth_date="04/01/70"

# DOS text files: every line ends in CR LF.
dos_text() { printf '%s\r\n' "$@"; }

# The TriBBS tree that the warning message of a failed test goes into: node 1
# is its main directory, with three conferences and the sysop and the caller
# as users.
make_tribbs_tree() {
    KELV_DRIVE_C="$demo" KELV_CONSOLE=none "$build/tribbs_make" 'C:\TRIBBS' --node 'C:\TRIBBS' \
        --conferences 3 --user 'Demo Sysop:Sysop' --user "$caller_name:Demo" >/dev/null
}

# Everything but the configuration file is made anew; a kelv.cfg that the
# sysop edited with kelvcfg is kept.
config=$(find "$demo" -mindepth 1 -maxdepth 1 -type f -iname kelv.cfg -print -quit)
keep=()
[ -n "$config" ] && keep=(! -name "$(basename "$config")")
find "$demo" -mindepth 1 -maxdepth 1 "${keep[@]}" -exec rm -rf {} +
echo "A demo of Kelvane, made by ./kelvane demo; it remakes this directory." > "$demo/$marker"
mkdir -p "$demo/node1"
make_tribbs_tree

# The door runs in $demo, which is drive C: of the PC.
if [ -n "$config" ]; then
    config_note="kelv.cfg kept from the last demo (remove it to start from a fresh one)"
else
    dos_text TRIBBS 'C:\NODE1' "Kelvane Demo BBS" "Demo Sysop" 0 'C:\TRIBBS' 0 1 > "$demo/kelv.cfg"
    config_note="kelv.cfg made fresh (kelvcfg edits to it are kept by the next demo)"
fi

# The drop file that TriBBS writes for the caller; a rate of 0 is a local caller.
dos_text 1 "$caller_name" 10 10 N Y 60 "$caller_phone" 0 "$caller_birth_date" \
    1 0 0 0 0 N 0 0 Demo > "$demo/node1/TRIBBS.SYS"

cp "$root/tools/demo/kelv.cop" "$root/tools/demo/kelv.bop" "$root/tools/demo/kelv.msg" "$demo/"

echo "Kelvane demo node in $demo"
echo "$config_note"
echo "The caller is $caller_name:"
echo "    phone number  $caller_phone"
echo "    birth date    $caller_birth_date"
echo "You type for the caller. F9 ends the door, HOME shows the sysop's keys."
if [ -t 0 ]; then
    read -r -p "Press Enter to start the door..." _
fi

cd "$demo"
export KELV_DRIVE_C="$demo"
status=0
"$build/kelv" KELV.CFG || status=$?
echo "kelv ended with exit status $status"
# The incident and the posted message, on one 80 x 25 screen.
if [ -s kelv.log ]; then
    echo
    echo "The incident in kelv.log:"
    tr -d '\r' < kelv.log | sed '/^$/d'
    echo
    echo "The warning message in conference 1, as tribbs_list 'C:\TRIBBS' 1 lists it:"
    KELV_CONSOLE=none "$build/tribbs_list" 'C:\TRIBBS' 1 | sed -n '/^  Msg #/,$p'
fi
exit $status
