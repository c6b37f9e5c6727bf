#!/usr/bin/env bash
# Tools/Demo/run-demo.sh <build-dir>
# Makes a throw-away local CA and "localhost" certificate, starts the local gateway with them on
# 127.0.0.1, runs the demo against it and stops the gateway again.
set -euo pipefail
build=${1:?usage: run-demo.sh <build-dir>}
gateway_bin="$build/Tools/Gateway/lumo-gateway"
demo_bin="$build/Tools/Demo/lumo-demo"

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

# The gateway makes the CA and the certificate (in $work) before it listens, then writes its port.
"$gateway_bin" --address 127.0.0.1 --port 0 --pki "$work" --port-file "$work/port" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  if ! kill -0 "$gateway_pid" 2>/dev/null; then
    cat "$work/gateway.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$work/port" ] || { echo "the gateway did not start" >&2; exit 1; }
port=$(cat "$work/port")

"$demo_bin" --url "wss://localhost:$port" --ca "$work/ca.crt.pem"
