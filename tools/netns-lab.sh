#!/usr/bin/env bash
# A two-namespace test network for whole-device mode (root): a "client" namespace and a
# "server" namespace joined by one veth pair, documentation addresses only, no way out.
#
#   netns-lab.sh up NAME       create NAME-c and NAME-s (replaces an earlier pair of that name)
#   netns-lab.sh down NAME     remove both (whatever is left of them)
#   netns-lab.sh counters NAME "direct4 N direct6 N server N": packets the server namespace
#                              received from the client (whatever its address) straight to the
#                              target, and to the core server
#   netns-lab.sh prune PREFIX  remove labs NAME=PREFIX<pid> whose process <pid> is gone
#
# Client 192.0.2.2 and 2001:db8:1::2 (default routes to the server namespace); server 192.0.2.1
# and 2001:db8:1::1; in the server namespace the core server listens on 198.51.100.1 and the
# target (web, UDP echo, DNS) on 203.0.113.10 and 2001:db8:2::10.
set -euo pipefail

SERVER_ADDR=198.51.100.1
TARGET_ADDR=203.0.113.10
TARGET_ADDR6=2001:db8:2::10

down() {
    local name=$1
    ip netns del "$name-c" 2>/dev/null || true
    ip netns del "$name-s" 2>/dev/null || true
}

up() {
    local name=$1 c="$1-c" s="$1-s"
    down "$name"
    trap 'down "$name"' ERR
    ip netns add "$c"
    ip netns add "$s"
    ip -n "$c" link set lo up
    ip -n "$s" link set lo up
    ip -n "$c" link add qc0 type veth peer name qs0 netns "$s"
    ip -n "$c" addr add 192.0.2.2/24 dev qc0
    ip -n "$c" addr add 2001:db8:1::2/64 dev qc0 nodad
    ip -n "$s" addr add 192.0.2.1/24 dev qs0
    ip -n "$s" addr add 2001:db8:1::1/64 dev qs0 nodad
    ip -n "$s" addr add "$SERVER_ADDR/32" dev lo
    ip -n "$s" addr add "$TARGET_ADDR/32" dev lo
    ip -n "$s" addr add "$TARGET_ADDR6/128" dev lo nodad
    ip -n "$c" link set qc0 up
    ip -n "$s" link set qs0 up
    ip -n "$c" route add default via 192.0.2.1
    ip -n "$c" -6 route add default via 2001:db8:1::1
    ip -n "$s" -6 route add 2001:db8:1::/64 dev qs0 2>/dev/null || true
    ip netns exec "$s" nft -f - <<NFT
table inet lab {
    counter direct4 {}
    counter direct6 {}
    counter server {}
    chain input {
        type filter hook input priority 0; policy accept;
        iifname "qs0" ip daddr $TARGET_ADDR counter name direct4
        iifname "qs0" ip6 daddr $TARGET_ADDR6 counter name direct6
        iifname "qs0" ip daddr $SERVER_ADDR counter name server
    }
}
NFT
    trap - ERR
}

counters() {
    local s="$1-s" out=""
    for counter in direct4 direct6 server; do
        local packets
        packets=$(ip netns exec "$s" nft list counter inet lab "$counter" |
            sed -n 's/.*packets \([0-9]*\).*/\1/p')
        out+="$counter ${packets:-?} "
    done
    echo "${out% }"
}

prune() {
    local prefix=$1 ns pid
    for ns in $(ip netns list | awk '{print $1}' | grep -E "^${prefix}[0-9]+-[cs]\$" || true); do
        pid=${ns#"$prefix"}
        pid=${pid%-?}
        kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
    done
}

case "${1:-}" in
    up) up "$2" ;;
    down) down "$2" ;;
    counters) counters "$2" ;;
    prune) prune "$2" ;;
    *) sed -n '2,16p' "$0"; exit 2 ;;
esac
