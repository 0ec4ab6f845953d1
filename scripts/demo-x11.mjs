// The demo story on a real X11 desktop: a host app starts the real
// MirlsHelper (MIRL_DESKTOP=x11) on the private X session that scripts/demo
// started, and lets one bot work in the GTK test app while the owner
// watches, takes over by pressing a key and stops computer use with the
// hot key (both played with xdotool, which the helper counts as the owner's
// input because it did not send it). What the owner saw and what the bot saw
// are written as PNG files into the output folder.
//
// Usage: node demo-x11.mjs <MirlsHelper> <output folder> <client module> <snapshot script>

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import {
  beginSession,
  counts,
  describe,
  nextEvent,
  printTally,
  saveBotShot,
  say,
  sleep,
  step,
} from './demo-story.mjs';

const [helperProgram, outputDir, clientModule, snapshotScript] = process.argv.slice(2);
if (!helperProgram || !outputDir || !clientModule || !snapshotScript) {
  console.error('usage: node demo-x11.mjs <MirlsHelper> <output folder> <client module> <snapshot script>');
  process.exit(2);
}
const { startHelper } = await import(pathToFileURL(clientModule).href);

const APP = 'mirl-x11-test';
const SESSION = 'demo-session';
let files = 0;

function picture(kind, name) {
  files += 1;
  return path.join(outputDir, `${kind}-${String(files).padStart(2, '0')}-${name}.png`);
}
function ownerView(name, what) {
  const file = picture('owner', name);
  execFileSync('/usr/bin/python3', [snapshotScript, file]);
  counts.ownerViews += 1;
  say(`owner's screen → ${path.basename(file)} (${what})`);
}
function botShot(observation, name) {
  saveBotShot(picture('bot', name), observation);
}
function xdotool(...args) {
  execFileSync('/usr/bin/xdotool', args);
}
// The app's log: one line per thing it received.
function appSaid(prefix) {
  const lines = fs.readFileSync(process.env.MIRL_DEMO_APP_LOG, 'utf8').trim().split('\n');
  return lines.filter((line) => line.startsWith(prefix)).pop() ?? '(nothing)';
}
async function appSays(prefix, exactly) {
  const arrived = () => (exactly ? appSaid(prefix) === exactly : appSaid(prefix) !== '(nothing)');
  for (let i = 0; i < 200 && !arrived(); i += 1) {
    await sleep(50);
  }
  return appSaid(prefix);
}

fs.mkdirSync(outputDir, { recursive: true });

step('The host app starts MirlsHelper on the X11 desktop');
const helper = await startHelper({ executable: helperProgram, env: { ...process.env, MIRL_DESKTOP: 'x11' } });
const { client } = helper;
let heartbeat;
try {
  const status = await client.call('status');
  say(
    `status: ${status.state}; accessibility ${status.accessibility}, screen recording ${status.screenRecording}, input monitoring ${status.inputMonitoring}`,
  );
  const refused = await client.request('permissions.request', { kind: 'screenRecording' });
  say(`asking for screen recording: "${refused.error?.code}": ${refused.error?.message}`);

  step('The owner brings the GTK app to the front, then hands it to a bot');
  xdotool('search', '--name', 'Mirl X11 Test', 'windowactivate');
  heartbeat = await beginSession(client, SESSION, APP);
  await sleep(1000);
  ownerView('bot-at-work', 'the screen is framed and the pill names the bot');

  const session = { sessionId: SESSION, bundleId: APP };
  let actions = 0;
  const act = async (method, params, activity) => {
    actions += 1;
    const result = await client.call(method, { ...session, actionId: `action-${actions}`, activity, ...params });
    counts.actions += 1;
    return result;
  };
  const observe = async (method = 'read_ui') => client.call(method, session);
  const find = (observation, role, label = '') =>
    observation.elements.find((element) => element.role === role && (element.label ?? '').startsWith(label));

  step('Observe: a screenshot of the app window alone, the password field blacked out');
  let seen = await observe('screenshot');
  botShot(seen, 'gtk-app');
  for (const element of seen.elements.slice(0, 8)) {
    say(`  ${describe(element)}`);
  }

  step('Click "Press me" by its reference');
  await act('click', { frameId: seen.frameId, ref: find(seen, 'AXButton', 'Press me').ref }, 'Pressing the button');
  say(`the app says: ${await appSays('clicked')}`);

  step('Type into the Name field, ASCII and not');
  seen = await observe();
  await act('type', { frameId: seen.frameId, ref: find(seen, 'AXTextField', 'Name').ref, text: 'Grüße, Ana ✓x' }, 'Typing a name');
  say(`the app says: ${await appSays('entry', 'entry "Gr\\u00fc\\u00dfe, Ana \\u2713x"')}`);

  step('Press a key: Backspace removes the stray "x"');
  seen = await observe();
  await act('key', { frameId: seen.frameId, key: 'backspace' }, 'Fixing a typo');
  say(`the app says: ${await appSays('entry', 'entry "Gr\\u00fc\\u00dfe, Ana \\u2713"')}`);

  step('Scroll the list');
  seen = await observe('screenshot');
  const list = find(seen, 'AXScrollArea');
  const listAt = list ? list.bounds : { x: seen.imageWidth / 2, y: seen.imageHeight * 0.5, width: 0, height: 0 };
  await act(
    'scroll',
    { frameId: seen.frameId, x: listAt.x + listAt.width / 2, y: listAt.y + listAt.height / 2, deltaY: -96 },
    'Scrolling the list',
  );
  say(`the app says: ${await appSays('scroll')}`);

  step('Drag across the blue area');
  seen = await observe('screenshot');
  const w = seen.imageWidth;
  const h = seen.imageHeight;
  await act('drag', { frameId: seen.frameId, fromX: w * 0.2, fromY: h * 0.85, toX: w * 0.8, toY: h * 0.9 }, 'Dragging');
  say(`the app says: ${await appSays('drag')}`);
  seen = await observe('screenshot');
  botShot(seen, 'after-actions');

  step('The owner presses Shift: control goes to the owner at once');
  const human = nextEvent(client, 'human', 20000);
  xdotool('key', 'shift');
  const took = await human;
  say(`event "human", reason "${took.reason}"`);
  const blocked = await client.request('click', { ...session, actionId: 'while-owner', frameId: seen.frameId, x: 10, y: 10 });
  say(`a click now fails "${blocked.error?.code}": ${blocked.error?.message}`);
  await sleep(500);
  ownerView('owner-in-control', 'the pill says the owner is in control');

  step('The owner presses the stop hot key, Control-Alt-Super-Period');
  const stopped = nextEvent(client, 'stopped', 20000);
  xdotool('key', 'ctrl+alt+super+period');
  const stop = await stopped;
  say(`event "stopped", reason "${stop.reason}"; state ${(await client.call('status')).state}`);
  await sleep(500);
  ownerView('stopped', 'the frame and the pill are gone');
} finally {
  clearInterval(heartbeat);
  const ended = await helper.close();
  console.log(`\nThe helper ended with ${ended.signal ? `signal ${ended.signal}` : `status ${ended.code}`}`);
}

printTally(outputDir);
