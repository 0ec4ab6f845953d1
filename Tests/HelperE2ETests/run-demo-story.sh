#!/usr/bin/env bash
# Plays the demo story (scripts/demo.mjs) against a built MirlsHelper and
# checks that it ran to its end and wrote every picture.
#
# Usage: run-demo-story.sh <MirlsHelper> <node>
#
# As root the helper, the client, the story and its output folder are copied
# where "nobody" can reach them, and the story runs as "nobody": the helper
# refuses root and admits only peers of its own user.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
helper=${1:?usage: run-demo-story.sh <MirlsHelper> <node>}
node=${2:-$(command -v node)}

work=$(mktemp -d /tmp/mirl-demo-story-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
install -m 0755 "$helper" "$work/MirlsHelper"
install -m 0644 "$root/clients/node/mirl-helper-client.mjs" "$work/"
install -m 0644 "$root/scripts/demo.mjs" "$root/scripts/demo-story.mjs" "$work/"
mkdir "$work/out"
run=("$node" "$work/demo.mjs" "$work/MirlsHelper" "$work/out" "$work/mirl-helper-client.mjs")
if [[ $(id -u) -eq 0 ]]; then
  chown nobody:nogroup "$work/out"
  HOME=$work setpriv --reuid=nobody --regid=nogroup --clear-groups "${run[@]}" | tee "$work/story.txt"
else
  "${run[@]}" | tee "$work/story.txt"
fi

grep -q '^Demo done: 5 actions, 4 owner events, 4 owner views and 2 bot screenshots in ' "$work/story.txt"
for picture in owner-01-bot-at-work owner-02-owner-in-control owner-03-approval owner-04-stopped \
               bot-01-notes bot-02-after-actions; do
  [[ -s $work/out/$picture.png ]] || { echo "missing $picture.png" >&2; exit 1; }
done
