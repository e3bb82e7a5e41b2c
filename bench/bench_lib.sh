# Shared pieces of the benchmark scripts that time jtdd's code next to peer tools; sourced.
#   bench_build TARGET...  configures build-bench (or $JT_BENCH_BUILD) once and builds targets,
#                          leaving the build directory in $build
#   bench_memory_workdir NAME  makes $work in memory (a tmpfs unless JT_BENCH_DIR says otherwise),
#                          removed at exit
#   best_ns CMD...         best wall time in nanoseconds of CMD over $rounds runs
#   best A B               the larger of two numbers
#   ratio_head WIDTH TITLE                             the heading of the rows below
#   ratio_line WIDTH NAME OURS PEER TARGET PEER_TEXT   one row of throughputs and their ratio
#   free_ports N           N free TCP ports on 127.0.0.1, on one line
#   wait_ports PORT...     waits (up to 10 s each) until something listens on the ports
#   self_signed_cert DIR   DIR/key.pem and DIR/cert.pem for 127.0.0.1, its own CA
#   nginx_conf DIR HTTP HTTPS [LINES] [H2]  DIR/nginx.conf: files of DIR/www over HTTP and
#                          HTTPS (DIR/cert.pem), LINES inside the HTTP server, and with H2 over
#                          HTTPS offering HTTP/2 on that port too; temporary files in DIR/tmp
#   sshd_start DIR PORT    sshd on 127.0.0.1:PORT with keys of its own in DIR (SFTP too), and
#                          HOME=DIR/home whose key logs in and whose known_hosts names the
#                          server; its pid in $sshd_pid, its log DIR/sshd.log
#   mib_s NS               MiB/s of $size_mib MiB in NS nanoseconds
#   best_pair_ns A B       the command lines A and B (run by bash) in turn $rounds times, A
#                          first in odd rounds and B first in even ones (bench_reset, when
#                          defined, before each run): "best_A best_B" (ns)
#   bench_pair NAME TARGET PEER_TEXT -- OURS... -- PEER...
#                          both commands in turn $rounds times (bench_reset, when defined,
#                          before each run), the row of the best time of each; the two best
#                          times (ns) stay in bench_best_ours and bench_best_peer
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_build() {
  "$top/scripts/deps" >&2
  build="${JT_BENCH_BUILD:-$top/build-bench}"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJT_BENCH=ON -DJT_TESTS=OFF >&2
  fi
  cmake --build "$build" --target "$@" >&2
}

# Ends the script when a peer tool it times is not installed.
need_peers() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing peer: $tool" >&2; exit 1; }
  done
}

best_ns() {
  local best=0 t0 t1 d
  for _ in $(seq "$rounds"); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    d=$((t1 - t0))
    if [ "$best" -eq 0 ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}

best_pair_ns() {
  local best_a=0 best_b=0 r side t0 d
  for r in $(seq "$rounds"); do
    for side in $([ $((r % 2)) -eq 1 ] && echo "a b" || echo "b a"); do
      if declare -F bench_reset >/dev/null; then bench_reset; fi
      t0=$(date +%s%N)
      if [ "$side" = a ]; then bash -c "$1" >/dev/null 2>&1; else bash -c "$2" >/dev/null 2>&1; fi
      d=$(($(date +%s%N) - t0))
      if [ "$side" = a ]; then
        if [ "$best_a" -eq 0 ] || [ "$d" -lt "$best_a" ]; then best_a=$d; fi
      else
        if [ "$best_b" -eq 0 ] || [ "$d" -lt "$best_b" ]; then best_b=$d; fi
      fi
    done
  done
  echo "$best_a $best_b"
}

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }

ratio_line() {
  local r
  r=$(awk -v o="$3" -v p="$4" 'BEGIN { if (p > 0) printf "%.2f", o / p; else print "n/a" }')
  printf "%-${1}s %10s %10s %7s %7s   %s\n" "$2" "$3" "$4" "$r" "$5" "$6"
}

ratio_head() {
  printf "%-${1}s %10s %10s %7s %7s   %s\n" "$2" "ours MB/s" "peer MB/s" ratio target peer
}

free_ports() {
  python3 -c '
import socket, sys
ss = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])' "$1"
}

wait_ports() {
  local port
  for port in "$@"; do
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      sleep 0.1
    done
  done
}

self_signed_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" \
    -days 2 -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
}

nginx_conf() {
  local dir=$1 http=$2 https=$3 lines=${4:-} h2=${5:-} user="" h2_server=""
  [ "$(id -u)" -eq 0 ] && user="user root root;"
  if [ -n "$h2" ]; then
    h2_server="server { listen 127.0.0.1:$h2 ssl http2; ssl_certificate $dir/cert.pem;
           ssl_certificate_key $dir/key.pem; root $dir/www; }"
  fi
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes 1;
$user
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $dir/tmp/body; proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi; uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server { listen 127.0.0.1:$http; root $dir/www; $lines }
  server { listen 127.0.0.1:$https ssl; ssl_certificate $dir/cert.pem;
           ssl_certificate_key $dir/key.pem; root $dir/www; }
  $h2_server
}
EOF
}

sshd_start() {
  local dir=$1 port=$2
  export HOME="$dir/home"
  mkdir -p "$HOME/.ssh"
  chmod 700 "$HOME" "$HOME/.ssh"
  ssh-keygen -q -t rsa -b 2048 -m PEM -N "" -f "$HOME/.ssh/id_rsa"
  ssh-keygen -q -t ed25519 -N "" -f "$dir/host_key"
  cp "$HOME/.ssh/id_rsa.pub" "$dir/authorized_keys"
  echo "[127.0.0.1]:$port $(cat "$dir/host_key.pub")" >"$HOME/.ssh/known_hosts"
  # libssh2 1.10 (under libcurl, for jtdd and curl alike) signs RSA logins with SHA-1 only.
  cat >"$dir/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
PubkeyAcceptedAlgorithms +ssh-rsa
Subsystem sftp internal-sftp
EOF
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" >"$dir/sshd.log" 2>&1 &
  sshd_pid=$!
}

mib_s() { awk -v m="$size_mib" -v t="$1" 'BEGIN { printf "%.1f", m / (t / 1e9) }'; }

bench_pair() {
  local name=$1 target=$2 peer_text=$3
  shift 4
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  local best_o=0 best_p=0 t0 t1 d
  for _ in $(seq "$rounds"); do
    if declare -F bench_reset >/dev/null; then bench_reset; fi
    t0=$(date +%s%N); "${peer[@]}" >/dev/null 2>&1; t1=$(date +%s%N)
    d=$((t1 - t0)); if [ "$best_p" -eq 0 ] || [ "$d" -lt "$best_p" ]; then best_p=$d; fi
    if declare -F bench_reset >/dev/null; then bench_reset; fi
    t0=$(date +%s%N); "${ours[@]}" >/dev/null 2>&1; t1=$(date +%s%N)
    d=$((t1 - t0)); if [ "$best_o" -eq 0 ] || [ "$d" -lt "$best_o" ]; then best_o=$d; fi
  done
  ratio_line 34 "$name" "$(mib_s "$best_o")" "$(mib_s "$best_p")" "$target" "$peer_text"
  bench_best_ours=$best_o bench_best_peer=$best_p
}

# On a disk the written files' writeback throttles whichever run comes second; in memory the
# page cache is what is compared.
bench_memory_workdir() {
  local dir=${JT_BENCH_DIR:-/dev/shm}
  [ -d "$dir" ] || dir=${TMPDIR:-/tmp}
  work=$(mktemp -d "$dir/jt_$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}
