#!/usr/bin/env bash
# Compiles every driver/ translation unit (or the files given after the
# source root) for 64-bit Windows: LLP64, freestanding, no exceptions or RTTI,
# warnings as errors.  Proves the wire layouts' static_asserts on the target,
# and runs clang's thread-safety analysis: every field whose declaration names
# its lock (KQ_GUARDED_BY) is touched only with that lock held.
set -euo pipefail
clangxx=${1:?clang++ path}
root=${2:?source root}
shift 2
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(cd "$root" && find driver -name '*.cpp' | sort)
fi
flags=(--target=x86_64-pc-windows-msvc -std=c++20 -ffreestanding -fsyntax-only
       -fno-exceptions -fno-rtti -nostdinc++ -Wall -Wextra -Werror
       -Wthread-safety -Wthread-safety-beta
       -Wno-unknown-pragmas -I "$root/driver" -I "$root/os/include")
fail=0
for f in "${files[@]}"; do
  case "$f" in /*) path=$f ;; *) path=$root/$f ;; esac
  if ! "$clangxx" "${flags[@]}" "$path"; then
    echo "wincheck: FAILED $f" >&2
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "wincheck: ${#files[@]} translation units OK"
exit $fail
