#!/usr/bin/env bash
# Window server load check with wrk on loopback, beside nginx in the same
# run and on the same CPU budget: both servers pinned to the same cores,
# nginx with one worker per core, wrk on the other cores.
#   goals: a 200 KB UI file at >= 0.8x nginx's requests per second;
#          GET /api/product (reads the schema version on every request;
#          measured with an empty log and with a writer's commits in the
#          log) p99 <= 2x
#          nginx's tiny-file p99 at 64 connections, and <= 1.5x nginx
#          serving a file of the same size as its answer (its own bytes);
#          GET /api/day and GET /api/threads at 8 and 64 connections
#          answered 200 every time, with the reads they made counted (the
#          day's heavy reads, the thread index's page builds);
#          one fresh connection answered within 50 ms while 2,000 slow
#          connections (each stuck in its request head) are held.
# Usage: run-wrk.sh <build dir> [seconds]
# KAVIO_BENCH_SERVER_CORES sets how many of the run's cores the servers get
# (default: 2 of 4 or more, 1 of 2 or 3); 1 on nine cores is one server core
# beside wrk on eight.
# KAVIO_BENCH_CACHE_WINDOW_MS sets the window server's heavy-read cache
# window (0: none kept), for a comparison run.
# A missed goal is printed as "goal missed"; with KAVIO_BENCH_STRICT=1 it
# also fails the run.
set -euo pipefail
build=${1:?build dir}
secs=${2:-5}
host_bin="$build/core/webserver/webserver_bench_host"
for tool in wrk nginx curl taskset; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "webserver_bench: skip: $tool is not installed"
    exit 0
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$host_bin" ] || { echo "webserver_bench: skip: $host_bin not built"; exit 0; }

# The CPU budget: the servers get the first cores, wrk the rest.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
ncpu=${#cpus[@]}
if [ "$ncpu" -ge 4 ]; then nsrv=2; elif [ "$ncpu" -ge 2 ]; then nsrv=1; else nsrv=0; fi
want=${KAVIO_BENCH_SERVER_CORES:-}
if [ -n "$want" ]; then
  [[ "$want" =~ ^[1-9][0-9]*$ ]] && [ "$want" -lt "$ncpu" ] ||
    { echo "webserver_bench: KAVIO_BENCH_SERVER_CORES must be a whole number below the $ncpu cores of the run"; exit 2; }
  nsrv=$want
fi
if [ "$nsrv" -gt 0 ]; then
  srv_cpus=$(IFS=,; echo "${cpus[*]:0:$nsrv}")
  wrk_cpus=$(IFS=,; echo "${cpus[*]:$nsrv}")
  wrk_threads=$((ncpu - nsrv))
  workers=$nsrv
  # wrk wants no more threads than connections; the smallest load here has 8.
  [ "$wrk_threads" -le 8 ] || wrk_threads=8
else
  srv_cpus=${cpus[0]}
  wrk_cpus=${cpus[0]}
  wrk_threads=1
  workers=1
fi
# Servers start as `taskset ... <server> &` directly, never through a shell
# function: $! must be the server itself, or cleanup would kill a subshell
# and leave the server running.
on_wrk() { taskset -c "$wrk_cpus" "$@"; }

# 2,000 held connections need as many descriptors on this side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
trap '' PIPE

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/webui/surfaces" "$tmp/nginx/logs"
head -c 204800 /dev/zero | tr '\0' 'a' > "$tmp/webui/surfaces/settings.js"
echo '<html></html>' > "$tmp/webui/living-canvas.html"
printf '{"product": "kavio-core"}' > "$tmp/webui/tiny.json"
# nginx's workers drop to an unprivileged user: mktemp's 0700 folder would
# make it answer 403, and a tiny refusal is no comparison with 200 KB.
chmod 755 "$tmp" "$tmp/webui"
chmod 644 "$tmp/webui/surfaces/settings.js" "$tmp/webui/living-canvas.html" "$tmp/webui/tiny.json"

# start_host <name> <extra args...>: sets host_port to the bound port.
start_host() {
  local name=$1
  shift
  taskset -c "$srv_cpus" "$host_bin" --port 0 --webui "$tmp/webui" --db "$tmp/$name.db" "$@" > "$tmp/$name.out" 2>"$tmp/$name.err" &
  pids+=($!)
  for _ in $(seq 1 200); do
    grep -q '^port ' "$tmp/$name.out" 2>/dev/null && break
    sleep 0.05
  done
  host_port=$(awk '/^port /{print $2}' "$tmp/$name.out")
  [ -n "$host_port" ] || { echo "webserver_bench: host $name did not start"; exit 1; }
}
start_host plain ${KAVIO_BENCH_CACHE_WINDOW_MS:+--cache-window-ms "$KAVIO_BENCH_CACHE_WINDOW_MS"}
port=$host_port
plain_pid=${pids[-1]}
start_host wal --wal-writer yes
wport=$host_port
[ -s "$tmp/wal.db-wal" ] || { echo "webserver_bench: the writer left no log"; exit 1; }

# nginx on a free port of its own, in the foreground of its own process.
nport=""
for p in $(seq 20000 20999 | shuf); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then nport=$p; break; fi
done
[ -n "$nport" ] || { echo "webserver_bench: no free port for nginx"; exit 1; }
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/webui;
    add_header Cache-Control no-store;
  }
}
CONF
taskset -c "$srv_cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/start.err" &
pids+=($!)
for _ in $(seq 1 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$nport/surfaces/settings.js" && break
  sleep 0.05
done
# nginx's copy of /api/product's answer: the same bytes, so the same size.
curl -fs -o "$tmp/webui/product.json" "http://127.0.0.1:$port/api/product" ||
  { echo "webserver_bench: /api/product did not answer"; exit 1; }
chmod 644 "$tmp/webui/product.json"
product_bytes=$(stat -c %s "$tmp/webui/product.json")
# Both servers must answer the same 200 KB before their numbers mean anything.
for url in "http://127.0.0.1:$port/surfaces/settings.js" "http://127.0.0.1:$nport/surfaces/settings.js"; do
  got=$(curl -fs -o /dev/null -w '%{http_code} %{size_download}' "$url" || echo "failed")
  [ "$got" = "200 204800" ] || { echo "webserver_bench: $url answered '$got', not 200 with 204800 bytes"; exit 1; }
done

# Requests per second, or 0 when any answer was not 2xx/3xx (a refusal is
# cheap and would flatter the server).
rps() { awk '/Non-2xx or 3xx responses/{bad=1} /Socket errors/{bad=1} /^Requests\/sec:/{r=$2} END{print (bad ? 0 : r)}'; }
p99_ms() {
  awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000}}'
}
load() { on_wrk wrk -t"$wrk_threads" "$@"; }

ours=$(load -c16 -d"${secs}s" "http://127.0.0.1:$port/surfaces/settings.js" | rps)
theirs=$(load -c16 -d"${secs}s" "http://127.0.0.1:$nport/surfaces/settings.js" | rps)

# Latency rounds, each measuring nginx's tiny file (the tail that wrk and
# this machine add to any server) right beside both handshakes; the ratio
# of a round is taken within it, and the median round is reported, so a
# neighbour's burst on the shared cores spoils one round, not the result.
rounds=${KAVIO_BENCH_ROUNDS:-3}
plain_ratios=()
wal_ratios=()
same_ratios=()
round_lines=()
for round in $(seq 1 "$rounds"); do
  floor=$(load -c64 -d"${secs}s" --latency "http://127.0.0.1:$nport/tiny.json")
  floor_p99=$(echo "$floor" | p99_ms)
  floor_ok=$(echo "$floor" | rps)
  plain=$(load -c64 -d"${secs}s" --latency "http://127.0.0.1:$port/api/product")
  plain_p99=$(echo "$plain" | p99_ms)
  plain_rps=$(echo "$plain" | rps)
  same=$(load -c64 -d"${secs}s" --latency "http://127.0.0.1:$nport/product.json")
  same_p99=$(echo "$same" | p99_ms)
  same_ok=$(echo "$same" | rps)
  wal=$(load -c64 -d"${secs}s" --latency "http://127.0.0.1:$wport/api/product")
  wal_p99=$(echo "$wal" | p99_ms)
  wal_rps=$(echo "$wal" | rps)
  ratio() { awk -v a="$1" -v b="$floor_p99" -v ok="$floor_ok" -v r="$2" 'BEGIN{ if (b > 0 && ok > 0 && r > 0 && a != "") printf "%.2f", a / b; else print "none" }'; }
  plain_ratios+=("$(ratio "$plain_p99" "$plain_rps")")
  wal_ratios+=("$(ratio "$wal_p99" "$wal_rps")")
  same_ratios+=("$(awk -v a="$plain_p99" -v b="$same_p99" -v ok="$same_ok" -v r="$plain_rps" 'BEGIN{ if (b > 0 && ok > 0 && r > 0 && a != "") printf "%.2f", a / b; else print "none" }')")
  round_lines+=("round $round: nginx tiny file p99 ${floor_p99} ms, its ${product_bytes}-byte copy of /api/product p99 ${same_p99} ms; /api/product p99 ${plain_p99} ms (${plain_rps} req/s), with a writer's log ${wal_p99} ms (${wal_rps} req/s)")
done
[ -s "$tmp/wal.db-wal" ] || { echo "webserver_bench: the log was emptied during the run"; exit 1; }
median() { printf '%s\n' "$@" | sort -g | awk '$1 == "none" {bad=1} {v[NR]=$1} END{ if (bad) print "none"; else print v[int((NR + 1) / 2)] }'; }
plain_ratio=$(median "${plain_ratios[@]}")
wal_ratio=$(median "${wal_ratios[@]}")
same_ratio=$(median "${same_ratios[@]}")

# The day and the thread index at 8 and 64 connections: every answer 200,
# and the reads made (the host prints its counts on SIGUSR1) against the
# answers given: the day's heavy reads, the index's page builds.
host_counts() {
  local before
  before=$(grep -c '^thread index builds ' "$tmp/plain.out" || true)
  kill -USR1 "$plain_pid"
  for _ in $(seq 1 200); do
    [ "$(grep -c '^thread index builds ' "$tmp/plain.out" || true)" -gt "$before" ] && break
    sleep 0.05
  done
}
host_count() { awk -v k="$1" 'index($0, k " ") == 1 {n=$NF} END{print n + 0}' "$tmp/plain.out"; }
day_lines=()
day_status=0
for route in day threads; do
  if [ "$route" = day ]; then counted="heavy reads" label="reads made"; else counted="thread index builds" label="index builds"; fi
  for c in 8 64; do
    host_counts
    reads_before=$(host_count "$counted")
    day=$(load -c"$c" -d"${secs}s" "http://127.0.0.1:$port/api/$route")
    host_counts
    reads_after=$(host_count "$counted")
    answers=$(echo "$day" | awk '/requests in/{print $1}')
    not_ok=$(echo "$day" | awk '/Non-2xx or 3xx responses/{n=$NF} /Socket errors/{e=1} END{print (e ? -1 : n + 0)}')
    share=$(awk -v a="${answers:-0}" -v b="$not_ok" 'BEGIN{ if (a > 0 && b >= 0) printf "%.2f", 100 * (a - b) / a; else print "none" }')
    day_lines+=("/api/$route at $c connections: ${answers:-0} answers, ${share} % 200, $((reads_after - reads_before)) ${label}")
    [ "$share" = "100.00" ] || day_status=1
  done
done

# 2,000 connections that each sent the start of a head and then nothing;
# then a fresh connection must be answered at once.
slow_fds=()
for _ in $(seq 1 2000); do
  if exec {fd}<>"/dev/tcp/127.0.0.1/$port"; then
    printf 'GET /api/product HTTP/1.1\r\nHost: 127.0.0.1\r\n' >&"$fd" 2>/dev/null || true
    slow_fds+=("$fd")
  fi
done 2>/dev/null
# Held, not arriving: let the server take them off its accept queue first.
if command -v ss >/dev/null 2>&1; then
  for _ in $(seq 1 200); do
    queued=$(ss -Hltn "sport = :$port" 2>/dev/null | awk '{print $2; exit}')
    [ "${queued:-0}" = 0 ] && break
    sleep 0.05
  done
fi
fresh=$(curl -fs -m 10 -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/api/product" || echo "")
for fd in "${slow_fds[@]}"; do exec {fd}>&-; done
fresh_ms=$(awk -v t="$fresh" 'BEGIN{ if (t == "") print "none"; else printf "%.1f", t * 1000 }')

static_ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print 0 }')
echo "webserver_bench: servers on cpus $srv_cpus (nginx workers $workers), wrk on cpus $wrk_cpus ($wrk_threads threads)"
echo "webserver_bench: static 200KB: ${ours} req/s vs nginx ${theirs} req/s: ratio ${static_ratio} (goal >= 0.8)"
for line in "${round_lines[@]}"; do echo "webserver_bench: 64 connections, $line"; done
echo "webserver_bench: /api/product p99 vs nginx tiny file p99: ratio ${plain_ratio} (median of ${rounds} rounds: ${plain_ratios[*]}) (goal <= 2)"
echo "webserver_bench: /api/product p99 vs nginx serving its ${product_bytes}-byte answer as a file: ratio ${same_ratio} (median of ${rounds} rounds: ${same_ratios[*]}) (goal <= 1.5)"
echo "webserver_bench: /api/product p99 with a writer's log vs nginx tiny file p99: ratio ${wal_ratio} (median of ${rounds} rounds: ${wal_ratios[*]}) (goal <= 2)"
for line in "${day_lines[@]}"; do echo "webserver_bench: $line (goal 100 % 200)"; done
echo "webserver_bench: fresh connection beside ${#slow_fds[@]} slow ones: answered in ${fresh_ms} ms (goal <= 50 ms)"
status=0
awk -v r="$static_ratio" 'BEGIN{exit !(r >= 0.8)}' || { echo "webserver_bench: goal missed: static ratio"; status=1; }
for r in "$plain_ratio" "$wal_ratio"; do
  awk -v r="$r" 'BEGIN{exit !(r != "none" && r <= 2.0)}' || { echo "webserver_bench: goal missed: product p99 ratio"; status=1; }
done
awk -v r="$same_ratio" 'BEGIN{exit !(r != "none" && r <= 1.5)}' || { echo "webserver_bench: goal missed: product p99 against the same-size file"; status=1; }
[ "$day_status" -eq 0 ] || { echo "webserver_bench: goal missed: /api/day or /api/threads answers not all 200"; status=1; }
[ "${#slow_fds[@]}" -eq 2000 ] || { echo "webserver_bench: goal missed: only ${#slow_fds[@]} slow connections held"; status=1; }
awk -v t="$fresh_ms" 'BEGIN{exit !(t != "none" && t <= 50)}' || { echo "webserver_bench: goal missed: fresh connection"; status=1; }
if [ "${KAVIO_BENCH_STRICT:-0}" = 1 ]; then exit $status; fi
exit 0
