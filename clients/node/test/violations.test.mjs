// The client against a misbehaving helper: a small stand-in server in this
// process that answers hello and the first request with scripted bytes.
// Every violation must close the connection and reject what was pending.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  FrameDecoder,
  HEADER_BYTES,
  HelperChannel,
  HelperClient,
  encodeFrame,
  encodeJSON,
  nonce,
  proof,
} from '../mirl-helper-client.mjs';

const TOKEN = 'f'.repeat(64);
const OTHER_TOKEN = 'e'.repeat(64);

// The hello answer a genuine helper gives, before any scripted change.
function genuineHello(request) {
  const serverNonce = nonce();
  const transcript = `${request.params.nonce}:${serverNonce}`;
  return {
    key: proof(TOKEN, `session:${transcript}`),
    response: {
      ok: true,
      requestId: request.requestId,
      result: { nonce: serverNonce, proof: proof(TOKEN, `server:${transcript}`) },
      version: 1,
    },
    transcript,
  };
}

// Accepts one connection at a time. `script.hello(hello, request)` may alter
// the hello answer, or return null to leave hello unanswered; `script.answer(request, channel, key)` returns the frames
// sent in reply to the first sealed request.
class FakeHelper {
  constructor() {
    this.directory = fs.mkdtempSync(path.join(os.tmpdir(), 'mirl-fake-helper-'));
    this.socketPath = path.join(this.directory, 'helper.sock');
    this.script = null;
    this.sockets = new Set();
    this.server = net.createServer((socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
      this.#serve(socket);
    });
  }

  listen() {
    return new Promise((resolve) => this.server.listen(this.socketPath, resolve));
  }

  // Connections a failed test left open are cut, so the process can end.
  close() {
    for (const socket of this.sockets) {
      socket.destroy();
    }
    return new Promise((resolve) => this.server.close(resolve)).then(() =>
      fs.rmSync(this.directory, { recursive: true, force: true }),
    );
  }

  #serve(socket) {
    const script = this.script;
    const decoder = new FrameDecoder();
    let channel = null;
    let key = null;
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      for (const body of decoder.push(chunk)) {
        if (channel === null) {
          const request = JSON.parse(body);
          const hello = genuineHello(request);
          key = hello.key;
          channel = new HelperChannel(key, 'server');
          const response = script.hello ? script.hello(hello, request) : hello.response;
          if (response !== null) {
            socket.write(encodeFrame(encodeJSON(response)));
          }
          continue;
        }
        const request = JSON.parse(channel.open(body));
        for (const frame of script.answer(request, channel, key)) {
          socket.write(frame);
        }
      }
    });
  }
}

// Fails the test instead of hanging when a connection the client should
// have closed stays open.
function within(promise, what, ms = 5000) {
  let timer;
  const expired = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: still waiting after ${ms} ms`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

function sealedResponse(channel, requestId, extra = {}) {
  return channel.seal(encodeJSON({ ok: true, requestId, result: {}, version: 1, ...extra }));
}

// Rewrites the envelope inside one sealed frame.
function altered(frame, change) {
  const envelope = JSON.parse(frame.subarray(HEADER_BYTES));
  return encodeFrame(JSON.stringify(change(envelope)));
}

describe('client against a misbehaving helper', { timeout: 30000 }, () => {
  const fake = new FakeHelper();
  before(() => fake.listen());
  after(() => fake.close());

  test('a well-behaved stand-in is served normally', async () => {
    fake.script = {
      answer: (request, channel) => [
        channel.seal(encodeJSON({ event: 'ping', n: 0, version: 1 })),
        sealedResponse(channel, request.requestId, { result: { echoed: request.params } }),
      ],
    };
    const client = await HelperClient.connect(fake.socketPath);
    await client.hello(TOKEN);
    const events = client.events();
    assert.deepEqual(await client.call('echo', { a: 1 }), { echoed: { a: 1 } });
    assert.deepEqual((await events.next()).value, { event: 'ping', n: 0, version: 1 });
    await client.close();
  });

  test('hello answers that do not prove the capability are refused', async () => {
    const auth = { name: 'HelperFailure', code: 'auth', message: 'Helper authentication failed' };
    const cases = [
      ['proof made with another token', (h) => ({ ...h.response, result: { ...h.response.result, proof: proof(OTHER_TOKEN, `server:${h.transcript}`) } })],
      ['proof in uppercase', (h) => ({ ...h.response, result: { ...h.response.result, proof: h.response.result.proof.toUpperCase() } })],
      ['client proof echoed back', (h, request) => ({ ...h.response, result: { ...h.response.result, proof: request.params.proof } })],
      ['server nonce of 63 digits', (h) => ({ ...h.response, result: { ...h.response.result, nonce: h.response.result.nonce.slice(1) } })],
      ['proof missing', (h) => ({ ...h.response, result: { nonce: h.response.result.nonce } })],
      ['a failure response', (h) => ({ ok: false, requestId: h.response.requestId, error: { code: 'auth', message: 'x' }, version: 1 })],
      ['an answer to another request', (h) => ({ ...h.response, requestId: 'other' })],
      ['not a response', () => ({ event: 'ping', version: 1 })],
    ];
    for (const [name, hello] of cases) {
      fake.script = { hello, answer: () => [] };
      const client = await HelperClient.connect(fake.socketPath);
      await assert.rejects(client.hello(TOKEN), auth, name);
      assert.equal(client.authenticated, false, name);
      assert.equal((await client.closed).message, auth.message, name);
    }
  });

  test('a helper that never answers hello is given up on', async () => {
    fake.script = { hello: () => null, answer: () => [] };
    const client = await HelperClient.connect(fake.socketPath);
    await assert.rejects(client.hello(TOKEN, { timeoutMs: 100 }), { code: 'ETIMEDOUT' });
    assert.equal((await client.closed).code, 'ETIMEDOUT');
  });

  test('violations after hello close the connection with their error', async () => {
    const invalidPacket = { code: 'auth', message: 'Invalid packet' };
    const violation = { code: 'protocol_violation' };
    const cases = [
      ['tampered body', (r, c) => [altered(sealedResponse(c, r.requestId), (e) => ({ ...e, body: e.body.replace('true', 'false') }))], invalidPacket],
      // The genuine frame answers the request; its replay then closes the connection.
      ['replayed frame', (r, c) => { const f = sealedResponse(c, r.requestId); return [f, f]; }, invalidPacket, true],
      ['skipped sequence', (r, c) => { sealedResponse(c, 'x'); return [sealedResponse(c, r.requestId)]; }, invalidPacket],
      ['sealed in the client direction', (r, c, key) => [sealedResponse(new HelperChannel(key, 'client'), r.requestId)], invalidPacket],
      ['sealed with another key', (r) => [sealedResponse(new HelperChannel('0'.repeat(64), 'server'), r.requestId)], invalidPacket],
      ['an unsealed response', (r) => [encodeFrame(encodeJSON({ ok: true, requestId: r.requestId, version: 1 }))], invalidPacket],
      ['a length past 8 MiB', () => [Buffer.from([0, 0x80, 0, 1])], { code: 'frame_size', message: 'Invalid frame length' }],
      ['a zero length', () => [Buffer.from([0, 0, 0, 0])], { code: 'frame_size', message: 'Invalid frame length' }],
      ['an envelope that is not JSON', () => [encodeFrame('{"body"')], { name: 'SyntaxError' }],
      ['a sealed body that is not JSON', (r, c) => [c.seal('ok')], { name: 'SyntaxError' }],
      ['an answer to a request never sent', (r, c) => [sealedResponse(c, 'req-999')], violation],
      ['a message neither response nor event', (r, c) => [c.seal('{"version":1}')], violation],
      ['a message that is an array', (r, c) => [c.seal('[]')], violation],
      ['an event without a name', (r, c) => [c.seal('{"event":7,"version":1}')], violation],
      ['ok that is not a boolean', (r, c) => [sealedResponse(c, r.requestId, { ok: 'yes' })], violation],
      ['a malformed failure', (r, c) => [sealedResponse(c, r.requestId, { ok: false, error: 'no' })], violation],
    ];
    for (const [name, answer, error, answered = false] of cases) {
      fake.script = { answer };
      const client = await HelperClient.connect(fake.socketPath);
      await client.hello(TOKEN);
      const outstanding = client.request('status').catch((failure) => failure);
      const closedWith = await within(client.closed, name);
      assert.ok(closedWith, `${name}: closed without an error`);
      for (const [key, want] of Object.entries(error)) {
        assert.equal(closedWith[key], want, `${name}: ${key}`);
      }
      assert.equal(client.authenticated, false, name);
      if (answered) {
        assert.equal((await outstanding).ok, true, name);
      } else {
        assert.equal(await outstanding, closedWith, name);
      }
    }
  });
});
