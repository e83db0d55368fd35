# A renderer the player reaches on its own loopback, started by the test in its own namespace: gmediarender on
# this namespace's veth, behind a link on 127.0.0.1:49497 that names 127.0.0.1 in everything the renderer
# answers, so its description and control addresses are loopback ones. Prints "ready" once the renderer says it
# is and the link listens.
set -u
here=$(dirname "$0")
self=${KVR_NETNS_SELF:?}
/usr/bin/python3 "$here/delay-proxy.py" 49497 "$self" 49494 --listen 127.0.0.1 --no-delay &
link=$!
# The renderer prints "ready" itself; it must mean the link listens too.
for _ in $(seq 200); do
  (exec 3<>/dev/tcp/127.0.0.1/49497) 2>/dev/null && break
  sleep 0.05
done
bash "$here/renderer-peer.sh" kvr-veth-a &
renderer=$!
# The test ends this script; the renderer and the link go with it.
trap 'kill "$renderer" "$link" 2>/dev/null; wait; exit 0' TERM INT EXIT
wait "$renderer"
