// Pure unit tests of the wire pieces: proofs, the sorted-key JSON writer,
// frames and the sealed channel in both directions.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  CONTEXT_LABEL,
  FrameDecoder,
  HEADER_BYTES,
  HelperChannel,
  MAX_FRAME_BYTES,
  constantTimeEqual,
  encodeFrame,
  encodeJSON,
  frameLength,
  launchHelper,
  nonce,
  proof,
} from '../mirl-helper-client.mjs';

const invalidPacket = { name: 'HelperFailure', code: 'auth', message: 'Invalid packet' };
const invalidPayload = { name: 'HelperFailure', code: 'auth', message: 'Invalid payload' };
const KEY = 'a'.repeat(64);

// Decodes the single frame in `frame` back into its envelope object.
function envelopeOf(frame) {
  assert.equal(frame.readUInt32BE(0), frame.length - HEADER_BYTES);
  return JSON.parse(frame.subarray(HEADER_BYTES).toString('utf8'));
}

function payloadOf(envelope) {
  return Buffer.from(JSON.stringify(envelope), 'utf8');
}

describe('proof and nonce', () => {
  test('proof is HMAC-SHA256 keyed with the key text over the label and message', () => {
    assert.equal(CONTEXT_LABEL.length, 16);
    assert.ok(CONTEXT_LABEL.endsWith(':'));
    // printf 'mirls-helper-v1:client:abc' | openssl dgst -sha256 -hmac 'key'
    assert.equal(proof('key', 'client:abc'), 'd9bb1b829ac71b53a93b34fe17b4f945f662623b0232cc68c043be7c5a3b0e5a');
    // A hex key is used as text, not decoded.
    assert.notEqual(proof('6b6579', 'client:abc'), proof('key', 'client:abc'));
  });

  test('nonces are 64 lowercase hex characters and differ', () => {
    const [a, b] = [nonce(), nonce()];
    assert.match(a, /^[0-9a-f]{64}$/);
    assert.notEqual(a, b);
  });

  test('constantTimeEqual compares UTF-8 bytes and refuses other lengths', () => {
    const cases = [
      ['abc', 'abc', true],
      ['abc', 'abd', false],
      ['abc', 'abcd', false],
      ['', '', true],
      ['é', 'e\u0301', false],
    ];
    for (const [a, b, want] of cases) {
      assert.equal(constantTimeEqual(a, b), want, `${a} vs ${b}`);
    }
  });
});

describe('sorted-key JSON', () => {
  test('writes compact JSON with keys sorted by code point at every depth', () => {
    const value = { b: [{ z: 1, y: 2 }], a: { d: null, c: true }, '\u{10000}': 1, '\uffff': 2, skipped: undefined };
    assert.equal(encodeJSON(value), '{"a":{"c":true,"d":null},"b":[{"y":2,"z":1}],"\uffff":2,"\u{10000}":1}');
    assert.equal(encodeJSON(1.0), '1');
    assert.deepEqual(JSON.parse(encodeJSON({ t: 'q"\\\n\u0001' })), { t: 'q"\\\n\u0001' });
  });

  test('refuses values JSON cannot carry', () => {
    const cyclic = {};
    cyclic.self = cyclic;
    const cases = [
      ['NaN', { x: Number.NaN }],
      ['Infinity', [Number.POSITIVE_INFINITY]],
      ['-Infinity', Number.NEGATIVE_INFINITY],
      ['undefined element', [undefined]],
      ['BigInt', { x: 1n }],
      ['function', { x() {} }],
      ['Date', { x: new Date(0) }],
      ['lone surrogate', { x: 'a\udc00' }],
      ['lone surrogate key', { '\ud800': 1 }],
      ['cycle', cyclic],
    ];
    for (const [name, value] of cases) {
      assert.throws(() => encodeJSON(value), TypeError, name);
    }
    // A shared, acyclic child is fine.
    const shared = { v: 1 };
    assert.equal(encodeJSON([shared, shared]), '[{"v":1},{"v":1}]');
  });
});

describe('frames', () => {
  test('headers are validated before any body is awaited', () => {
    const cases = [
      { header: [0, 0, 0, 0], error: 'Invalid frame length' },
      { header: [0, 0x80, 0, 1], error: 'Invalid frame length' },
      { header: [0xff, 0xff, 0xff, 0xff], error: 'Invalid frame length' },
      { header: [0, 0, 1], error: 'Invalid frame header' },
      { header: [0, 0x80, 0, 0], length: MAX_FRAME_BYTES },
      { header: [0, 0, 0, 1], length: 1 },
    ];
    for (const c of cases) {
      const header = Buffer.from(c.header);
      if (c.error) {
        assert.throws(() => frameLength(header), { code: 'frame_size', message: c.error }, c.header.join());
      } else {
        assert.equal(frameLength(header), c.length);
      }
      if (c.header.length === 4 && c.error) {
        // The decoder refuses on the header alone, without waiting for a body.
        assert.throws(() => new FrameDecoder().push(header), { code: 'frame_size', message: c.error });
      }
    }
  });

  test('encodeFrame writes a big-endian length and refuses empty or oversized payloads', () => {
    const frame = encodeFrame('x'.repeat(258));
    assert.deepEqual([...frame.subarray(0, 4)], [0, 0, 1, 2]);
    assert.throws(() => encodeFrame(''), { code: 'frame_size', message: 'Frame exceeds protocol limit' });
    assert.throws(() => encodeFrame(Buffer.alloc(MAX_FRAME_BYTES + 1, 0x20)), { code: 'frame_size' });
    assert.equal(encodeFrame(Buffer.alloc(MAX_FRAME_BYTES, 0x20)).length, MAX_FRAME_BYTES + 4);
  });

  test('the decoder reassembles frames split anywhere and joined together', () => {
    const stream = Buffer.concat([encodeFrame('{"a":1}'), encodeFrame('[]'), encodeFrame('"é"')]);
    for (const step of [1, 3, 5, stream.length]) {
      const decoder = new FrameDecoder();
      const bodies = [];
      for (let at = 0; at < stream.length; at += step) {
        bodies.push(...decoder.push(stream.subarray(at, at + step)));
      }
      assert.deepEqual(bodies.map(String), ['{"a":1}', '[]', '"é"'], `step ${step}`);
      assert.equal(decoder.pending, false);
    }
    const maximal = new FrameDecoder().push(encodeFrame(Buffer.alloc(MAX_FRAME_BYTES, 0x20)));
    assert.equal(maximal[0].length, MAX_FRAME_BYTES);
  });
});

describe('sealed channel', () => {
  test('seals with sorted envelope keys and opens in order in both directions', () => {
    const client = new HelperChannel(KEY, 'client');
    const server = new HelperChannel(KEY, 'server');
    const first = client.seal('{"method":"status"}');
    assert.match(first.subarray(HEADER_BYTES).toString(), /^\{"body":".*","mac":"[0-9a-f]{64}","sequence":1\}$/);
    assert.equal(server.open(first.subarray(HEADER_BYTES)), '{"method":"status"}');
    assert.equal(server.open(client.seal('ü😀').subarray(HEADER_BYTES)), 'ü😀');
    assert.equal(client.open(server.seal(Buffer.from('{"ok":true}')).subarray(HEADER_BYTES)), '{"ok":true}');
    assert.deepEqual([client.sent, client.received, server.sent, server.received], [2, 1, 1, 2]);
    // The MAC covers the direction tag, the sequence and the body.
    const envelope = envelopeOf(new HelperChannel(KEY, 'client').seal('m'));
    assert.equal(envelope.mac, proof(KEY, 'c2s:1:m'));
  });

  test('refuses altered, reordered, replayed and misdirected frames without advancing', () => {
    const mutations = [
      ['tampered body', (e) => ({ ...e, body: `${e.body} ` })],
      ['mac in uppercase', (e) => ({ ...e, mac: e.mac.toUpperCase() })],
      ['mac of another key', (e) => ({ ...e, mac: proof('b'.repeat(64), `c2s:1:${e.body}`) })],
      ['sequence 2 first', (e) => ({ ...e, sequence: 2, mac: proof(KEY, `c2s:2:${e.body}`) })],
      ['sequence as text', (e) => ({ ...e, sequence: '1' })],
      ['sequence 1.0000001', (e) => ({ ...e, sequence: 1.0000001 })],
      ['body not a string', (e) => ({ ...e, body: { method: 'status' } })],
      ['mac missing', ({ mac, ...rest }) => rest],
      ['an array', (e) => [e]],
      ['null', () => null],
    ];
    const client = new HelperChannel(KEY, 'client');
    const genuine = client.seal('{"method":"status"}').subarray(HEADER_BYTES);
    const server = new HelperChannel(KEY, 'server');
    for (const [name, mutate] of mutations) {
      assert.throws(() => server.open(payloadOf(mutate(JSON.parse(genuine)))), invalidPacket, name);
      assert.equal(server.received, 0, name);
    }
    assert.throws(() => server.open(Buffer.from('{"body":')), SyntaxError);
    // A frame sealed by the same side carries the other tag.
    assert.throws(() => client.open(genuine), invalidPacket);
    assert.equal(server.open(genuine), '{"method":"status"}');
    assert.throws(() => server.open(genuine), invalidPacket, 'replay');
    assert.equal(server.received, 1);
  });

  test('seal refuses text without a UTF-8 form and oversized envelopes without spending a sequence', () => {
    const client = new HelperChannel(KEY, 'client');
    assert.throws(() => client.seal(Buffer.from([0x7b, 0xff, 0x7d])), invalidPayload);
    assert.throws(() => client.seal('\udfff'), invalidPayload);
    // The body is escaped inside the envelope, so a payload that fits a
    // frame by itself can fail to seal.
    assert.throws(() => client.seal('"'.repeat(MAX_FRAME_BYTES / 2)), { code: 'frame_size' });
    assert.equal(client.sent, 0);
    assert.equal(envelopeOf(client.seal('x')).sequence, 1);
  });

  test('bodies and proof inputs that are not well-formed Unicode are refused', () => {
    // Each lone surrogate would be MACed as U+FFFD, so the MAC of the
    // replaced text would open the altered one.
    for (const [name, body] of [
      ['high surrogate', '{"x":"\ud800"}'],
      ['low surrogate', 'a\udfffb'],
      ['reversed pair', '\udc00\ud800'],
    ]) {
      const replaced = body.replace(/\p{Surrogate}/gu, '\ufffd');
      const client = new HelperChannel(KEY, 'client');
      const forged = {
        body,
        mac: proof(KEY, `s2c:1:${replaced}`),
        sequence: 1,
      };
      assert.throws(() => client.open(payloadOf(forged)), invalidPacket, name);
      assert.throws(() => client.open(JSON.stringify(forged)), invalidPacket, name);
      assert.equal(client.received, 0, name);
      assert.throws(() => proof(KEY, body), invalidPayload, name);
      assert.throws(() => proof(body, 'message'), invalidPayload, name);
      // The well-formed text it stood in for still opens.
      assert.equal(client.open(payloadOf({ ...forged, body: replaced })), replaced, name);
    }
  });

  test('a channel needs a key and a known side', () => {
    assert.throws(() => new HelperChannel(KEY, 'host'), TypeError);
    assert.throws(() => new HelperChannel(undefined, 'client'), TypeError);
  });
});

describe('launcher', () => {
  test('refuses a capability that is not 64 lowercase hex characters', () => {
    for (const token of ['A'.repeat(64), 'a'.repeat(63), 'a'.repeat(65), `${'a'.repeat(63)}g`, undefined]) {
      assert.throws(() => launchHelper({ executable: '/bin/true', token }), TypeError, String(token));
    }
  });
});
