#!/usr/bin/env bash
# Copies a random file in the page cache from and to the test file server (the stand-in
# program jtsd_stub) with jtdd, and the same file from and to a local nginx with curl, all on
# 127.0.0.1 in the same run; prints the rates and the ratios (jtdd / curl) with their targets:
#   jtdd if=jtp://.../f?pack=none of=/dev/null bs=2M   vs curl -o /dev/null http://     >= 1.0
#   the same with lz4 (random data)                     vs curl -o /dev/null http://     >= 0.9
#   jtps through stunnel                                vs curl https:// through stunnel >= 0.5
#   jtdd if=F of=jtp://.../g bs=2M                      vs curl -T F (nginx dav PUT)     >= 1.0
#   jtp 8 MiB, bs=64K, through tinyproxy or microsocks  vs the same read direct         >= 0.8
# The jtps row has one TLS terminator, stunnel, in front of each server: jtdd's TLS ends at
# stunnel in front of the file server, curl's at stunnel in front of nginx's plain HTTP, so
# both rows include that terminator's hop. The proxy rows of the whole file print curl
# through the same proxy beside them: the relay's own pace bounds both. Then, for a compressible file read with lz4,
# the ratio and the bytes that crossed loopback (the receive counter of "lo": other traffic on
# the machine's loopback is counted too). The TLS suites stunnel negotiated are printed from
# its log. The tools take turns in every round and each keeps its best time; the load before
# and after is printed.
# Usage: bench/jtsd_vs_curl.sh [rounds, default 3]; JT_BENCH_MIB sets the file size (1024),
# JT_BENCH_BUILD another build directory.
set -euo pipefail
rounds="${1:-3}"
. "$(dirname "$0")/bench_lib.sh"
bench_build jtdd jtsd_stub
jtdd="$build/src/jtdd"
stub="$build/jtsd_srv/jtsd_stub"
need_peers nginx curl openssl stunnel4 python3 tinyproxy microsocks

work=$(mktemp -d "${TMPDIR:-/tmp}/jt_jtsd_vs_curl.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
size_mib=${JT_BENCH_MIB:-1024}
bytes=$((size_mib << 20))
mkdir -p "$work/www/dav" "$work/root" "$work/conf"
head -c "$bytes" /dev/urandom >"$work/www/f"
ln "$work/www/f" "$work/root/f"
# Text that packs well: numbered lines.
seq 1 $((bytes / 6)) >"$work/root/text"
truncate -s "$bytes" "$work/root/text"
cat "$work/www/f" "$work/root/text" >/dev/null

self_signed_cert "$work"
printf '[conf]\nca_file = %s\n' "$work/cert.pem" >"$work/conf/jt_client.ini"
export JT_ENV_CONF_DIR="$work/conf"
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY

read -r http https tls tls_http tiny socks < <(free_ports 6)
nginx_conf "$work" "$http" "$https" "location /dav/ { dav_methods PUT; create_full_put_path on; }"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
pids+=($!)
"$stub" --root "$work/root" --no-request-log --ignore-stdin >"$work/stub.port" 2>"$work/stub.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/stub.port" ] && break; sleep 0.1; done
jtsd=$(head -1 "$work/stub.port")
cat >"$work/stunnel.conf" <<EOF
foreground = yes
pid =
debug = 6
output = $work/stunnel.log
cert = $work/cert.pem
key = $work/key.pem
[jtsd]
accept = 127.0.0.1:$tls
connect = 127.0.0.1:$jtsd
[nginx]
accept = 127.0.0.1:$tls_http
connect = 127.0.0.1:$http
EOF
stunnel4 "$work/stunnel.conf" >"$work/stunnel.out" 2>&1 &
pids+=($!)
cat >"$work/tinyproxy.conf" <<EOF
Port $tiny
Listen 127.0.0.1
Timeout 600
MaxClients 16
Allow 127.0.0.1
LogLevel Error
ConnectPort $jtsd
EOF
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 &
pids+=($!)
microsocks -i 127.0.0.1 -p "$socks" >"$work/microsocks.log" 2>&1 &
pids+=($!)
wait_ports "$http" "$https" "$jtsd" "$tls" "$tls_http" "$tiny" "$socks"

jtp="jtp://127.0.0.1:$jtsd"
jtps="jtps://127.0.0.1:$tls"
check() { # a copy that must succeed before it is timed
  "$@" >/dev/null 2>"$work/check.err" || { echo "failed: $*" >&2; cat "$work/check.err" >&2; exit 1; }
}
check "$jtdd" "if=$jtp/f?pack=none" of=/dev/null bs=2M
check "$jtdd" "if=$jtps/f" of=/dev/null bs=2M
check "$jtdd" "if=$jtp/f?pack=none&proxy_url=http://127.0.0.1:$tiny" of=/dev/null bs=64K
check "$jtdd" "if=$jtp/f?pack=none&proxy_url=socks5://127.0.0.1:$socks" of=/dev/null bs=64K
check "$jtdd" "if=$work/www/f" "of=$jtp/g" bs=2M
cmp "$work/www/f" "$work/root/g"
check curl -sS -T "$work/www/f" "http://127.0.0.1:$http/dav/g"
cmp "$work/www/f" "$work/www/dav/g"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
ratio_head 34 "${size_mib} MiB, best of $rounds"
bench_pair "jtp read, pack=none" 1.0 "curl -o /dev/null http" -- \
  "$jtdd" "if=$jtp/f?pack=none" of=/dev/null bs=2M -- \
  curl -sS -o /dev/null "http://127.0.0.1:$http/f"
# Every jtdd run opens a connection whose round-trip probes take a fixed time (the transfer
# block size is chosen from them); the same read without that time shows the transfer alone.
fixed=$(best_ns "$jtdd" "if=$jtp/f?pack=none" of=/dev/null bs=2M count=1)
ratio_line 34 "  the same without the connect" "$(mib_s $((bench_best_ours - fixed)))" \
  "$(mib_s "$bench_best_peer")" - "connect and first block: $((fixed / 1000000)) ms"
bench_pair "jtp read, lz4, random data" 0.9 "curl -o /dev/null http" -- \
  "$jtdd" "if=$jtp/f" of=/dev/null bs=2M -- \
  curl -sS -o /dev/null "http://127.0.0.1:$http/f"
bench_pair "jtps read (stunnel)" 0.5 "curl https (stunnel, nginx)" -- \
  "$jtdd" "if=$jtps/f?pack=none" of=/dev/null bs=2M -- \
  curl -sS --cacert "$work/cert.pem" -o /dev/null "https://127.0.0.1:$tls_http/f"
bench_pair "jtp write, lz4, random data" 1.0 "curl -T (nginx PUT)" -- \
  "$jtdd" "if=$work/www/f" "of=$jtp/g" bs=2M -- \
  curl -sS -T "$work/www/f" "http://127.0.0.1:$http/dav/g"

# Through a proxy: 8 MiB in 64 KiB blocks, connect included, where every reply used to wait
# for a delayed ACK at the relay; then the whole file, beside curl through the same proxy
# against curl direct, which shows what the relay itself allows on loopback.
for proxy in "tinyproxy|http://127.0.0.1:$tiny" "microsocks|socks5://127.0.0.1:$socks"; do
  name=${proxy%%|*} purl=${proxy#*|}
  size_mib=8 bench_pair "8 MiB bs=64K via $name" 0.8 "the same read direct" -- \
    "$jtdd" "if=$jtp/f?pack=none&proxy_url=$purl" of=/dev/null bs=64K count=128 -- \
    "$jtdd" "if=$jtp/f?pack=none" of=/dev/null bs=64K count=128
  bench_pair "jtp read via $name" - "the same read direct" -- \
    "$jtdd" "if=$jtp/f?pack=none&proxy_url=$purl" of=/dev/null bs=2M -- \
    "$jtdd" "if=$jtp/f?pack=none" of=/dev/null bs=2M
  curl_proxy=(-x "$purl")
  [ "$name" = microsocks ] && curl_proxy=(--socks5 "127.0.0.1:$socks")
  bench_pair "  curl via $name" - "curl direct" -- \
    curl -sS "${curl_proxy[@]}" -o /dev/null "http://127.0.0.1:$http/f" -- \
    curl -sS -o /dev/null "http://127.0.0.1:$http/f"
done

# A compressible file: the time against plain transfer of the same file, and the bytes that
# crossed loopback each way.
lo_rx() { awk '$1 == "lo:" { print $2 }' /proc/net/dev; }
bench_pair "jtp read, lz4, text" - "the same file with pack=none" -- \
  "$jtdd" "if=$jtp/text" of=/dev/null bs=2M -- \
  "$jtdd" "if=$jtp/text?pack=none" of=/dev/null bs=2M
a=$(lo_rx); "$jtdd" "if=$jtp/text" of=/dev/null bs=2M 2>/dev/null; b=$(lo_rx)
c=$(lo_rx); "$jtdd" "if=$jtp/text?pack=none" of=/dev/null bs=2M 2>/dev/null; e=$(lo_rx)
echo "loopback bytes, text file of $bytes bytes: lz4 $((b - a)), none $((e - c))"

suites=$(grep -o 'TLSv[0-9.]* ciphersuite: [A-Z0-9_-]*' "$work/stunnel.log" | sort | uniq -c |
  sort -rn | tr -s ' ' | paste -sd ';' || true)
echo "stunnel negotiated (count, protocol, suite):${suites:- unknown, see the log of stunnel}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
