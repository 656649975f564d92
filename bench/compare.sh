#!/usr/bin/env bash
# The server side by side with nginx serving the same reply bytes as static
# files, both pinned to the same CPUs, measured with wrk from other CPUs.
# Also: memory, time to the first answer, and how the cost of each read
# grows with years of diary and with remembered products.
#
#   bench/compare.sh                  (BUILD=build by default, relative to the repository)
#   BUILD=build-bench DURATION=3 bench/compare.sh
#
# Environment: BUILD (the build folder with tallowen and seed), DURATION
# (seconds per wrk run, default 3), SERVER_CPUS and CLIENT_CPUS (taskset
# lists; default: two disjoint groups of up to 4 CPUs each), OUT (a file that
# also receives the markdown tables). Not run by CI. Installs nginx-light and
# wrk through scripts/install-deps --bench when they are missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
BIN="$BUILD/tallowen"
SEED="$BUILD/seed"
DURATION=${DURATION:-3}
MEM_REQUESTS=100000
STARTS=${STARTS:-7}

die() { echo "compare.sh: $*" >&2; exit 1; }
[[ -x $BIN && -x $SEED ]] || die "build tallowen and seed in $BUILD first"

NGINX=$(command -v nginx || echo /usr/sbin/nginx)
if [[ ! -x $NGINX ]] || ! command -v wrk >/dev/null; then
  "$ROOT/scripts/install-deps" --bench || die "needs nginx-light and wrk (scripts/install-deps --bench)"
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
fi

# --- CPUs: the servers on one group, wrk on another ------------------------
expand_cpus() {  # "0-3,8" -> "0 1 2 3 8"
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part = *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -ra ALLOWED <<<"$(expand_cpus "$(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)")"
if [[ -z ${SERVER_CPUS:-} || -z ${CLIENT_CPUS:-} ]]; then
  n=${#ALLOWED[@]}
  if ((n < 2)); then
    SERVER_CPUS=${ALLOWED[0]}; CLIENT_CPUS=${ALLOWED[0]}
    echo "compare.sh: one CPU only: server and wrk share it" >&2
  else
    k=$((n / 2)); ((k > 4)) && k=4
    SERVER_CPUS=$(IFS=,; echo "${ALLOWED[*]:0:k}")
    CLIENT_CPUS=$(IFS=,; echo "${ALLOWED[*]:k:k}")
  fi
fi
NPROC=$(nproc)
# The script itself (seeding, polling, curl) stays off the servers' CPUs.
taskset -cp "$CLIENT_CPUS" $$ >/dev/null
SERVER_N=$(expand_cpus "$SERVER_CPUS" | wc -w)
CLIENT_N=$(expand_cpus "$CLIENT_CPUS" | wc -w)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tallowen-compare-XXXXXX")
chmod 755 "$WORK"  # nginx's workers may run as another user
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Ports below the ephemeral range: polling a port that nothing listens on
# yet can otherwise connect the socket to itself and take the port.
free_port() {
  local p low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  for p in $(shuf -i 10000-$((low - 1)) -n 100); do
    if ! { exec 3<>"/dev/tcp/127.0.0.1/$p"; } 2>/dev/null; then echo "$p"; return; fi
    exec 3<&-
  done
  die "no free port"
}

# --- the server ------------------------------------------------------------
SERVER_PID=
SERVER_PORT=
FIRST_ANSWER_MS=

# Polls GET /api/today until it answers 200; fails after 10 s.
poll_first_answer() {
  local port=$1 line deadline=$((${EPOCHREALTIME%.*} + 10))
  while ((${EPOCHREALTIME%.*} < deadline)); do
    if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      printf 'GET /api/today HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
      line=
      IFS= read -r line <&3 || true
      exec 3<&-
      [[ $line = "HTTP/1.1 200"* ]] && return 0
    fi
  done
  return 1
}

# Starts the program over a seeded data folder, pinned to the server CPUs,
# and notes the time from the start to its first answer.
start_server() {
  local dir=$1
  SERVER_PORT=$(free_port)
  printf 'listen_addr = "127.0.0.1:%s"\n' "$SERVER_PORT" >"$dir/config.toml"
  local t0=$EPOCHREALTIME
  TALLOWEN_DATA_DIR=$dir taskset -c "$SERVER_CPUS" "$BIN" >"$dir/stdout.log" 2>"$dir/stderr.log" &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  poll_first_answer "$SERVER_PORT" || die "the server did not answer: $(cat "$dir/stderr.log")"
  local t1=$EPOCHREALTIME
  FIRST_ANSWER_MS=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", (b-a)*1000}')
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads/{print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime of the process

# --- wrk -------------------------------------------------------------------
WRK_OUT=
run_wrk() {  # connections threads url [extra wrk arguments]
  local c=$1 t=$2 url=$3
  shift 3
  WRK_OUT=$(taskset -c "$CLIENT_CPUS" wrk -t"$t" -c"$c" -d"${DURATION}s" --latency "$@" "$url")
  if grep -q 'Non-2xx\|Socket errors' <<<"$WRK_OUT"; then
    echo "$WRK_OUT" >&2
    die "errors from $url"
  fi
}
rps() { awk '/^Requests\/sec:/{print $2}' <<<"$WRK_OUT"; }
requests() { awk '/requests in/{print $1}' <<<"$WRK_OUT"; }
latency_us() {  # percentile line of --latency: "50%" or "99%"
  awk -v p="$1" '$1 == p {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 1
      printf "%.1f", v * f }' <<<"$WRK_OUT"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b == 0) print "-"; else printf "%.2f", a / b }'; }

emit() {
  echo "$*"
  if [[ -n ${OUT:-} ]]; then echo "$*" >>"$OUT"; fi
}

# --- diaries ---------------------------------------------------------------
echo "seeding diaries in $WORK ..." >&2
"$SEED" "$WORK/y1" --years 1 --products 5000 >&2
"$SEED" "$WORK/y5" --years 5 --products 5000 >&2
"$SEED" "$WORK/y20" --years 20 --products 5000 >&2
"$SEED" "$WORK/y5p100k" --years 5 --products 100000 >&2
DATE=$(date -d yesterday +%F)

ENDPOINTS=(/api/today "/api/day/$DATE" /api/history "/api/autocomplete?q=ban" /api/weight-history /)
file_of() {
  case $1 in
    /api/today) echo today.json ;;
    /api/day/*) echo day.json ;;
    /api/history) echo history.json ;;
    /api/autocomplete*) echo autocomplete.json ;;
    /api/weight-history) echo weight-history.json ;;
    /) echo index.html ;;
  esac
}

# --- start-up and memory on the 5-year diary -------------------------------
starts=()
for ((i = 0; i < STARTS; i++)); do
  start_server "$WORK/y5"
  starts+=("$FIRST_ANSWER_MS")
  if ((i < STARTS - 1)); then stop_pid "$SERVER_PID"; fi
done
FIRST_MEDIAN=$(printf '%s\n' "${starts[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}')
FIRST_MAX=$(printf '%s\n' "${starts[@]}" | sort -n | tail -1)
RSS_START=$(rss_kb "$SERVER_PID")
THREADS_START=$(threads_of "$SERVER_PID")

# The reply bytes, once, for nginx.
ROOTDIR="$WORK/nginx/root"
mkdir -p "$ROOTDIR" "$WORK/nginx/tmp"
for ep in "${ENDPOINTS[@]}"; do
  curl -sf -o "$ROOTDIR/$(file_of "$ep")" "http://127.0.0.1:$SERVER_PORT$ep" || die "GET $ep failed"
done
chmod -R a+rX "$WORK/nginx"

# 100,000 requests mixing the six reads, 64 connections, then memory again.
cat >"$WORK/mix.lua" <<EOF
local paths = {"/api/today", "/api/day/$DATE", "/api/history", "/api/autocomplete?q=ban",
               "/api/weight-history", "/"}
local limit = tonumber(os.getenv("WRK_LIMIT") or "0")
local i, done = 0, 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
response = function()
  done = done + 1
  if limit > 0 and done >= limit then wrk.thread:stop() end
end
EOF
# wrk runs for its whole -d even when every thread stopped early, so the
# requests go in short rounds until enough were answered.
MIX_DONE=0
for ((round = 0; round < 100 && MIX_DONE < MEM_REQUESTS; round++)); do
  left=$((MEM_REQUESTS - MIX_DONE))
  WRK_OUT=$(WRK_LIMIT=$(((left + CLIENT_N - 1) / CLIENT_N)) taskset -c "$CLIENT_CPUS" \
    wrk -t"$CLIENT_N" -c64 -d2s -s "$WORK/mix.lua" "http://127.0.0.1:$SERVER_PORT/")
  grep -q 'Non-2xx\|Socket errors' <<<"$WRK_OUT" && { echo "$WRK_OUT" >&2; die "errors in the mix"; }
  MIX_DONE=$((MIX_DONE + $(requests)))
done
RSS_MIX=$(rss_kb "$SERVER_PID")
THREADS_MIX=$(threads_of "$SERVER_PID")

# --- side by side ----------------------------------------------------------
NGINX_PORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $SERVER_N;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  types { text/html html; application/json json; }
  sendfile on;
  tcp_nodelay on;
  # One connection per wrk client for the whole run, as the server keeps it.
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $ROOTDIR;
    location = /api/today { try_files /today.json =404; }
    location = /api/day/$DATE { try_files /day.json =404; }
    location = /api/history { try_files /history.json =404; }
    location = /api/autocomplete { try_files /autocomplete.json =404; }
    location = /api/weight-history { try_files /weight-history.json =404; }
    location = / { try_files /index.html =404; }
  }
}
EOF
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" \
  -c "$WORK/nginx/nginx.conf" 2>>"$WORK/nginx/error.log" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
poll_first_answer "$NGINX_PORT" || die "nginx did not answer: $(cat "$WORK/nginx/error.log")"
for ep in "${ENDPOINTS[@]}"; do
  cmp -s <(curl -sf "http://127.0.0.1:$NGINX_PORT$ep") "$ROOTDIR/$(file_of "$ep")" ||
    die "nginx does not give the server's bytes for $ep"
done

emit ""
emit "Measured $(date +%F), nproc $NPROC, servers on CPUs $SERVER_CPUS, wrk on CPUs $CLIENT_CPUS, ${DURATION} s per run; 5-year diary, 5,000 products."
emit ""
emit "| endpoint | bytes | req/s at 64 conns: server / nginx = ratio | p50 at 1 conn, µs: server / nginx = ratio | p99 at 1 conn, µs: server / nginx = ratio |"
emit "|---|---|---|---|---|"
for ep in "${ENDPOINTS[@]}"; do
  url="$ep"
  run_wrk 64 "$CLIENT_N" "http://127.0.0.1:$SERVER_PORT$url"; s_rps=$(rps)
  run_wrk 64 "$CLIENT_N" "http://127.0.0.1:$NGINX_PORT$url"; n_rps=$(rps)
  run_wrk 1 1 "http://127.0.0.1:$SERVER_PORT$url"; s50=$(latency_us 50%); s99=$(latency_us 99%)
  run_wrk 1 1 "http://127.0.0.1:$NGINX_PORT$url"; n50=$(latency_us 50%); n99=$(latency_us 99%)
  bytes=$(stat -c %s "$ROOTDIR/$(file_of "$ep")")
  emit "| \`GET $ep\` | $bytes | $s_rps / $n_rps = **$(ratio "$s_rps" "$n_rps")** | $s50 / $n50 = **$(ratio "$s50" "$n50")** | $s99 / $n99 = **$(ratio "$s99" "$n99")** |"
done
RSS_END=$(rss_kb "$SERVER_PID")
THREADS_END=$(threads_of "$SERVER_PID")
stop_pid "$NGINX_PID"
stop_pid "$SERVER_PID"

emit ""
emit "| server | figure |"
emit "|---|---|"
emit "| first answer after start: median of $STARTS; max (all, ms) | ${FIRST_MEDIAN} ms; ${FIRST_MAX} ms (${starts[*]}) |"
emit "| VmRSS after start | $((RSS_START / 1024)).$(((RSS_START % 1024) * 10 / 1024)) MB ($THREADS_START threads) |"
emit "| VmRSS after $MIX_DONE mixed requests at 64 conns | $((RSS_MIX / 1024)).$(((RSS_MIX % 1024) * 10 / 1024)) MB ($THREADS_MIX threads) |"
emit "| VmRSS after the side-by-side runs too | $((RSS_END / 1024)).$(((RSS_END % 1024) * 10 / 1024)) MB ($THREADS_END threads) |"

# --- growth ----------------------------------------------------------------
# Per read: p50 at one connection, and the server's CPU time per request
# (user + system, from /proc) over the same run.
declare -A P50 CPU
measure_growth() {  # name
  local name=$1 ep t0 t1 n
  start_server "$WORK/$name"
  for ep in /api/today "/api/day/$DATE" /api/history "/api/autocomplete?q=ban" /api/weight-history; do
    t0=$(cpu_ticks "$SERVER_PID")
    run_wrk 1 1 "http://127.0.0.1:$SERVER_PORT$ep"
    t1=$(cpu_ticks "$SERVER_PID")
    n=$(requests)
    P50[$name,$ep]=$(latency_us 50%)
    CPU[$name,$ep]=$(awk -v d=$((t1 - t0)) -v n="$n" -v hz="$(getconf CLK_TCK)" \
      'BEGIN{printf "%.1f", d * 1000000 / hz / n}')
  done
  stop_pid "$SERVER_PID"
}
for name in y1 y5 y20 y5p100k; do measure_growth "$name"; done

emit ""
emit "| read | p50 µs at 1y / 5y / 20y | 20y ÷ 1y | CPU µs per request 1y / 5y / 20y | 20y ÷ 1y |"
emit "|---|---|---|---|---|"
for ep in /api/today "/api/day/$DATE" /api/history /api/weight-history "/api/autocomplete?q=ban"; do
  emit "| \`$ep\` | ${P50[y1,$ep]} / ${P50[y5,$ep]} / ${P50[y20,$ep]} | **$(ratio "${P50[y20,$ep]}" "${P50[y1,$ep]}")** | ${CPU[y1,$ep]} / ${CPU[y5,$ep]} / ${CPU[y20,$ep]} | **$(ratio "${CPU[y20,$ep]}" "${CPU[y1,$ep]}")** |"
done
emit ""
emit "| read (5-year diary) | p50 µs at 5,000 / 100,000 products | ratio | CPU µs per request | ratio |"
emit "|---|---|---|---|---|"
for ep in "/api/autocomplete?q=ban" /api/today; do
  emit "| \`$ep\` | ${P50[y5,$ep]} / ${P50[y5p100k,$ep]} | **$(ratio "${P50[y5p100k,$ep]}" "${P50[y5,$ep]}")** | ${CPU[y5,$ep]} / ${CPU[y5p100k,$ep]} | **$(ratio "${CPU[y5p100k,$ep]}" "${CPU[y5,$ep]}")** |"
done
