#!/usr/bin/env bash
# Examples/run-examples.sh <build-dir>
# Installs the library built in <build-dir> into <build-dir>/package and uses it as applications do,
# against the local gateway of <build-dir>, which Tools/Demo/run-demo.sh starts with a throw-away
# certificate authority (the Objective-C programs bundle that authority as their root certificates).
# Every build has warnings as errors.
#  - The examples, built against that package alone (in <build-dir>/examples, every installed header
#    compiled too), are run; then installed with `cmake --install` into a prefix of their own and run
#    from there, where the Objective-C one finds its framework.
#  - The C++ example is built and run where GNUstep Base's headers cannot be found, and a program
#    that asks for the Objective-C layer there, or links it without asking, is told why it is missing.
#  - The examples build the library from its sources (add_subdirectory, in <build-dir>/examples-sub);
#    their `cmake --install` installs the two programs and the framework, nothing of the library,
#    and the installed Objective-C program is run.
# Exits non-zero when the install, a build, a run or a check fails.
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
fail() {
  echo "run-examples.sh: $*" >&2
  exit 1
}
quietly() { # quietly <command...>: its output only when it fails
  local out
  out=$("$@" 2>&1) || { echo "$out" >&2; fail "failed: $*"; }
}
flags="-Wall -Wextra -Werror"
common=(-G Ninja -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_OBJCXX_FLAGS="$flags" -DEXAMPLE_ROOT_CERTIFICATES="$ca")
if command -v ccache >/dev/null; then
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_OBJCXX_COMPILER_LAUNCHER=ccache)
fi
package=(-DCMAKE_PREFIX_PATH="$build/package")
gnustep_include=$(sed -n 's/^GNUstepBase_INCLUDE_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -d "$gnustep_include" ] || fail "the build found no GNUstep Base headers"

# The core's headers are in a folder of the library's own, the Objective-C layer's in one of its own.
[ "$(ls "$build/package/include" | tr '\n' ' ')" = "OrvaloSyncClient lumo " ] ||
  fail "the package's include folder holds $(ls "$build/package/include" | tr '\n' ' ')"

examples="$build/examples"
rm -rf "$examples"
cmake -S Examples -B "$examples" "${common[@]}" "${package[@]}" -DEXAMPLE_CHECK_HEADERS=ON >/dev/null
cmake --build "$examples"
"$examples/lumo-example" --url "$url" --ca "$ca"
[ -x "$examples/lumo-objc-example" ] || fail "the package gave no Objective-C layer"
"$examples/lumo-objc-example" --url "$url"
cmake --install "$examples" --prefix "$examples/installed" >/dev/null
"$examples/installed/bin/lumo-objc-example" --url "$url"

# Without GNUstep Base: the C++ program needs none of it; the Objective-C layer is refused clearly.
hidden=(-DCMAKE_IGNORE_PATH="$gnustep_include")
cxx="$build/examples-cxx"
rm -rf "$cxx"
quietly cmake -S Examples -B "$cxx" "${common[@]}" "${package[@]}" "${hidden[@]}"
if grep -q lumo-objc-example "$cxx/build.ninja"; then fail "the Objective-C layer was given without GNUstep Base"; fi
quietly cmake --build "$cxx"
"$cxx/lumo-example" --url "$url" --ca "$ca" >/dev/null
check_refused() { # check_refused <expected message> [cmake args...]: the package-checks project fails so
  local expected=$1 out
  shift
  rm -rf "$build/package-checks"
  if out=$(cmake -S Examples/PackageChecks -B "$build/package-checks" "${package[@]}" "${hidden[@]}" "$@" 2>&1); then
    fail "a program linking lumo::OrvaloSyncClient was configured without GNUstep Base ($*)"
  fi
  grep -qF "$expected" <<<"$(tr -s ' \n' ' ' <<<"$out")" || fail "not told \"$expected\" ($*):"$'\n'"$out"
}
check_refused "component OrvaloSyncClient (the Objective-C layer) is not available: GNUstep Base" \
  -DCHECK_COMPONENTS=OrvaloSyncClient
check_refused "lumo::OrvaloSyncClient, the Objective-C layer of lumo, is linked by objc-app but not available here: GNUstep Base"
rm -rf "$build/package-checks"

# Built from the sources with add_subdirectory: only the libraries are built, nothing of them installed.
# The library is compiled here once more (clang, at -O0: the quickest way through it).
sub="$build/examples-sub"
rm -rf "$sub"
quietly cmake -S Examples -B "$sub" "${common[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DEXAMPLE_LUMO_SOURCE_DIR="$PWD"
if cmake --build "$sub" --target help | grep -qE 'lumo_tests|lumo-gateway|lumo-soak|lumo-demo|bench_'; then
  fail "add_subdirectory builds tests or tools"
fi
quietly cmake --build "$sub"
quietly cmake --install "$sub" --prefix "$sub/installed"
expected="bin/Resources/lumo-objc-example/Frameworks/OrvaloSyncClient.framework/rootcert.pem
bin/lumo-example
bin/lumo-objc-example"
installed=$(sed "s|^$sub/installed/||" "$sub/install_manifest.txt" | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "add_subdirectory's install put in:"$'\n'"$installed"
"$sub/installed/bin/lumo-objc-example" --url "$url" >/dev/null
