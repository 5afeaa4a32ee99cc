#!/usr/bin/env bash
# Keep-alive throughput of the embedded HTTP server (http_demo's /page4k, 4 KB
# of HTML, plain and gzip) against lighttpd serving the same bytes on this
# machine, with wrk at 3 connections (the server's keep-alive slots) and 16.
# Prints requests per second and the ratio ours / lighttpd's per row.
# Usage: http_server_wrk.sh BIN_DIR [SECONDS]
set -euo pipefail
bin=${1:?usage: http_server_wrk.sh BIN_DIR [SECONDS]}
seconds=${2:-5}
for tool in wrk lighttpd curl python3; do
  command -v "$tool" >/dev/null || { echo "http_server_wrk: $tool missing" >&2; exit 1; }
done
work=$(mktemp -d)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port)
theirs=$(free_port)
"$bin/http_demo" --port "$ours" 2>"$work/demo.err" &
demo=$!
cleanup() {
  kill "$demo" 2>/dev/null || true
  [ -f "$work/lighttpd.pid" ] && kill "$(cat "$work/lighttpd.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
curl -s --retry 50 --retry-connrefused --retry-delay 0 --retry-max-time 20 -o "$work/page4k.html" "http://127.0.0.1:$ours/page4k"
curl -s -H 'Accept-Encoding: gzip' -o "$work/page4k.gz" "http://127.0.0.1:$ours/page4k"
cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work"
server.port = $theirs
server.bind = "127.0.0.1"
server.pid-file = "$work/lighttpd.pid"
server.errorlog = "$work/lighttpd.log"
server.modules = ("mod_setenv")
mimetype.assign = (".html" => "text/html", ".gz" => "text/html")
\$HTTP["url"] =~ "\.gz$" { setenv.add-response-header = ("Content-Encoding" => "gzip") }
CONF
lighttpd -D -f "$work/lighttpd.conf" &
echo $! > "$work/lighttpd.pid"
curl -s --retry 50 --retry-connrefused --retry-delay 0 --retry-max-time 20 -o /dev/null "http://127.0.0.1:$theirs/page4k.html"
cmp -s "$work/page4k.html" <(curl -s "http://127.0.0.1:$theirs/page4k.html") || { echo "pages differ" >&2; exit 1; }
rate() { wrk -t1 -c"$1" -d"${seconds}s" -H 'Connection: keep-alive' ${3:+-H "$3"} "$2" | awk '/Requests\/sec/ {print $2}'; }
printf '%-6s %-5s %12s %12s %7s\n' form conns ours lighttpd ratio
for form in plain gzip; do
  for conns in 3 16; do
    if [ "$form" = plain ]; then
      a=$(rate "$conns" "http://127.0.0.1:$ours/page4k")
      b=$(rate "$conns" "http://127.0.0.1:$theirs/page4k.html")
    else
      a=$(rate "$conns" "http://127.0.0.1:$ours/page4k" 'Accept-Encoding: gzip')
      b=$(rate "$conns" "http://127.0.0.1:$theirs/page4k.gz" 'Accept-Encoding: gzip')
    fi
    printf '%-6s %-5s %12s %12s %7.2f\n' "$form" "$conns" "$a" "$b" "$(python3 -c "print($a/$b)")"
  done
done
