# Starts and stops a private nginx on 127.0.0.1 serving a folder: for the demo, the end-to-end tests
# and the benchmarks. Source this file, then:
#   nginx_start ROOT PORT STATE_DIR [RATE]   starts nginx (foreground process in the background),
#                                            waits for it; RATE (nginx limit_rate, e.g. 20m) caps
#                                            the bytes per second of each response
#   nginx_stop STATE_DIR                     stops that nginx by its own process id
# STATE_DIR/access.log has the combined format with the request's Range header appended in quotes.
nginx_start() {
  local root=$1 port=$2 state=$3 rate=${4:-0}
  mkdir -p "$state/tmp"
  cat >"$state/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $state/error.log warn;
pid $state/nginx.pid;
events { worker_connections 256; }
http {
  log_format with_range '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent '
                        '"\$http_referer" "\$http_user_agent" "\$http_range"';
  access_log $state/access.log with_range;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $root;
    limit_rate $rate;
  }
}
CONF
  nginx -p "$state" -c "$state/nginx.conf" &
  echo $! >"$state/server.pid"
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nginx did not start on 127.0.0.1:$port" >&2
  cat "$state/error.log" >&2 || true
  return 1
}

nginx_stop() {
  local state=$1
  [ -f "$state/server.pid" ] || return 0
  local pid i
  pid=$(cat "$state/server.pid")
  kill "$pid" 2>/dev/null || true
  # Stopped from another shell than the one that started it, nginx is no child to wait for: it is
  # gone, and its port free for the next server, once its process is.
  wait "$pid" 2>/dev/null || true
  for i in $(seq 1 200); do
    nginx_running "$pid" || break
    [ "$i" = 100 ] && kill -9 "$pid" 2>/dev/null
    sleep 0.05
  done
  rm -f "$state/server.pid"
}

# Whether PID is still a running nginx (not one that has ended, nor a later process with its pid).
nginx_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  case ${stat##*) } in Z*) return 1 ;; esac
  tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q '^nginx '
}
