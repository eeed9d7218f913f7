#!/usr/bin/env bash
# Two hosts sharing one TriBBS tree on a GlusterFS volume, for the tests of
# nodes on several machines (tests/process/two_hosts_test.cpp):
#
#   tests/two_hosts.sh BUILD_DIR [--bench [--probe PATH]]
#
# One glusterd with a replica-3 volume (its bricks on local disk) in a network
# namespace of its own, behind a bridge; two FUSE clients, each in a network
# namespace of its own, are the two hosts, mounted with the options of
# README's fstab line, whose first server is one whose glusterd is down (a
# namespace of its own too), so that each mount goes through its backup
# volfile server. The addresses exist only inside these namespaces.
# Everything runs in a private mount namespace, with GlusterFS's state, logs
# and run directory bound to the test's directory, so the mounts go with it;
# every process is ended by its PID and the test's directory is removed,
# whatever happens. First with the settings a shared base needs, then with
# each of four caching options on alone over them (the sysop's check only),
# then with GlusterFS's defaults, which are expected to damage the base. Exit 77 (skipped)
# with the reason where root, /dev/fuse or the packages are missing. --bench
# runs bench/shared_posting on the hosts instead, with the settings a shared
# base needs.
#
# The tests make their faults through this script, run inside the test's
# namespaces (KELV_TWO_HOSTS_FAULT names it):
#
#   tests/two_hosts.sh --fault kill-brick N | start-bricks | healed SECONDS |
#                              kill-client HOST | remount HOST | cut HOST | join HOST
#
# kill-brick sends SIGKILL to brick N's process (1-3); start-bricks starts the
# bricks that are down; healed waits until the volume's heal info shows every
# brick connected and nothing pending; kill-client sends SIGKILL to the host's
# FUSE client (1 or 2); remount mounts the host's view again; cut drops every
# packet between the host and the server (nftables in the host's network
# namespace) and join lets them through again. Each ends with status 0 once
# the state it names holds, else with 1 and the reason.
set -euo pipefail

server_address=10.231.0.1
# A second server whose glusterd is down: its address answers, nothing
# listens on it. README's fstab line names it first, as a host's mount finds
# it after a server's failure.
down_address=10.231.0.2
volume=kelvane
cut_table=kelv_cut

skip() {
    echo "two_hosts: skipped: $*"
    exit 77
}

on() {  # on NAMESPACE_PID COMMAND...: runs the command in that network namespace
    local pid=$1
    shift
    nsenter -t "$pid" -n -- "$@"
}

# Waits, at most the seconds given, until the command succeeds.
wait_until() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || { echo "two_hosts: gave up waiting for: $*"; return 1; }
        sleep 0.1
    done
}

# The PIDs of every process in the network namespace of the process given.
processes_in() {
    local own pid
    own=$(readlink "/proc/$1/ns/net")
    for pid in /proc/[0-9]*; do
        pid=${pid#/proc/}
        [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own" ] && echo "$pid"
    done
    return 0
}

# Whether the process is gone (or a zombie that nobody has reaped yet).
ended() {
    [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Mounts host N's view of the volume as README's fstab line does, from the
# server and with the options of this run ($work/mount-from, mount-options),
# and a log of its own.
mount_host() {
    local n=$1 options
    options="log-file=$work/log/client$n.log$(sed 's/^./,&/' "$work/mount-options")"
    on "${holders[$n]}" mount -t glusterfs -o "$options" "$(cat "$work/mount-from")" "$work/mnt$n"
    wait_until 30 mountpoint -q "$work/mnt$n"
    wait_until 30 stat "$work/mnt$n/."
}

# The PID of brick N's process, when it runs.
brick_pid() {
    local pid
    for pid in $(processes_in "${holders[0]}"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = glusterfsd ] || continue
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--brick-name $work/bricks/b$1 " && echo "$pid"
    done
    return 0
}

brick_runs() {
    [ -n "$(brick_pid "$1")" ]
}

# Whether every brick answers and none has entries that wait for a heal.
nothing_to_heal() {
    local info
    info=$(on "${holders[0]}" gluster --mode=script volume heal "$volume" info 2>&1) || return 1
    [ "$(grep -c '^Status: Connected' <<<"$info")" -eq 3 ] &&
        [ "$(grep -c '^Number of entries: 0$' <<<"$info")" -eq 3 ]
}

# Whether the host's mount point no longer answers.
mount_dead() {
    ! stat "$work/mnt$1/." >/dev/null 2>&1
}

fault() {  # fault ACTION [ARGUMENT]: see the head of this file
    local action=$1 n=${2:-} pid pids
    case $action in
    kill-brick)
        pid=$(brick_pid "$n")
        [ -n "$pid" ] || { echo "two_hosts: brick $n has no process"; return 1; }
        local pidfile
        pidfile=$(tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n '/^-p$/{n;p;q}')
        kill -KILL "$pid"
        wait_until 30 ended "$pid"
        # glusterd takes a brick whose PID file names a process, a zombie
        # too, for running, and would not start it again.
        rm -f "$pidfile"
        ;;
    start-bricks)
        on "${holders[0]}" gluster --mode=script volume start "$volume" force >/dev/null
        for n in 1 2 3; do
            wait_until 30 brick_runs "$n" || return 1
        done
        ;;
    healed)
        local deadline=$((SECONDS + n)) asked=0
        until nothing_to_heal; do
            if [ $SECONDS -ge $deadline ]; then
                echo "two_hosts: the volume is not healed after $n s:"
                on "${holders[0]}" gluster --mode=script volume heal "$volume" info
                return 1
            fi
            if [ $SECONDS -ge $asked ]; then  # the self-heal daemon's crawl, again every 10 s
                on "${holders[0]}" gluster --mode=script volume heal "$volume" >/dev/null 2>&1 || true
                asked=$((SECONDS + 10))
            fi
            sleep 0.5
        done
        ;;
    kill-client)
        pids=()
        for pid in $(processes_in "${holders[$n]}"); do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = glusterfs ] && pids+=("$pid")
        done
        [ ${#pids[@]} -gt 0 ] || { echo "two_hosts: host $n has no glusterfs client"; return 1; }
        kill -KILL "${pids[@]}"
        for pid in "${pids[@]}"; do
            wait_until 30 ended "$pid" || return 1
        done
        wait_until 30 mount_dead "$n"
        ;;
    remount)
        umount -l "$work/mnt$n" 2>/dev/null || true
        mount_host "$n"
        ;;
    cut)
        on "${holders[$n]}" nft -f - <<EOF
table inet $cut_table {
    chain in { type filter hook input priority 0; policy accept; ip saddr $server_address drop; }
    chain out { type filter hook output priority 0; policy accept; ip daddr $server_address drop; }
}
EOF
        ;;
    join)
        on "${holders[$n]}" nft delete table inet "$cut_table"
        ;;
    *)
        echo "two_hosts: no fault $action"
        return 1
        ;;
    esac
}

if [ "${1:-}" = --fault ]; then
    [ -n "${KELV_TWO_HOSTS_INSIDE:-}" ] && [ -n "${KELV_TWO_HOSTS_HOLDERS:-}" ] ||
        { echo "two_hosts: --fault runs inside a test of tests/two_hosts.sh"; exit 1; }
    work=$KELV_TWO_HOSTS_INSIDE
    read -r -a holders <<<"$KELV_TWO_HOSTS_HOLDERS"
    fault "${@:2}"
    exit
fi

build=$(cd "${1:?usage: tests/two_hosts.sh BUILD_DIR [--bench [--probe PATH]]}" && pwd)
bench=()
[ "${2:-}" = --bench ] && bench=("$build/shared_posting" "${@:3}")
[ -x "$build/test_process" ] || { echo "two_hosts: $build/test_process is not built"; exit 1; }

if [ -z "${KELV_TWO_HOSTS_INSIDE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root (network and mount namespaces, FUSE mounts)"
    [ -c /dev/fuse ] || skip "needs /dev/fuse"
    missing=()
    command -v ip >/dev/null || missing+=(iproute2)
    command -v nft >/dev/null || missing+=(nftables)
    if ! command -v glusterd >/dev/null || ! command -v glusterfs >/dev/null; then
        missing+=(glusterfs-server glusterfs-client)
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } \
            >/dev/null 2>&1 || skip "${missing[*]} cannot be installed"
    fi
    for tool in ip nft nsenter unshare mountpoint glusterd glusterfs mount.glusterfs; do
        command -v "$tool" >/dev/null || skip "needs $tool"
    done
    unshare --mount --net true 2>/dev/null || skip "network and mount namespaces cannot be made here"
    work=$(mktemp -d /tmp/kelv-two-hosts-XXXXXX)
    status=0
    KELV_TWO_HOSTS_INSIDE=$work unshare --mount --propagation private -- "$0" "$@" || status=$?
    rm -rf "$work"
    exit $status
fi

work=$KELV_TWO_HOSTS_INSIDE
mkdir -p "$work/lib" "$work/log" "$work/run" "$work/bricks" "$work/mnt1" "$work/mnt2"
# GlusterFS keeps its state in fixed places: inside this mount namespace they
# are the test's own. /run is the test's own too, for glusterd's command
# socket (/run/glusterd.socket) lies there: another run of the test on the
# machine, or one that was killed, is never the one the commands reach.
mkdir -p /var/lib/glusterd /var/log/glusterfs
mount -t tmpfs -o mode=0755 kelv-two-hosts-run /run
mkdir -p /run/gluster
mount --bind "$work/lib" /var/lib/glusterd
mount --bind "$work/log" /var/log/glusterfs
mount --bind "$work/run" /run/gluster

holders=()  # the first process of each network namespace: server, host 1, host 2, the server that is down

# Every process in our network namespaces (glusterd, its bricks and helpers,
# the clients), then the namespaces' first processes, by PID.
teardown() {
    set +e
    exec 2>/dev/null  # not the shell's notes of the processes it ends
    umount -l "$work/mnt1" "$work/mnt2" 2>/dev/null
    local holder pid
    for holder in "${holders[@]}"; do
        for pid in $(processes_in "$holder"); do
            [ "$pid" = "$holder" ] || kill -KILL "$pid" 2>/dev/null
        done
    done
    for pid in "${holders[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    umount /run/gluster /var/log/glusterfs /var/lib/glusterd /run 2>/dev/null
}
trap teardown EXIT

# Whether the process runs in a network namespace other than ours.
in_own_netns() {
    [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]
}

for _ in server host1 host2 down; do
    unshare --net -- sleep infinity &
    holders+=($!)
done
server=${holders[0]}
wait_until 10 in_own_netns "$server"
on "$server" ip link set lo up
on "$server" ip link add br0 type bridge
on "$server" ip addr add "$server_address/24" dev br0
on "$server" ip link set br0 up
addresses=("" 10.231.0.11 10.231.0.12 "$down_address")
for i in 1 2 3; do
    host=${holders[$i]}
    wait_until 10 in_own_netns "$host"
    on "$server" ip link add "host$i" type veth peer name eth0 netns "$host"
    on "$server" ip link set "host$i" master br0 up
    on "$host" ip link set lo up
    on "$host" ip addr add "${addresses[$i]}/24" dev eth0
    on "$host" ip link set eth0 up
done

# Started by the shell itself (not through on(), a subshell that would wait
# for it), and disowned: teardown ends it without the shell's note of it.
nsenter -t "$server" -n -- glusterd -N -l "$work/log/glusterd.log" &
disown
wait_until 30 on "$server" gluster --mode=script pool list
bricks=()
for b in 1 2 3; do
    bricks+=("$server_address:$work/bricks/b$b")
done
on "$server" gluster --mode=script volume create "$volume" replica 3 "${bricks[@]}" force >/dev/null

gluster_set() {  # gluster_set OPTION VALUE
    on "$server" gluster --mode=script volume set "$volume" "$1" "$2" >/dev/null
}

# README's settings: these off on the volume, and the mount options of its
# fstab line.
exact_options=(performance.write-behind performance.stat-prefetch performance.quick-read performance.read-ahead
               performance.io-cache performance.open-behind performance.readdir-ahead
               performance.client-io-threads performance.nl-cache cluster.eager-lock)
exact_mount=backup-volfile-servers=$server_address,direct-io-mode=enable,attribute-timeout=0,entry-timeout=0
exact_mount+=,negative-timeout=0
# The caching options, each of which the sysop's check is to find unsafe on
# alone over README's settings.
damaging_options=(performance.quick-read performance.io-cache performance.write-behind performance.stat-prefetch)

mount_clients() {  # mount_clients SERVER:/VOLUME MOUNT_OPTIONS (comma-separated, or empty)
    echo "$1" >"$work/mount-from"
    echo "$2" >"$work/mount-options"
    mount_host 1
    mount_host 2
}

unmount_clients() {
    umount "$work/mnt1" "$work/mnt2"
}

run_tests() {  # run_tests SETTINGS [TESTS]: TESTS a pattern of test names
    echo "== two hosts, $1 settings"
    KELV_TWO_HOSTS="$work/mnt1 $work/mnt2" KELV_TWO_HOSTS_SETTINGS=$1 \
        KELV_TWO_HOSTS_FAULT=$(realpath "$0") KELV_TWO_HOSTS_HOLDERS="${holders[*]}" \
        "$build/test_process" --gtest_filter="TwoHosts*.${2:-*}" --gtest_brief=1
}

for option in "${exact_options[@]}"; do
    gluster_set "$option" off
done
on "$server" gluster --mode=script volume start "$volume" >/dev/null
mount_clients "$down_address:/$volume" "$exact_mount"
if [ ${#bench[@]} -gt 0 ]; then
    KELV_TWO_HOSTS="$work/mnt1 $work/mnt2" "${bench[@]}"
    exit
fi
status=0
run_tests exact || status=1
unmount_clients

for option in "${damaging_options[@]}"; do
    gluster_set "$option" on
    mount_clients "$down_address:/$volume" "$exact_mount"
    run_tests "$option" 'TheSysopsCheck*' || status=1
    unmount_clients
    gluster_set "$option" off
done

on "$server" gluster --mode=script volume reset "$volume" all >/dev/null
mount_clients "$server_address:/$volume" ""
run_tests defaults || status=1
unmount_clients
exit $status
