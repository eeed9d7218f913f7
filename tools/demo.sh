#!/usr/bin/env bash
# Makes a demo node and runs the door on it for a local caller:
#   tools/demo.sh BUILD_DIR [DEMO_DIR]
# DEMO_DIR (made anew; default ./demo of the checkout) is drive C: of the PC.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:?usage: tools/demo.sh BUILD_DIR [DEMO_DIR]}
build=$(cd "$build" && pwd)
demo=${2:-$root/demo}
# Made anew each time, so never a directory that holds anything but a demo.
if [ -d "$demo" ] && [ -n "$(ls -A "$demo")" ] && [ ! -e "$demo/kelv.cfg" ]; then
    echo "demo.sh: $demo is not a demo directory; give an empty or new one" >&2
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

rm -rf "$demo"
mkdir -p "$demo/node1"
make_tribbs_tree

# The door runs in $demo, which is drive C: of the PC.
dos_text TRIBBS 'C:\NODE1' "Kelvane Demo BBS" "Demo Sysop" 0 'C:\TRIBBS' 0 1 > "$demo/kelv.cfg"

# The drop file that TriBBS writes for the caller; a rate of 0 is a local caller.
dos_text 1 "$caller_name" 10 10 N Y 60 "$caller_phone" 0 "$caller_birth_date" \
    1 0 0 0 0 N 0 0 Demo > "$demo/node1/TRIBBS.SYS"

cp "$here/demo/kelv.cop" "$here/demo/kelv.bop" "$here/demo/kelv.msg" "$demo/"

echo "Kelvane demo node in $demo"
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
if [ -s kelv.log ]; then
    echo
    echo "kelv.log:"
    tr -d '\r' < kelv.log
    echo
    echo "The warning message in conference 1, as the BBS lists it:"
    KELV_CONSOLE=none "$build/tribbs_list" 'C:\TRIBBS' 1
fi
exit $status
