// What both demo stories share: the printed steps, the element listing, the
// bot's screenshots and waiting for the helper's events, with one tally.

import fs from 'node:fs';
import path from 'node:path';

export const counts = { actions: 0, events: 0, ownerViews: 0, botShots: 0 };
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function step(title) {
  console.log(`\n▸ ${title}`);
}
export function say(text) {
  console.log(`  ${text}`);
}

export function describe(element) {
  const value = element.value !== undefined && element.value !== '' ? ` = "${element.value}"` : '';
  return `${element.ref.split(':').pop().padStart(3)}  ${element.role.padEnd(18)} "${element.label}"${value}`;
}

// Writes the observation's screenshot to `file` and says so.
export function saveBotShot(file, observation) {
  fs.writeFileSync(file, Buffer.from(observation.imageBase64, 'base64'));
  counts.botShots += 1;
  say(`bot's screenshot → ${path.basename(file)} (${observation.imageWidth}×${observation.imageHeight})`);
}

// The next helper event named `name` (others, heartbeats among them, are skipped).
export function nextEvent(client, name, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      client.off('event', listen);
      reject(new Error(`no "${name}" event within ${timeoutMs} ms`));
    }, timeoutMs);
    function listen(event) {
      if (event.event !== name) {
        return;
      }
      clearTimeout(timer);
      client.off('event', listen);
      counts.events += 1;
      resolve(event);
    }
    client.on('event', listen);
  });
}

// Hands `bundleId` to the bot "Scout" under a 25-second lease that the host
// renews every 5 seconds; returns the renewal timer for the caller to clear.
export async function beginSession(client, sessionId, bundleId) {
  const lease = () => Date.now() + 25000;
  const began = await client.call('session.begin', {
    sessionId,
    bundleId,
    botId: 'bot-scout',
    botName: 'Scout',
    botColor: 'teal',
    runId: 'run-1',
    grantRevision: 'grant-1',
    expiresAt: lease(),
  });
  say(`state: ${began.state}; the lease runs 25 s and the host renews it every 5 s`);
  return setInterval(() => {
    client.call('session.heartbeat', { sessionId, expiresAt: lease() }).catch(() => {});
  }, 5000);
}

export function printTally(outputDir) {
  console.log(
    `\nDemo done: ${counts.actions} actions, ${counts.events} owner events, ${counts.ownerViews} owner views and ${counts.botShots} bot screenshots in ${process.env.MIRL_DEMO_OUTPUT_NAME ?? outputDir}`,
  );
}
