// The Node client against the helper service behind the real socket server
// (the ServiceTestHelper program over a fake driver and indicator): a whole
// host session, the owner's takeover and hand-back, an approval, and a stop
// that ends a running drag. Run by run-tests.sh with that program as the server.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { authenticated, startServer, stopServer } from './support.mjs';

const SESSION = 's-node';
const BUNDLE = 'com.example.notes';

function session(extra = {}) {
  return { sessionId: SESSION, bundleId: BUNDLE, ...extra };
}

function beginParams() {
  return session({
    botId: 'b1',
    botName: 'Scout',
    botColor: 'sky',
    runId: 'run1',
    grantRevision: 'g1',
    expiresAt: Date.now() + 30000,
  });
}

// The next event that reports a change: heartbeats and the test program's
// own announcements are skipped.
async function nextChange(stream) {
  for (;;) {
    const { value, done } = await stream.next();
    assert.ok(!done, 'the event stream ended');
    if (value.event !== 'heartbeat' && value.event !== 'test.performing') {
      return value;
    }
  }
}

async function nextNamed(stream, name) {
  for (;;) {
    const { value, done } = await stream.next();
    assert.ok(!done, 'the event stream ended');
    if (value.event === name) {
      return value;
    }
  }
}

describe('helper service through the Node client', { timeout: 60000 }, () => {
  let server;
  let clients;

  beforeEach(async () => {
    server = await startServer();
    clients = [];
  });

  afterEach(async () => {
    await Promise.all(clients.map((client) => client.close()));
    await stopServer(server);
  });

  async function open() {
    const client = await authenticated(server.socketPath);
    clients.push(client);
    return client;
  }

  test('begin, observe, act, replay, takeover, resume, approval, stop and rearm', async () => {
    const host = await open();
    const events = host.events();
    assert.deepEqual(await host.call('session.begin', beginParams()), { state: 'controlling' });
    const shot = await host.call('screenshot', session());
    assert.equal(typeof shot.frameId, 'string');

    const click = session({ actionId: 'a1', frameId: shot.frameId, x: 10, y: 10 });
    const clicked = await host.call('click', click);
    assert.equal(clicked.performed, true);
    // The replay answers the recorded result and acts no second time.
    assert.deepEqual(await host.call('click', click), clicked);
    assert.deepEqual(await host.call('test.performed'), { count: 1 });
    await assert.rejects(host.call('click', { ...click, actionId: 'a2' }), {
      name: 'HelperFailure',
      code: 'stale_frame',
    });

    await host.call('test.takeover');
    const human = await nextChange(events);
    assert.deepEqual(human, {
      version: 1,
      event: 'human',
      reason: 'physical_input',
      sessionId: SESSION,
      ownerRevision: 1,
    });
    await assert.rejects(host.call('screenshot', session()), { code: 'human_control' });
    await assert.rejects(
      host.call('session.resume', session({ expectedOwnerRevision: human.ownerRevision + 1 })),
      { code: 'interrupted' },
    );
    assert.deepEqual(
      await host.call(
        'session.resume',
        session({ expectedOwnerRevision: human.ownerRevision, resumeToken: 'node-token' }),
      ),
      { state: 'controlling' },
    );
    assert.deepEqual(await nextChange(events), {
      version: 1,
      event: 'resumed',
      reason: 'owner_hand_back:request:node-token',
      sessionId: SESSION,
      ownerRevision: 1,
    });

    await host.call(
      'indicator.approval',
      session({ approvalId: 'ap1', expiresAt: Date.now() + 60000, summary: 'Send the mail?' }),
    );
    const pendingShot = await host.call('screenshot', session());
    await assert.rejects(
      host.call('click', session({ actionId: 'a3', frameId: pendingShot.frameId, x: 1, y: 1 })),
      { code: 'approval_pending' },
    );
    await host.call('test.approve');
    assert.deepEqual(await nextChange(events), {
      version: 1,
      event: 'approval',
      approvalId: 'ap1',
      allow: true,
      sessionId: SESSION,
    });

    assert.deepEqual(await host.call('stop'), { state: 'stopped' });
    const stopped = await nextChange(events);
    assert.equal(stopped.event, 'stopped');
    assert.equal(stopped.reason, 'owner_stop');
    assert.equal(stopped.sessionId, SESSION);
    await assert.rejects(host.call('session.begin', beginParams()), { code: 'stopped' });
    assert.deepEqual(await host.call('rearm'), { state: 'idle' });
    const status = await host.call('status');
    assert.equal(status.state, 'idle');
    assert.equal('sessionId' in status, false);
  });

  test('a stop on a second connection ends the suspended drag at its next step', async () => {
    const host = await open();
    const owner = await open();
    const ownerEvents = owner.events();
    await host.call('session.begin', beginParams());
    const { frameId } = await host.call('screenshot', session());
    const drag = host.request('drag', session({ actionId: 'd1', frameId, x: 1, y: 1 }));
    assert.equal((await nextNamed(ownerEvents, 'test.performing')).method, 'drag');
    assert.deepEqual(await owner.call('stop'), { state: 'stopped' });
    const response = await drag;
    assert.equal(response.ok, false);
    assert.deepEqual(response.error, {
      code: 'human_control',
      message: 'Computer control ended during drag',
    });
  });

  test('session.end sends no event; closing a connection stops with server_disconnected', async () => {
    const watcher = await open();
    const events = watcher.events();
    await watcher.call('session.begin', beginParams());
    assert.deepEqual(await watcher.call('session.end', session({ reason: 'completed' })), {
      state: 'idle',
    });
    await watcher.call('rearm');
    await watcher.call('session.begin', beginParams());

    const host = await authenticated(server.socketPath);
    await host.close();
    // The first change after the end is the stop caused by the closed connection.
    assert.deepEqual(await nextChange(events), {
      version: 1,
      event: 'stopped',
      reason: 'server_disconnected',
      sessionId: SESSION,
      ownerRevision: 0,
    });
  });
});
