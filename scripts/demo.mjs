// The demo story: a host app starts the real MirlsHelper on the virtual
// desktop's demo scene and lets one bot work in the Notes window, while the
// owner at the Mac (played through the desktop's control socket) watches,
// takes over, hands back, answers an approval on the pill and finally stops
// computer use with the hot key. Every step is printed; what the owner saw
// and what the bot saw are written as PNG files into the output folder.
//
// Usage: node scripts/demo.mjs <MirlsHelper> <output folder> [client module]

import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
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

const [helperProgram, outputDir, clientModule] = process.argv.slice(2);
if (!helperProgram || !outputDir) {
  console.error('usage: node demo.mjs <MirlsHelper> <output folder> [client module]');
  process.exit(2);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const { startHelper } = await import(
  pathToFileURL(clientModule ?? path.join(here, '../clients/node/mirl-helper-client.mjs')).href
);

const NOTES = 'com.example.notes';
const SESSION = 'demo-session';


// ---------------------------------------------------------------------------
// The owner at the Mac: the virtual desktop's control socket, one JSON
// object per line each way.

class Desk {
  constructor(socket) {
    this.socket = socket;
    this.buffer = '';
    this.waiting = [];
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      this.buffer += chunk;
      let end;
      while ((end = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, end);
        this.buffer = this.buffer.slice(end + 1);
        this.waiting.shift()?.(JSON.parse(line));
      }
    });
  }

  static async open(socketPath) {
    for (let attempt = 0; ; attempt += 1) {
      try {
        const socket = await new Promise((resolve, reject) => {
          const candidate = net.connect(socketPath);
          candidate.once('connect', () => resolve(candidate));
          candidate.once('error', reject);
        });
        return new Desk(socket);
      } catch (error) {
        if (attempt > 400) {
          throw error;
        }
        await sleep(5);
      }
    }
  }

  call(request) {
    return new Promise((resolve, reject) => {
      this.waiting.push((answer) =>
        answer.ok ? resolve(answer) : reject(new Error(`desktop: ${answer.error}`)),
      );
      this.socket.write(`${JSON.stringify(request)}\n`);
    });
  }

  close() {
    this.socket.end();
  }
}

// ---------------------------------------------------------------------------

const ownerFiles = [];
const botFiles = [];

async function ownerView(desk, name, caption) {
  // Give the overlay's entrance and fades time to settle, as a person would.
  await sleep(450);
  const shot = await desk.call({ op: 'snapshot', display: 0, scale: 1 });
  const file = path.join(outputDir, `owner-${String(ownerFiles.length + 1).padStart(2, '0')}-${name}.png`);
  fs.writeFileSync(file, Buffer.from(shot.png, 'base64'));
  ownerFiles.push(file);
  counts.ownerViews += 1;
  say(`owner's view → ${path.basename(file)} (${caption})`);
}

function botShot(observation, name) {
  const file = path.join(outputDir, `bot-${String(botFiles.length + 1).padStart(2, '0')}-${name}.png`);
  saveBotShot(file, observation);
  botFiles.push(file);
}

// Reads an 8-bit RGB or RGBA PNG (what the desktop's snapshots are) into
// {width, height, channels, pixels}.
function readPNG(bytes) {
  const chunks = [];
  let header;
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      header = { width: data.readUInt32BE(0), height: data.readUInt32BE(4), depth: data[8], colour: data[9], interlace: data[12] };
    } else if (type === 'IDAT') {
      chunks.push(data);
    }
    at += 12 + length;
  }
  const channels = { 2: 3, 6: 4 }[header.colour];
  if (header.depth !== 8 || !channels || header.interlace !== 0) {
    throw new Error('unexpected PNG format');
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const stride = header.width * channels;
  const pixels = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x += 1) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + x] = (line[x] + predicted) & 0xff;
    }
  }
  return { width: header.width, height: header.height, channels, pixels };
}

// The buttons on the pill, left to right, as the owner sees them: the pill
// is the visible overlay panel on the highest level, and along its middle
// line each button is one unbroken run of pixels unlike the pill's body
// (its fill, symbol and title), while the text before them breaks up
// between letters. Desktop points, top-left origin.
async function pillButtons(desk) {
  const state = await desk.call({ op: 'state' });
  const pill = state.panels
    .filter((panel) => panel.visible && panel.alpha > 0)
    .reduce((top, panel) => (!top || panel.level > top.level ? panel : top), null);
  if (!pill) {
    throw new Error('the pill is not on screen');
  }
  const mainHeight = state.displays[0].height;
  const top = mainHeight - pill.frame.y - pill.frame.height;
  const shot = readPNG(Buffer.from((await desk.call({ op: 'snapshot', display: 0, scale: 1 })).png, 'base64'));
  const colourAt = (x, y) => {
    const at = (Math.round(y) * shot.width + Math.round(x)) * shot.channels;
    return [shot.pixels[at], shot.pixels[at + 1], shot.pixels[at + 2]];
  };
  const lineY = top + pill.frame.height / 2;
  // The body's colour is the commonest one along the line.
  const tally = new Map();
  for (let x = pill.frame.x + 1; x < pill.frame.x + pill.frame.width - 1; x += 1) {
    const key = colourAt(x, lineY).map((channel) => channel >> 3).join(',');
    tally.set(key, (tally.get(key) ?? 0) + 1);
  }
  const commonest = [...tally.entries()].reduce((best, entry) => (entry[1] > best[1] ? entry : best))[0];
  const body = commonest.split(',').map((channel) => (Number(channel) << 3) + 4);
  const buttons = [];
  let start = null;
  for (let x = pill.frame.x + 40; x <= pill.frame.x + pill.frame.width; x += 1) {
    const [r, g, b] = x < pill.frame.x + pill.frame.width ? colourAt(x, lineY) : body;
    const differs = Math.abs(r - body[0]) + Math.abs(g - body[1]) + Math.abs(b - body[2]) > 24;
    if (differs && start === null) {
      start = x;
    } else if (!differs && start !== null) {
      if (x - start >= 24) {
        buttons.push({ x: (start + x) / 2, y: top + pill.frame.height / 2, width: x - start });
      }
      start = null;
    }
  }
  return buttons;
}

// The pill's rows, by what it shows: the owner's buttons in order.
const pillRows = {
  'Take over': ['Take over', 'Stop'],
  'Hand back': ['Hand back', 'Stop'],
  Allow: ['Deny', 'Allow', 'Stop'],
  Deny: ['Deny', 'Allow', 'Stop'],
};

async function pillButton(desk, title) {
  const row = pillRows[title];
  // The buttons end the row; anything before them is text.
  const buttons = (await pillButtons(desk)).slice(-row.length);
  if (buttons.length !== row.length) {
    throw new Error(`the pill shows ${buttons.length} buttons, not the ${row.length} of "${title}"`);
  }
  return buttons[row.indexOf(title)];
}

async function ownerClicksPill(desk, title) {
  const point = await pillButton(desk, title);
  await desk.call({ op: 'mouse', action: 'click', x: point.x, y: point.y });
  say(`the owner clicks "${title}" on the pill at (${Math.round(point.x)}, ${Math.round(point.y)})`);
}

async function elementText(desk, id) {
  const state = await desk.call({ op: 'state' });
  return state.elements[id];
}

// ---------------------------------------------------------------------------

fs.mkdirSync(outputDir, { recursive: true });
for (const old of fs.readdirSync(outputDir)) {
  if (/^(owner|bot)-\d\d-.*\.png$/.test(old)) {
    fs.rmSync(path.join(outputDir, old));
  }
}
const deskDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirl-demo-desk-'));
fs.chmodSync(deskDir, 0o700);
const deskSocket = path.join(deskDir, 'desktop.sock');

step('The host app starts MirlsHelper on the demo desktop');
const helper = await startHelper({
  executable: helperProgram,
  env: { ...process.env, MIRL_DESKTOP: 'virtual', MIRL_DESKTOP_SCENE: '', MIRL_DESKTOP_CONTROL: deskSocket },
});
const { client } = helper;
const desk = await Desk.open(deskSocket);
let heartbeat;
try {
  say(`helper pid ${helper.process.process.pid}, authenticated with a capability only the two of them know`);
  const status = await client.call('status');
  say(
    `status: ${status.state}; accessibility ${status.accessibility}, screen recording ${status.screenRecording}, input monitoring ${status.inputMonitoring}`,
  );

  step('The owner clicks into the Title field of a note, then hands Notes to a bot');
  // The Title field's middle, in the desktop's points: the window sits at
  // (160, 120) and the field at (24, 86) inside it, 340 by 28.
  await desk.call({ op: 'mouse', action: 'click', x: 160 + 24 + 170, y: 120 + 86 + 14 });
  say(`keyboard focus: "${(await desk.call({ op: 'state' })).focused?.id}" (no session yet, so this is no takeover)`);

  step('Begin a session: the bot "Scout" may use Notes');
  heartbeat = await beginSession(client, SESSION, NOTES);
  await ownerView(desk, 'bot-at-work', 'the frame glows and the pill names the bot');

  const session = { sessionId: SESSION, bundleId: NOTES };
  let actions = 0;
  const act = async (method, params, activity) => {
    actions += 1;
    const result = await client.call(method, {
      ...session,
      actionId: `action-${actions}`,
      activity,
      ...params,
    });
    counts.actions += 1;
    return result;
  };
  const observe = async (method = 'read_ui') => client.call(method, session);
  const find = (observation, role, label) =>
    observation.elements.find((element) => element.role === role && element.label.startsWith(label));

  step('Observe: a screenshot with the password field blacked out, and the element list');
  let seen = await observe('screenshot');
  botShot(seen, 'notes');
  say(`${seen.elements.length} elements, the first ones:`);
  for (const element of seen.elements.slice(0, 9)) {
    say(`  ${describe(element)}`);
  }

  step('Click the "Save" button by its reference');
  const save = find(seen, 'AXButton', 'Save');
  await act('click', { frameId: seen.frameId, ref: save.ref }, 'Saving the note');
  say(`clicked reference …:${save.ref.split(':').pop()}; the button now reads "${await elementText(desk, 'save')}"`);

  step('Type into the Title field');
  seen = await observe();
  const title = find(seen, 'AXTextField', 'Title');
  await act('type', { frameId: seen.frameId, ref: title.ref, text: 'Groceries for Sundayy' }, 'Typing a title');
  say(`the Title field now holds "${await elementText(desk, 'title-field')}"`);

  step('Press a key: Backspace fixes the typo');
  seen = await observe();
  await act('key', { frameId: seen.frameId, key: 'backspace' }, 'Fixing a typo');
  say(`the Title field now holds "${await elementText(desk, 'title-field')}"`);

  step('Scroll the Items list');
  seen = await observe();
  const list = find(seen, 'AXScrollArea', 'Items');
  await act(
    'scroll',
    { frameId: seen.frameId, x: list.bounds.x + list.bounds.width / 2, y: list.bounds.y + list.bounds.height / 2, deltaY: -96 },
    'Scrolling the list',
  );
  seen = await observe();
  const firstShown = seen.elements.find(
    (element) =>
      element.role === 'AXStaticText' &&
      element.bounds &&
      element.bounds.x >= list.bounds.x &&
      element.bounds.y >= list.bounds.y,
  );
  say(`the list now starts at "${firstShown?.value ?? firstShown?.label}"`);

  step('Drag the Volume slider from 40 towards 80');
  const slider = find(seen, 'AXSlider', 'Volume');
  const y = slider.bounds.y + slider.bounds.height / 2;
  await act(
    'drag',
    {
      frameId: seen.frameId,
      fromX: slider.bounds.x + slider.bounds.width * 0.4,
      fromY: y,
      toX: slider.bounds.x + slider.bounds.width * 0.8,
      toY: y,
    },
    'Turning the volume up',
  );
  seen = await observe('screenshot');
  say('the thumb now sits at four fifths of the track');
  botShot(seen, 'after-actions');

  step('The owner moves the mouse: control goes to the owner at once');
  const human = nextEvent(client, 'human');
  await desk.call({ op: 'mouse', action: 'move', x: 1100, y: 700 });
  const took = await human;
  say(`event "human", reason "${took.reason}", owner revision ${took.ownerRevision ?? '—'}`);
  const refused = await client.request('click', { ...session, actionId: 'while-owner', frameId: seen.frameId, x: 10, y: 10 });
  say(`a click now fails "${refused.error.code}": ${refused.error.message}`);
  await ownerView(desk, 'owner-in-control', 'the pill says the owner is in control');

  step('The owner hands control back on the pill');
  const resumed = nextEvent(client, 'resumed');
  await ownerClicksPill(desk, 'Hand back');
  say(`event "resumed"${(await resumed).reason ? `, reason "${(await resumed).reason}"` : ''}`);

  step('A risky step waits for the owner: the owner clicks Allow on the pill');
  const answered = nextEvent(client, 'approval');
  await client.call('indicator.approval', {
    approvalId: 'approval-1',
    sessionId: SESSION,
    bundleId: NOTES,
    botName: 'Scout',
    summary: 'Scout wants to share the note with Ana',
    expiresAt: Date.now() + 60000,
  });
  await ownerView(desk, 'approval', 'the pill asks the owner: Deny or Allow');
  await ownerClicksPill(desk, 'Allow');
  const answer = await answered;
  say(`event "approval" for ${answer.approvalId}: allow ${answer.allow}`);

  step('The owner presses the stop hot key, Control-Option-Command-Period');
  const stopped = nextEvent(client, 'stopped');
  await desk.call({ op: 'key', keyCode: 47, flags: 0x40000 | 0x80000 | 0x100000 });
  const stop = await stopped;
  say(`event "stopped", reason "${stop.reason}"; state ${(await client.call('status')).state}`);
  await ownerView(desk, 'stopped', 'the frame and the pill are gone');
} finally {
  clearInterval(heartbeat);
  desk.close();
  const ended = await helper.close();
  fs.rmSync(deskDir, { recursive: true, force: true });
  console.log(`\nThe helper ended with ${ended.signal ? `signal ${ended.signal}` : `status ${ended.code}`}`);
}

printTally(outputDir);
