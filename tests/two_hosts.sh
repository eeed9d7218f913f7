#!/usr/bin/env bash
# Two hosts sharing one TriBBS tree on a GlusterFS volume, for the tests of
# nodes on several machines (tests/process/two_hosts_test.cpp):
#
#   tests/two_hosts.sh BUILD_DIR [--bench [--probe PATH]]
#
# One glusterd with a replica-3 volume (its bricks on local disk) in a network
# namespace of its own, behind a bridge; two FUSE clients, each in a network
# namespace of its own, are the two hosts. The addresses exist only inside
# these namespaces. Everything runs in a private mount namespace, with
# GlusterFS's state, logs and run directory bound to the test's directory, so
# the mounts go with it; every process is ended by its PID and the test's
# directory is removed, whatever happens. First with the settings a shared
# base needs, then with GlusterFS's defaults, which are expected to damage it.
# Exit 77 (skipped) with the reason where root, /dev/fuse or the packages are
# missing. --bench runs bench/shared_posting on the hosts instead, with the
# settings a shared base needs.
set -euo pipefail

skip() {
    echo "two_hosts: skipped: $*"
    exit 77
}

build=$(cd "${1:?usage: tests/two_hosts.sh BUILD_DIR [--bench [--probe PATH]]}" && pwd)
bench=()
[ "${2:-}" = --bench ] && bench=("$build/shared_posting" "${@:3}")
[ -x "$build/test_process" ] || { echo "two_hosts: $build/test_process is not built"; exit 1; }

if [ -z "${KELV_TWO_HOSTS_INSIDE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root (network and mount namespaces, FUSE mounts)"
    [ -c /dev/fuse ] || skip "needs /dev/fuse"
    missing=()
    command -v ip >/dev/null || missing+=(iproute2)
    if ! command -v glusterd >/dev/null || ! command -v glusterfs >/dev/null; then
        missing+=(glusterfs-server glusterfs-client)
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } \
            >/dev/null 2>&1 || skip "${missing[*]} cannot be installed"
    fi
    for tool in ip nsenter unshare mountpoint glusterd glusterfs; do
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
server_address=10.231.0.1
volume=kelvane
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

holders=()  # the first process of each network namespace: server, host 1, host 2

# Every process in our network namespaces (glusterd, its bricks and helpers,
# the clients), then the namespaces' first processes, by PID.
teardown() {
    set +e
    exec 2>/dev/null  # not the shell's notes of the processes it ends
    umount -l "$work/mnt1" "$work/mnt2" 2>/dev/null
    local ours=() pid ns
    for pid in "${holders[@]}"; do
        ours+=("$(readlink "/proc/$pid/ns/net")")
    done
    for pid in /proc/[0-9]*; do
        pid=${pid#/proc/}
        ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || continue
        for n in "${ours[@]}"; do
            [ "$ns" = "$n" ] && kill -KILL "$pid" 2>/dev/null
        done
    done
    for pid in "${holders[@]}"; do
        wait "$pid" 2>/dev/null
    done
    umount /run/gluster /var/log/glusterfs /var/lib/glusterd /run 2>/dev/null
}
trap teardown EXIT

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

# Whether the process runs in a network namespace other than ours.
in_own_netns() {
    [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]
}

for _ in server host1 host2; do
    unshare --net -- sleep infinity &
    holders+=($!)
done
server=${holders[0]}
wait_until 10 in_own_netns "$server"
on "$server" ip link set lo up
on "$server" ip link add br0 type bridge
on "$server" ip addr add "$server_address/24" dev br0
on "$server" ip link set br0 up
for i in 1 2; do
    host=${holders[$i]}
    wait_until 10 in_own_netns "$host"
    on "$server" ip link add "host$i" type veth peer name eth0 netns "$host"
    on "$server" ip link set "host$i" master br0 up
    on "$host" ip link set lo up
    on "$host" ip addr add "10.231.0.1$i/24" dev eth0
    on "$host" ip link set eth0 up
done

on "$server" glusterd -N -l "$work/log/glusterd.log" &
wait_until 30 on "$server" gluster --mode=script pool list
bricks=()
for b in 1 2 3; do
    bricks+=("$server_address:$work/bricks/b$b")
done
on "$server" gluster --mode=script volume create "$volume" replica 3 "${bricks[@]}" force >/dev/null

exact_options=(performance.write-behind performance.stat-prefetch performance.quick-read performance.read-ahead
               performance.io-cache performance.open-behind performance.readdir-ahead
               performance.client-io-threads performance.nl-cache cluster.eager-lock)

mount_clients() {  # mount_clients [GLUSTERFS OPTION]...
    for i in 1 2; do
        on "${holders[$i]}" glusterfs -N --volfile-server="$server_address" --volfile-id="$volume" \
            -l "$work/log/client$i.log" "$@" "$work/mnt$i" &
    done
    for i in 1 2; do
        wait_until 30 mountpoint -q "$work/mnt$i"
        wait_until 30 stat "$work/mnt$i/."
    done
}

unmount_clients() {
    umount "$work/mnt1" "$work/mnt2"
}

run_tests() {  # run_tests SETTINGS
    echo "== two hosts, $1 settings"
    KELV_TWO_HOSTS="$work/mnt1 $work/mnt2" KELV_TWO_HOSTS_SETTINGS=$1 \
        "$build/test_process" --gtest_filter='TwoHostsTest.*' --gtest_brief=1
}

for option in "${exact_options[@]}"; do
    on "$server" gluster --mode=script volume set "$volume" "$option" off >/dev/null
done
on "$server" gluster --mode=script volume start "$volume" >/dev/null
mount_clients --direct-io-mode=enable --attribute-timeout=0 --entry-timeout=0 --negative-timeout=0
if [ ${#bench[@]} -gt 0 ]; then
    KELV_TWO_HOSTS="$work/mnt1 $work/mnt2" "${bench[@]}"
    exit
fi
status=0
run_tests exact || status=1
unmount_clients

on "$server" gluster --mode=script volume reset "$volume" all >/dev/null
mount_clients
run_tests defaults || status=1
unmount_clients
exit $status
