#!/usr/bin/env bash
# Reads a random file in the page cache from a local nginx (HTTP, HTTPS over HTTP/1.1, HTTPS
# over HTTP/2) and from a local sshd (scp://) to /dev/null, jtdd against curl fetching the file
# whole, in the same run (the plain HTTP rows with the processor time each side spent, user +
# system, the median of the rounds); and a 64 MiB file from a server that drops every answer after 10-500
# KiB (the tests' Python server), jtdd against wget, which asks again from where each answer
# broke off; as jtdd, at once (wget waits a second longer after every failed try by default,
# up to 10 s, which would take it most of an hour). Every run of that row ends after 120 s at
# most. Prints the rates and the ratios with their targets:
#   HTTP, HTTPS over HTTP/1.1 and over HTTP/2, scp://, at bs=512, 4k, 64k and 2M
#                                                        target >= 0.9 (of curl)
#   HTTP's processor time, at every bs                   target <= 1.1 (of curl's)
#   nginx with max_ranges 0 (a server that ignores ranges), bs=2M   target >= 0.8 (of curl)
#   the flaky link at bs=64k and 2M                      target >= 1.0 (of wget)
# (bench/ftp_sftp_vs_curl.sh has the rows of FTP, FTPS and SFTP.) The two take turns in every
# round and each keeps its best time, so that a busy machine disturbs them alike; the load
# before and after is printed too.
# Usage: bench/url_vs_curl.sh [rounds, default 3]; JT_BENCH_MIB sets the file size (1024),
# JT_BENCH_BUILD another build directory.
set -euo pipefail
rounds="${1:-3}"
. "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
jtdd="$build/src/jtdd"
need_peers nginx curl wget openssl python3 ssh-keygen /usr/sbin/sshd /usr/bin/time

work=$(mktemp -d "${TMPDIR:-/tmp}/jt_url_vs_curl.XXXXXX")
nginx_pid=""
sshd_pid=""
flaky_pid=""
# A stopped server's status is not a failure of the script: set -e must not end the clean-up.
cleanup() {
  local pid
  for pid in $nginx_pid $sshd_pid $flaky_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
size_mib=${JT_BENCH_MIB:-1024}
bytes=$((size_mib << 20))
mkdir "$work/www" "$work/tmp" "$work/conf"
head -c "$bytes" /dev/urandom >"$work/www/f"
cat "$work/www/f" >/dev/null

# A certificate for 127.0.0.1 that is its own CA, for curl and for the client configuration.
self_signed_cert "$work"
printf '[conf]\nca_file = %s\n' "$work/cert.pem" >"$work/conf/jt_client.ini"
export JT_ENV_CONF_DIR="$work/conf"
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY

# Free loopback ports, then nginx on three of them (/norange/ answers every range with the
# whole file; the third offers HTTP/2) and sshd on the fourth, with keys of its own and a HOME
# whose known_hosts names it.
read -r http https h2 ssh flaky < <(free_ports 5)
nginx_conf "$work" "$http" "$https" "location /norange/ { alias $work/www/; max_ranges 0; }" "$h2"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
sshd_start "$work" "$ssh"
mkdir "$work/flaky"
head -c $((64 << 20)) /dev/urandom >"$work/flaky/f"
python3 "$top/tests/support/http_peer.py" "$flaky" "$work/flaky" 2>/dev/null &
flaky_pid=$!
wait_ports "$http" "$https" "$h2" "$ssh" "$flaky"

# As bench_pair, and the processor time (user + system) of each side as /usr/bin/time gives it:
# the row's rates from the best wall time, then the median processor time of the rounds of
# each side, in seconds, and their ratio (ours / peer) with its target.
cpu_pair() {
  local name=$1 target=$2 cpu_target=$3 peer_text=$4
  shift 5
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  : >"$work/cpu_o"
  : >"$work/cpu_p"
  for _ in $(seq "$rounds"); do
    /usr/bin/time -a -o "$work/cpu_p" -f "%e %U %S" "${peer[@]}" >/dev/null 2>&1
    /usr/bin/time -a -o "$work/cpu_o" -f "%e %U %S" "${ours[@]}" >/dev/null 2>&1
  done
  # best wall (ns) and median user + system (s) of one side's file
  side() {
    awk '{ print $1, $2 + $3 }' "$1" | sort -n -k2 | awk '
      { wall[NR] = $1; cpu[NR] = $2 }
      END {
        best = wall[1]; for (i = 2; i <= NR; i++) if (wall[i] < best) best = wall[i]
        m = (NR % 2) ? cpu[(NR + 1) / 2] : (cpu[NR / 2] + cpu[NR / 2 + 1]) / 2
        printf "%d %.3f\n", best * 1e9, m
      }'
  }
  local o p o_wall o_cpu p_wall p_cpu
  read -r o_wall o_cpu < <(side "$work/cpu_o")
  read -r p_wall p_cpu < <(side "$work/cpu_p")
  o=$(ratio_line 34 "$name" "$(mib_s "$o_wall")" "$(mib_s "$p_wall")" "$target" "$peer_text")
  p=$(awk -v o="$o_cpu" -v p="$p_cpu" -v t="$cpu_target" \
    'BEGIN { printf "   cpu s %6.2f %6.2f  ratio %5.2f  target <= %s", o, p, (p > 0 ? o / p : 0), t }')
  echo "$o$p"
}

# Every source is copied once, checked against the file, before it is timed.
check_copy() {
  "$jtdd" if="$1" of="$work/check" bs=2M status=none 2>/dev/null &&
    cmp -s "$work/check" "$work/www/f" || { echo "jtdd copied $1 wrong" >&2; exit 1; }
  rm -f "$work/check"
}

scp_url="scp://$(id -un)@127.0.0.1:$ssh$work/www/f"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
ratio_head 34 "${size_mib} MiB to /dev/null, best of $rounds"
url="http://127.0.0.1:$http/f"
check_copy "$url"
for bs in 512 4k 64k 2M; do
  cpu_pair "http, bs=$bs" 0.9 1.1 "curl -o /dev/null" -- \
    "$jtdd" if="$url" of=/dev/null bs="$bs" status=none -- \
    curl -sS -o /dev/null "$url"
done
for pair in "https, HTTP/1.1|$https|--http1.1" "https, HTTP/2|$h2|--http2"; do
  name=${pair%%|*} rest=${pair#*|}
  port=${rest%%|*} version=${rest#*|}
  url="https://127.0.0.1:$port/f"
  check_copy "$url"
  for bs in 512 4k 64k 2M; do
    bench_pair "$name, bs=$bs" 0.9 "curl $version -o /dev/null" -- \
      "$jtdd" if="$url" of=/dev/null bs="$bs" status=none -- \
      curl -sS "$version" --cacert "$work/cert.pem" -o /dev/null "$url"
  done
done
url="http://127.0.0.1:$http/norange/f"
check_copy "$url"
bench_pair "nginx max_ranges 0, bs=2M" 0.8 "curl -o /dev/null" -- \
  "$jtdd" if="$url" of=/dev/null bs=2M status=none -- \
  curl -sS -o /dev/null "$url"
check_copy "$scp_url"
for bs in 512 4k 64k 2M; do
  bench_pair "scp://, local sshd, bs=$bs" 0.9 "curl -o /dev/null" -- \
    "$jtdd" if="$scp_url" of=/dev/null bs="$bs" status=none -- \
    curl -sS -o /dev/null "$scp_url"
done
# The flaky link: 64 MiB, whatever JT_BENCH_MIB says; the rates are of those.
url="http://127.0.0.1:$flaky/drop/f"
"$jtdd" if="$url" of="$work/check" bs=2M status=none 2>/dev/null &&
  cmp -s "$work/check" "$work/flaky/f" || { echo "jtdd copied $url wrong" >&2; exit 1; }
rm -f "$work/check"
size_mib_all=$size_mib
size_mib=64
for bs in 64k 2M; do
  bench_pair "drops every 10-500 KiB, bs=$bs" 1.0 "wget -O /dev/null, asks again" -- \
    timeout 120 "$jtdd" if="$url" of=/dev/null bs="$bs" status=none -- \
    timeout 120 wget -q --tries=0 --waitretry=0 -O /dev/null "$url"
done
size_mib=$size_mib_all
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
