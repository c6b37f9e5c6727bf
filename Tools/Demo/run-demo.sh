#!/usr/bin/env bash
# Tools/Demo/run-demo.sh <build-dir> [program [arguments...]]
# Makes a throw-away local CA and "localhost" certificate, starts the local gateway with them on
# 127.0.0.1, runs a demo against it (lumo-objc-demo unless another program of Tools/Demo is named,
# such as lumo-demo, or the path of any program) and stops the gateway again. The program gets its
# arguments, then --url and --ca. Exits with the program's status.
set -euo pipefail
build=${1:?usage: run-demo.sh <build-dir> [lumo-objc-demo|lumo-demo|path [arguments...]]}
program=${2:-lumo-objc-demo}
shift $(($# < 2 ? $# : 2))
case "$program" in
  lumo-objc-demo | lumo-demo) demo_bin="$build/Tools/Demo/$program" ;;
  */*) demo_bin=$program ;;
  *) echo "run-demo.sh: unknown demo program $program" >&2; exit 2 ;;
esac
gateway_bin="$build/Tools/Gateway/lumo-gateway"
for bin in "$gateway_bin" "$demo_bin"; do
  [ -x "$bin" ] || { echo "run-demo.sh: $bin is not built" >&2; exit 1; }
done

work=$(mktemp -d)
gateway_pid=""
cleanup() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The Objective-C demo puts the authority's certificate into its bundle, a folder beside the
# program. Each run has a program of its own in its work folder (a hard link where it can, a
# copy elsewhere), so runs at once from one build, each against its own gateway and authority,
# never trust one another's certificate and stop with a failed handshake.
if [ "$program" = lumo-objc-demo ]; then
  mkdir "$work/program"
  ln "$demo_bin" "$work/program/" 2>/dev/null || cp "$demo_bin" "$work/program/"
  demo_bin="$work/program/lumo-objc-demo"
fi

# The gateway makes the CA and the certificate (in $work) before it listens, then writes its port.
# A busy machine may take a while: the wait ends as soon as the port is there or the gateway died.
"$gateway_bin" --address 127.0.0.1 --port 0 --pki "$work" --port-file "$work/port" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
for _ in $(seq 1 1200); do
  [ -s "$work/port" ] && break
  if ! kill -0 "$gateway_pid" 2>/dev/null; then
    cat "$work/gateway.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$work/port" ] || { echo "the gateway did not start" >&2; exit 1; }
port=$(cat "$work/port")

status=0
"$demo_bin" "$@" --url "wss://localhost:$port" --ca "$work/ca.crt.pem" || status=$?
if [ "$status" -ne 0 ]; then
  echo "-- the gateway's output:" >&2
  cat "$work/gateway.log" >&2
fi
exit "$status"
