// The Node client against the real C++ test server: handshake, sealed
// requests, events, closing, and the server's gate, over real Unix sockets.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { HelperFailure, MAX_FRAME_BYTES } from '../mirl-helper-client.mjs';
import { TOKEN, authenticated, connect, eventually, startServer, stopServer } from './support.mjs';

describe('client against the test server', { timeout: 60000 }, () => {
  let server;
  let clients;
  let probe;

  beforeEach(async () => {
    server = await startServer();
    clients = [];
    probe = null;
  });

  afterEach(async () => {
    await Promise.all([...clients, probe].filter(Boolean).map((client) => client.close()));
    await stopServer(server);
  });

  async function open() {
    const client = await authenticated(server.socketPath);
    clients.push(client);
    return client;
  }

  // Asked over one connection kept open, so asking does not count itself.
  async function disconnects() {
    probe ??= await authenticated(server.socketPath);
    return (await probe.call('disconnects')).count;
  }

  test('launches into a private directory and completes hello and sealed requests', async () => {
    assert.equal(fs.statSync(server.directory).mode & 0o777, 0o700);
    assert.equal(path.dirname(server.socketPath), server.directory);

    const client = await open();
    assert.ok(client.authenticated);
    // Keys out of order, nesting, and text beyond ASCII survive the sealed round trip.
    const params = { zeta: 1.5, alpha: [true, null, 'ü 😀 "quoted"\n'], nested: { b: -2, a: {} } };
    const echo = await client.request('echo', params);
    assert.equal(echo.ok, true);
    assert.equal(echo.version, 1);
    assert.deepEqual(echo.result.params, params);

    // A second hello is an ordinary request and the connection stays open.
    const again = await client.request('hello', {});
    assert.equal(again.ok, false);
    assert.equal(again.error.code, 'already_authenticated');
    assert.deepEqual(await client.call('status'), { state: 'idle' });
    await assert.rejects(client.call('no.such'), { name: 'HelperFailure', code: 'unknown_method' });
  });

  test('pipelined requests on one connection each get their own response, in order', async () => {
    const client = await open();
    const sent = [];
    for (let i = 0; i < 24; i += 1) {
      // Large blobs arrive split over many reads and must be reassembled.
      sent.push(i % 6 === 5 ? client.request('blob', { bytes: 300000 + i }) : client.request('echo', { i }));
    }
    const responses = await Promise.all(sent);
    assert.equal(new Set(responses.map((response) => response.requestId)).size, responses.length);
    let lastOrder = -1;
    responses.forEach((response, i) => {
      assert.equal(response.ok, true);
      if (i % 6 === 5) {
        assert.equal(response.result, 'b'.repeat(300000 + i));
        return;
      }
      assert.equal(response.result.params.i, i);
      assert.ok(response.result.order > lastOrder);
      lastOrder = response.result.order;
    });
  });

  test('a wrong token is refused and never authenticates', async () => {
    const client = await connect(server.socketPath);
    const wrong = TOKEN.replace(/0/g, '1');
    // The server closes without a byte, so the handshake cannot complete.
    await assert.rejects(client.hello(wrong), { code: 'disconnected' });
    assert.equal(client.authenticated, false);
    assert.equal((await client.closed).code, 'disconnected');
    await assert.rejects(client.request('status'), { code: 'disconnected' });
    assert.equal(await disconnects(), 0);
  });

  test('broadcast events reach every authenticated client in order and no other', async () => {
    const first = await open();
    const second = await open();
    const silent = await new Promise((resolve, reject) => {
      const socket = net.createConnection({ path: server.socketPath }, () => resolve(socket));
      socket.once('error', reject);
    });
    let silentBytes = 0;
    silent.on('data', (chunk) => {
      silentBytes += chunk.length;
    });
    const emitted = [];
    second.on('event', (event) => emitted.push(event.n));
    const streams = [first.events(), second.events()];

    assert.deepEqual(await first.call('broadcast', { count: 3 }), {});
    for (const stream of streams) {
      for (let n = 0; n < 3; n += 1) {
        const { value, done } = await stream.next();
        assert.equal(done, false);
        assert.deepEqual(value, { event: 'ping', n, version: 1 });
      }
    }
    assert.deepEqual(emitted, [0, 1, 2]);
    // Responses still match their requests after events were interleaved.
    assert.deepEqual(await second.call('status'), { state: 'idle' });
    assert.equal(silentBytes, 0);
    silent.destroy();
  });

  test('an event listener that throws leaves the connection and waiting requests alone', async () => {
    const client = await open();
    const errors = [];
    client.on('error', (error) => errors.push(error.message));
    client.on('event', () => {
      throw new Error('listener fault');
    });
    const heard = [];
    client.on('event', (event) => heard.push(event.n));
    // The events arrive while both requests wait for their responses.
    const pending = [client.call('broadcast', { count: 2 }), client.call('slow', { ms: 100 })];
    const [broadcast, slow] = await Promise.all(pending);
    assert.deepEqual(broadcast, {});
    assert.equal(typeof slow.order, 'number');
    assert.equal(await eventually(() => heard.length, 2), 2);
    assert.deepEqual(heard, [0, 1]);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(errors, ['listener fault', 'listener fault']);
    assert.ok(client.authenticated);
    assert.deepEqual(await client.call('status'), { state: 'idle' });
  });

  test('a response too large to seal closes only that connection', async () => {
    const victim = await open();
    const bystander = await open();
    await assert.rejects(victim.request('huge'), { name: 'HelperFailure', code: 'disconnected' });
    assert.equal((await victim.closed).code, 'disconnected');
    assert.deepEqual(await bystander.call('status'), { state: 'idle' });
    assert.equal(await eventually(disconnects, 1), 1);
  });

  test('a gate-exempt request is answered while another connection runs a slow one', async () => {
    const slowPeer = await open();
    const other = await open();
    const releaser = await open();
    const finished = [];
    // The slow request holds the gate until a status request releases it.
    const slow = slowPeer.call('slow', { held: true }).then((result) => {
      finished.push('slow');
      return result;
    });
    // Gate-exempt status is answered while the gate is held.
    let status = await other.call('status');
    for (let attempt = 0; attempt < 500 && !status.held; attempt += 1) {
      status = await other.call('status');
    }
    assert.equal(status.held, true);
    // A gated echo waits behind the slow request.
    const echo = other.call('echo').then((result) => {
      finished.push('echo');
      return result;
    });
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(finished, []);
    await releaser.call('status', { release: true });
    const [slowResult, echoResult] = await Promise.all([slow, echo]);
    assert.ok(slowResult.order < echoResult.order);
  });

  test('a request that cannot be sent fails alone and the connection stays usable', async () => {
    const client = await open();
    const cases = [
      { name: 'params larger than a frame', params: { pad: 'x'.repeat(MAX_FRAME_BYTES) }, error: { code: 'frame_size' } },
      { name: 'NaN in params', params: { x: Number.NaN }, error: { name: 'TypeError' } },
      { name: 'lone surrogate in params', params: { x: '\ud800' }, error: { name: 'TypeError' } },
    ];
    for (const c of cases) {
      await assert.rejects(client.request('echo', c.params), c.error, c.name);
      // No sequence number was spent: the next sealed request is accepted.
      assert.deepEqual((await client.call('echo', { after: c.name })).params, { after: c.name });
    }
  });

  test('close rejects outstanding requests, ends event streams and counts one disconnect', async () => {
    const client = await open();
    const stream = client.events();
    const outstanding = client.request('slow', { ms: 300 });
    await client.close();
    await assert.rejects(outstanding, (error) => error instanceof HelperFailure && error.code === 'disconnected');
    assert.deepEqual(await stream.next(), { value: undefined, done: true });
    assert.equal(await client.closed, null);
    assert.equal(await eventually(disconnects, 1), 1);
  });
});
