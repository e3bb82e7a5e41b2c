#!/usr/bin/env bash
# Reads a random file whole from local FTP, FTPS and SFTP servers (vsftpd without TLS, vsftpd
# with implicit TLS, sshd), two ways in the same run: `jtdd if=URL of=/dev/null bs=BS` (the URL
# block driver, which reads on in one transfer across the blocks) and `curl -o /dev/null URL`
# (one transfer). Prints the rates and the ratios (jtdd / curl) with the target:
#   ftp://, ftps://, sftp://, bs=512, 4k, 64k and 2M    target >= 0.9
# The two take turns in every round (the one that starts alternates) and each keeps its best
# time, so that a busy machine disturbs them alike; the load before and after is printed too.
# Usage: bench/ftp_sftp_vs_curl.sh [rounds, default 3]; JT_BENCH_MIB sets the file size (256,
# at least 64), JT_BENCH_BUILD another build directory.
set -euo pipefail
rounds="${1:-3}"
. "$(dirname "$0")/bench_lib.sh"
bench_build jtdd
jtdd="$build/src/jtdd"
need_peers vsftpd curl openssl python3 ssh-keygen /usr/sbin/sshd
size_mib=${JT_BENCH_MIB:-256}
[ "$size_mib" -ge 64 ] || { echo "JT_BENCH_MIB: at least 64" >&2; exit 1; }

bench_memory_workdir ftp_sftp_vs_curl
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/ftp" "$work/empty" "$work/conf"
head -c $((size_mib << 20)) /dev/urandom >"$work/ftp/f"
chmod 755 "$work" "$work/ftp"
chmod 644 "$work/ftp/f"

self_signed_cert "$work"
printf '[conf]\nca_file = %s\n' "$work/cert.pem" >"$work/conf/jt_client.ini"
export JT_ENV_CONF_DIR="$work/conf"
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY

read -r ftp ftps ssh < <(free_ports 3)
# Anonymous vsftpd serving $work/ftp, once in the clear and once with implicit TLS.
vsftpd_conf() {
  local port=$1 tls=$2
  cat <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/ftp
local_enable=NO
write_enable=NO
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
EOF
  [ "$(id -u)" -eq 0 ] || echo "run_as_launching_user=YES"
  if [ "$tls" = 1 ]; then
    cat <<EOF
ssl_enable=YES
implicit_ssl=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
rsa_cert_file=$work/cert.pem
rsa_private_key_file=$work/key.pem
EOF
  fi
}
vsftpd_conf "$ftp" 0 >"$work/vsftpd.conf"
vsftpd_conf "$ftps" 1 >"$work/vsftpds.conf"
vsftpd "$work/vsftpd.conf" >"$work/vsftpd.out" 2>&1 &
pids+=($!)
vsftpd "$work/vsftpds.conf" >"$work/vsftpds.out" 2>&1 &
pids+=($!)

# sshd with keys of its own and a HOME whose known_hosts names it.
sshd_start "$work" "$ssh"
pids+=("$sshd_pid")
wait_ports "$ftp" "$ftps" "$ssh"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
ratio_head 30 "whole file, ${size_mib} MiB, best of $rounds"
for pair in "ftp|ftp://127.0.0.1:$ftp/f" "ftps|ftps://127.0.0.1:$ftps/f" \
  "sftp|sftp://$(id -un)@127.0.0.1:$ssh$work/ftp/f"; do
  name=${pair%%|*} url=${pair#*|}
  "$jtdd" if="$url" of="$work/check" bs=2M status=none 2>/dev/null &&
    cmp -s "$work/check" "$work/ftp/f" || { echo "jtdd copied $url wrong" >&2; exit 1; }
  rm -f "$work/check"
  for bs in 512 4k 64k 2M; do
    read -r ours peer < <(best_pair_ns \
      "'$jtdd' if='$url' of=/dev/null bs=$bs status=none" \
      "curl -sS --cacert '$work/cert.pem' -o /dev/null '$url'")
    ratio_line 30 "$name, jtdd bs=$bs" "$(mib_s "$ours")" "$(mib_s "$peer")" 0.9 \
      "curl -o /dev/null, whole file"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
