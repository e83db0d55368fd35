# gmediarender as renderer-peer.sh runs it, behind delay-proxy.py on port 49495: a control link that answers
# each request 100-900 ms late. Prints "ready" once the renderer says it is.
set -u
here=$(dirname "$0")
/usr/bin/python3 "$here/delay-proxy.py" 49495 10.201.0.2 49494 &
proxy=$!
# "ready" must mean the proxy listens too.
for _ in $(seq 200); do
  (exec 3<>/dev/tcp/127.0.0.1/49495) 2>/dev/null && break
  sleep 0.05
done
bash "$here/renderer-peer.sh" &
renderer=$!
# The harness ends this script; the renderer and the proxy go with it.
trap 'kill "$renderer" "$proxy" 2>/dev/null; wait; exit 0' TERM INT EXIT
wait "$renderer"
