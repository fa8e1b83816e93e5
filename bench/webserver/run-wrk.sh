#!/usr/bin/env bash
# Window server load check with wrk on loopback, beside nginx serving the
# same static file in the same run.
#   goals: a 200 KB UI file at >= 0.5x nginx's requests per second;
#          GET /api/product (opens the database each time) p99 <= 2 ms at
#          64 connections; 200 idle keep-alive connections do not stop a new
#          one being answered.
# Usage: run-wrk.sh <build dir> [seconds]
# A missed goal is printed as "goal missed"; with KAVIO_BENCH_STRICT=1 it
# also fails the run.
set -euo pipefail
build=${1:?build dir}
secs=${2:-5}
host_bin="$build/core/webserver/webserver_bench_host"
for tool in wrk nginx curl; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "webserver_bench: skip: $tool is not installed"
    exit 0
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$host_bin" ] || { echo "webserver_bench: skip: $host_bin not built"; exit 0; }

tmp=$(mktemp -d)
host_pid=""
nginx_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/webui" "$tmp/nginx/logs"
head -c 204800 /dev/zero | tr '\0' 'a' > "$tmp/webui/settings.js"
echo '<html></html>' > "$tmp/webui/living-canvas.html"
printf '{"product": "kavio-core"}' > "$tmp/webui/tiny.json"
# nginx's workers drop to an unprivileged user: mktemp's 0700 folder would
# make it answer 403, and a tiny refusal is no comparison with 200 KB.
chmod 755 "$tmp" "$tmp/webui"
chmod 644 "$tmp/webui/settings.js" "$tmp/webui/living-canvas.html" "$tmp/webui/tiny.json"

"$host_bin" --port 0 --webui "$tmp/webui" --db "$tmp/quendo.db" > "$tmp/host.out" 2>"$tmp/host.err" &
host_pid=$!
for _ in $(seq 1 100); do
  grep -q '^port ' "$tmp/host.out" 2>/dev/null && break
  sleep 0.05
done
port=$(awk '/^port /{print $2}' "$tmp/host.out")
[ -n "$port" ] || { echo "webserver_bench: host did not start"; exit 1; }

# nginx on a free port of its own, in the foreground of its own process.
nport=""
for p in $(seq 20000 20999 | shuf); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then nport=$p; break; fi
done
[ -n "$nport" ] || { echo "webserver_bench: no free port for nginx"; exit 1; }
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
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
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/start.err" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$nport/settings.js" && break
  sleep 0.05
done
# Both servers must answer the same 200 KB before their numbers mean anything.
for url in "http://127.0.0.1:$port/settings.js" "http://127.0.0.1:$nport/settings.js"; do
  got=$(curl -fs -o /dev/null -w '%{http_code} %{size_download}' "$url" || echo "failed")
  [ "$got" = "200 204800" ] || { echo "webserver_bench: $url answered '$got', not 200 with 204800 bytes"; exit 1; }
done

# Requests per second, or 0 when any answer was not 2xx/3xx (a refusal is
# cheap and would flatter the server).
rps() { awk '/Non-2xx or 3xx responses/{bad=1} /^Requests\/sec:/{r=$2} END{print (bad ? 0 : r)}'; }
p99_ms() {
  awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us$/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000}}'
}

ours=$(wrk -t2 -c16 -d"${secs}s" "http://127.0.0.1:$port/settings.js" | rps)
theirs=$(wrk -t2 -c16 -d"${secs}s" "http://127.0.0.1:$nport/settings.js" | rps)
# The latency run gives wrk one thread per core: with two threads each
# carrying 32 connections, wrk itself saturates and its own queueing, not the
# server, makes the tail.
lat_threads=$(nproc 2>/dev/null || echo 2)
[ "$lat_threads" -ge 2 ] || lat_threads=2
product=$(wrk -t"$lat_threads" -c64 -d"${secs}s" --latency "http://127.0.0.1:$port/api/product")
p99=$(echo "$product" | p99_ms)
product_rps=$(echo "$product" | rps)
# The same load on nginx answering a tiny file: the tail that wrk and this
# machine add to any server, printed beside the goal.
floor_p99=$(wrk -t"$lat_threads" -c64 -d"${secs}s" --latency "http://127.0.0.1:$nport/tiny.json" | p99_ms)

# 200 idle keep-alive connections, then a new request must still be answered.
idle_fds=()
for _ in $(seq 1 200); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  idle_fds+=("$fd")
done
if curl -fs -m 5 -o /dev/null "http://127.0.0.1:$port/api/product"; then idle=ok; else idle=blocked; fi
for fd in "${idle_fds[@]}"; do exec {fd}>&-; done

ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN{ if (b>0) printf "%.2f", a/b; else print 0 }')
echo "webserver_bench: static 200KB: ${ours} req/s (nginx ${theirs} req/s, ratio ${ratio}, goal >= 0.5)"
echo "webserver_bench: /api/product at 64 connections: ${product_rps} req/s, p99 ${p99} ms (goal <= 2 ms; nginx tiny file ${floor_p99} ms)"
echo "webserver_bench: 200 idle keep-alive connections: new request ${idle}"
status=0
awk -v r="$ratio" 'BEGIN{exit !(r >= 0.5)}' || { echo "webserver_bench: goal missed: static ratio"; status=1; }
awk -v p="$p99" 'BEGIN{exit !(p <= 2.0)}' || { echo "webserver_bench: goal missed: product p99"; status=1; }
[ "$idle" = ok ] || { echo "webserver_bench: goal missed: idle connections"; status=1; }
if [ "${KAVIO_BENCH_STRICT:-0}" = 1 ]; then exit $status; fi
exit 0
