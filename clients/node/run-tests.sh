#!/usr/bin/env bash
# Runs the Node client's tests against a helper-shaped C++ server program.
#
# Usage: run-tests.sh <server program> [node program] [test file]...
#
# Test files are paths under clients/node (default: test/*.test.mjs, which
# run against the transport's TestServer). The server refuses to run as root
# and admits only peers of its own user, so as root the module, the tests
# and the server are copied into a fresh directory that "nobody" can read
# (the checkout may sit under one only root can enter) and the tests run as
# "nobody".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=${1:?usage: run-tests.sh <server program> [node program] [test file]...}
node=${2:-$(command -v node)}
shift $(($# < 2 ? $# : 2))
tests=("$@")
if ((${#tests[@]} == 0)); then
  tests=()
  for file in "$here"/test/*.test.mjs; do
    tests+=("test/$(basename "$file")")
  done
fi

if [[ $(id -u) -ne 0 ]]; then
  cd "$here"
  MIRL_TEST_SERVER=$server exec "$node" --test "${tests[@]}"
fi

work=$(mktemp -d /tmp/mirl-node-client-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/test"
install -m 0644 "$here/mirl-helper-client.mjs" "$work/"
install -m 0644 "$here"/test/*.mjs "$work/test/"
install -m 0755 "$server" "$work/TestServer"
chmod 0755 "$work" "$work/test"
cd "$work"
HOME=$work MIRL_TEST_SERVER=$work/TestServer \
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$node" --test "${tests[@]}"
