#!/usr/bin/env bash
# Examples/run-examples.sh <build-dir>
# Installs the library built in <build-dir> into <build-dir>/package, builds the examples against
# that package alone (in <build-dir>/examples, with warnings as errors, every installed header
# compiled too) and runs each once against the local gateway of <build-dir>, which
# Tools/Demo/run-demo.sh starts with a throw-away certificate authority; the Objective-C example
# bundles that authority as its root certificates.
# Exits non-zero when the install, a build or a run fails.
set -euo pipefail

if [ "${1:-}" != "--against-gateway" ]; then
  build=$(cd "${1:?usage: run-examples.sh <build-dir>}" && pwd)
  cd "$(dirname "$0")/.."
  rm -rf "$build/package"
  cmake --install "$build" --prefix "$build/package" >/dev/null
  exec Tools/Demo/run-demo.sh "$build" "$PWD/Examples/run-examples.sh" --against-gateway "$build"
fi

# Called by run-demo.sh: --against-gateway <build-dir> --url URL --ca CA-FILE
build=$2 url=$4 ca=$6
cd "$(dirname "$0")/.."
examples="$build/examples"
rm -rf "$examples"
flags="-Wall -Wextra -Werror"
cmake -S Examples -B "$examples" -G Ninja -DCMAKE_PREFIX_PATH="$build/package" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_OBJCXX_FLAGS="$flags" -DEXAMPLE_ROOT_CERTIFICATES="$ca" -DEXAMPLE_CHECK_HEADERS=ON >/dev/null
cmake --build "$examples"
"$examples/lumo-example" --url "$url" --ca "$ca"
if [ -x "$examples/lumo-objc-example" ]; then
  "$examples/lumo-objc-example" --url "$url"
else
  echo "run-examples.sh: the package has no Objective-C layer" >&2
  exit 1
fi
