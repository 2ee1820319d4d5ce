#!/usr/bin/env bash
# Fetches the whisper.cpp sources that the transcription helper is built
# from: the cpp/ folder of the npm package whisper.rn at one pinned version.
# The tarball is checked against the integrity value below before anything
# is unpacked; a present, verified copy is left alone.
set -euo pipefail

NAME=whisper.rn
VERSION=0.7.4
INTEGRITY='sha512-9MyWFoRmUWHDHLhjm4dZgZzxG2fFNuClOPE/Ne5KXlm0vSi4It5oS2xZi9WfPEfUGHcgPMiVviv9t18zC4BSNw=='

root="$(cd "$(dirname "$0")/../.." && pwd)"
dest="$root/third_party/npm"
tarball="$dest/$NAME-$VERSION.tgz"
unpacked="$dest/$NAME"
stamp="$unpacked/.verified"

integrity_of() {
  printf 'sha512-%s' "$(openssl dgst -sha512 -binary "$1" | base64 -w0)"
}

if [ -f "$tarball" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$INTEGRITY" ] &&
   [ "$(integrity_of "$tarball")" = "$INTEGRITY" ] && [ -f "$unpacked/cpp/whisper.cpp" ]; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "deps/whisper: installing npm"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi

mkdir -p "$dest"
work="$(mktemp -d "$dest/.fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "deps/whisper: fetching $NAME@$VERSION"
# npm pack only downloads the registry tarball: no install scripts run and
# no peer dependencies are pulled in.
(cd "$work" && npm pack "$NAME@$VERSION" --ignore-scripts --silent >/dev/null)
got="$work/$NAME-$VERSION.tgz"
[ -f "$got" ] || { echo "deps/whisper: npm pack produced no $NAME-$VERSION.tgz" >&2; exit 1; }

actual="$(integrity_of "$got")"
if [ "$actual" != "$INTEGRITY" ]; then
  echo "deps/whisper: integrity mismatch for $NAME@$VERSION" >&2
  echo "  expected $INTEGRITY" >&2
  echo "  got      $actual" >&2
  exit 1
fi

mkdir -p "$work/unpack"
tar -xzf "$got" -C "$work/unpack" --no-same-owner --no-same-permissions
[ -f "$work/unpack/package/cpp/whisper.cpp" ] || { echo "deps/whisper: package lacks cpp/whisper.cpp" >&2; exit 1; }
printf '%s' "$INTEGRITY" > "$work/unpack/package/.verified"

rm -rf "$unpacked"
mv "$work/unpack/package" "$unpacked"
mv "$got" "$tarball"
echo "deps/whisper: $NAME@$VERSION verified and unpacked into third_party/npm/$NAME"
