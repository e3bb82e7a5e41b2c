#!/usr/bin/env bash
# Reads a random file in the page cache from a local nginx, over HTTP and over HTTPS, three
# ways in the same run: `jtdd if=URL of=/dev/null bs=2M` (the URL block driver in 2 MiB
# blocks), with `curl -K` asking the same 2 MiB ranges one entry after the other, and with
# `curl -o /dev/null` fetching the file whole. Prints the rates and the ratios (jtdd / curl)
# with their targets:
#   jtdd vs curl -K, one 2 MiB range per entry   target >= 0.9
#   jtdd vs curl -o /dev/null, the whole file    target >= 0.6
# The three take turns in every round and each keeps its best time, so that a busy machine
# disturbs them alike; the load before and after is printed too. Then the sources that send
# the whole file whatever is asked, jtdd against curl fetching the file whole:
#   nginx with max_ranges 0 (a server that ignores ranges)   target >= 0.5
#   scp:// from a local sshd                                  target >= 0.5
# Usage: bench/url_vs_curl.sh [rounds, default 3]; JT_BENCH_MIB sets the file size (1024),
# JT_BENCH_BUILD another build directory.
set -euo pipefail
rounds="${1:-3}"
. "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
jtdd="$build/src/jtdd"
need_peers nginx curl openssl python3 ssh-keygen /usr/sbin/sshd

work=$(mktemp -d "${TMPDIR:-/tmp}/jt_url_vs_curl.XXXXXX")
nginx_pid=""
sshd_pid=""
# A stopped server's status is not a failure of the script: set -e must not end the clean-up.
cleanup() {
  local pid
  for pid in $nginx_pid $sshd_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
size_mib=${JT_BENCH_MIB:-1024}
bytes=$((size_mib << 20))
bs=$((2 << 20))
mkdir "$work/www" "$work/tmp" "$work/conf"
head -c "$bytes" /dev/urandom >"$work/www/f"
cat "$work/www/f" >/dev/null

# A certificate for 127.0.0.1 that is its own CA, for curl and for the client configuration.
self_signed_cert "$work"
printf '[conf]\nca_file = %s\n' "$work/cert.pem" >"$work/conf/jt_client.ini"
export JT_ENV_CONF_DIR="$work/conf"
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY

# Free loopback ports, then nginx on two of them (/norange/ answers every range with the whole
# file) and sshd on the third, with keys of its own and a HOME whose known_hosts names it.
read -r http https ssh < <(free_ports 3)
nginx_conf "$work" "$http" "$https" "location /norange/ { alias $work/www/; max_ranges 0; }"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
sshd_start "$work" "$ssh"
wait_ports "$http" "$https" "$ssh"

# curl -K entries: one 2 MiB range each, in order, as the driver asks them.
ranges() {
  local url=$1 off=0
  while [ "$off" -lt "$bytes" ]; do
    printf 'url = "%s"\nrange = %d-%d\noutput = /dev/null\ncacert = %s\nnext\n' \
      "$url" "$off" $((off + bs - 1)) "$work/cert.pem"
    off=$((off + bs))
  done
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
mbs() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.1f", b / ns * 1000 }'; }
for scheme in http https; do
  port=$http
  [ "$scheme" = https ] && port=$https
  url="$scheme://127.0.0.1:$port/f"
  ranges "$url" >"$work/ranges.$scheme"
  "$jtdd" if="$url" of="$work/check" bs=2M status=none 2>/dev/null &&
    cmp -s "$work/check" "$work/www/f" || { echo "jtdd copied $url wrong" >&2; exit 1; }
  rm -f "$work/check"
  ours=0 ranged=0 whole=0
  for _ in $(seq "$rounds"); do
    t=$(rounds=1 best_ns "$jtdd" if="$url" of=/dev/null bs=2M status=none)
    { [ "$ours" -eq 0 ] || [ "$t" -lt "$ours" ]; } && ours=$t
    t=$(rounds=1 best_ns curl -sS -K "$work/ranges.$scheme")
    { [ "$ranged" -eq 0 ] || [ "$t" -lt "$ranged" ]; } && ranged=$t
    t=$(rounds=1 best_ns curl -sS --cacert "$work/cert.pem" -o /dev/null "$url")
    { [ "$whole" -eq 0 ] || [ "$t" -lt "$whole" ]; } && whole=$t
  done
  ratio_head 30 "$scheme, ${size_mib} MiB, best of $rounds"
  ratio_line 30 "jtdd if=URL bs=2M" "$(mbs "$ours")" "$(mbs "$ranged")" 0.9 \
    "curl -K, one 2 MiB range per entry"
  ratio_line 30 "jtdd if=URL bs=2M" "$(mbs "$ours")" "$(mbs "$whole")" 0.6 \
    "curl -o /dev/null, whole file"
done
# Sources that send the whole file for every read: jtdd reads on in one transfer, curl
# fetches the file whole.
ratio_head 30 "whole-file sources, ${size_mib} MiB, best of $rounds"
scp_url="scp://$(id -un)@127.0.0.1:$ssh$work/www/f"
for pair in "nginx, max_ranges 0|http://127.0.0.1:$http/norange/f" "scp://, local sshd|$scp_url"; do
  name=${pair%%|*} url=${pair#*|}
  "$jtdd" if="$url" of="$work/check" bs=2M status=none 2>/dev/null &&
    cmp -s "$work/check" "$work/www/f" || { echo "jtdd copied $url wrong" >&2; exit 1; }
  rm -f "$work/check"
  ours=0 whole=0
  for _ in $(seq "$rounds"); do
    t=$(rounds=1 best_ns "$jtdd" if="$url" of=/dev/null bs=2M status=none)
    { [ "$ours" -eq 0 ] || [ "$t" -lt "$ours" ]; } && ours=$t
    t=$(rounds=1 best_ns curl -sS -o /dev/null "$url")
    { [ "$whole" -eq 0 ] || [ "$t" -lt "$whole" ]; } && whole=$t
  done
  ratio_line 30 "$name" "$(mbs "$ours")" "$(mbs "$whole")" 0.5 "curl -o /dev/null, whole file"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
