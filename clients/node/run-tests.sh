#!/usr/bin/env bash
# Runs the Node client's tests against the C++ test server.
#
# Usage: run-tests.sh <TestServer program> [node program]
#
# The test server refuses to run as root and admits only peers of its own
# user, so as root the module, the tests and the server are copied into a
# fresh directory that "nobody" can read (the checkout may sit under one only
# root can enter) and the tests run as "nobody".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=${1:?usage: run-tests.sh <TestServer program> [node program]}
node=${2:-$(command -v node)}

if [[ $(id -u) -ne 0 ]]; then
  cd "$here"
  MIRL_TEST_SERVER=$server exec "$node" --test test/*.test.mjs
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
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$node" --test test/*.test.mjs
