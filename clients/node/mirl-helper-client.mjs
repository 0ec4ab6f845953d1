// The host app's side of the helper protocol: frames, the sorted-key JSON
// writer, the authenticated channel, a connection that speaks hello and
// sealed requests, and the launcher that starts a helper with its capability.
//
// Only Node's own modules are used, so the host app can ship this file as is.

import { spawn } from 'node:child_process';
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// Put in front of every message that proof() MACs. The helper uses the same 16 bytes.
export const CONTEXT_LABEL = 'mirls-helper-v1:';
export const PROTOCOL_VERSION = 1;
export const MAX_FRAME_BYTES = 8 * 1024 * 1024;
export const HEADER_BYTES = 4;
// The longest socket path the helper accepts, in UTF-8 bytes.
export const MAX_SOCKET_PATH_BYTES = 102;

// A failure with the helper's own code and message, such as a refused
// handshake ("auth") or a closed connection ("disconnected").
export class HelperFailure extends Error {
  constructor(code, message, options) {
    super(message, options);
    this.name = 'HelperFailure';
    this.code = code;
  }
}

// The helper broke the protocol in a way the channel itself cannot see: a
// response to no outstanding request, or a message of no known shape.
export class ProtocolViolation extends Error {
  constructor(message) {
    super(message);
    this.name = 'ProtocolViolation';
    this.code = 'protocol_violation';
  }
}

export const failures = Object.freeze({
  authFailed: () => new HelperFailure('auth', 'Helper authentication failed'),
  invalidPayload: () => new HelperFailure('auth', 'Invalid payload'),
  invalidPacket: () => new HelperFailure('auth', 'Invalid packet'),
  disconnected: (cause) =>
    new HelperFailure('disconnected', 'Helper connection closed', cause ? { cause } : undefined),
  frameTooLarge: () => new HelperFailure('frame_size', 'Frame exceeds protocol limit'),
  invalidHeader: () => new HelperFailure('frame_size', 'Invalid frame header'),
  invalidLength: () => new HelperFailure('frame_size', 'Invalid frame length'),
});

const strictUTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const lowercaseHex64 = /^[0-9a-f]{64}$/;
const anyCaseHex64 = /^[0-9a-fA-F]{64}$/;

// A JavaScript string can hold lone surrogates, which have no UTF-8 form;
// Buffer.from would silently turn them into U+FFFD and change what is MACed.
function isWellFormed(text) {
  return text.isWellFormed ? text.isWellFormed() : !/\p{Surrogate}/u.test(text);
}

// ---------------------------------------------------------------------------
// Sorted-key JSON

// Object keys are ordered by code point, which is the byte order of their
// UTF-8 form and so the order the helper itself writes.
function compareCodePoints(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function isPlainObject(value) {
  const prototype = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

// Writes `value` as compact JSON with every object's keys sorted. Only
// null, booleans, finite numbers, well-formed strings, arrays and plain
// objects are accepted; anything else (NaN, Infinity, undefined outside an
// object member, BigInt, class instances, cycles) throws a TypeError. Object
// members whose value is undefined are left out, as JSON.stringify does.
export function encodeJSON(value) {
  const open = new Set();
  const write = (item) => {
    if (item === null) {
      return 'null';
    }
    switch (typeof item) {
      case 'boolean':
        return item ? 'true' : 'false';
      case 'number':
        if (!Number.isFinite(item)) {
          throw new TypeError('JSON cannot carry NaN or an infinite number');
        }
        return JSON.stringify(item);
      case 'string':
        if (!isWellFormed(item)) {
          throw new TypeError('JSON strings must be well-formed Unicode');
        }
        return JSON.stringify(item);
      case 'object':
        break;
      default:
        throw new TypeError(`JSON cannot carry a value of type ${typeof item}`);
    }
    if (open.has(item)) {
      throw new TypeError('JSON cannot carry a cyclic structure');
    }
    open.add(item);
    let text;
    if (Array.isArray(item)) {
      text = `[${item.map(write).join(',')}]`;
    } else if (isPlainObject(item)) {
      const members = Object.keys(item)
        .filter((key) => item[key] !== undefined)
        .sort(compareCodePoints)
        .map((key) => `${write(key)}:${write(item[key])}`);
      text = `{${members.join(',')}}`;
    } else {
      throw new TypeError('JSON can carry only plain objects and arrays');
    }
    open.delete(item);
    return text;
  };
  return write(value);
}

// ---------------------------------------------------------------------------
// Frames

// A complete frame: the 4-byte big-endian length, then the payload.
export function encodeFrame(payload) {
  const bytes = typeof payload === 'string' ? Buffer.from(payload, 'utf8') : payload;
  if (bytes.length === 0 || bytes.length > MAX_FRAME_BYTES) {
    throw failures.frameTooLarge();
  }
  const frame = Buffer.allocUnsafe(HEADER_BYTES + bytes.length);
  frame.writeUInt32BE(bytes.length, 0);
  bytes.copy(frame, HEADER_BYTES);
  return frame;
}

// The payload length a header announces, validated before anyone allocates for it.
export function frameLength(header) {
  if (header.length !== HEADER_BYTES) {
    throw failures.invalidHeader();
  }
  const length = header.readUInt32BE(0);
  if (length === 0 || length > MAX_FRAME_BYTES) {
    throw failures.invalidLength();
  }
  return length;
}

// Splits a byte stream into frame payloads. The body buffer is allocated
// only once its header has been validated, so a hostile header cannot make
// the decoder reserve more than one maximal frame.
export class FrameDecoder {
  #chunks = [];
  #buffered = 0;
  #expected = null;

  // Takes the next bytes of the stream and returns the payloads it completed.
  // Throws a "frame_size" failure on a bad header; the stream is then unusable.
  push(chunk) {
    this.#chunks.push(chunk);
    this.#buffered += chunk.length;
    const bodies = [];
    while (true) {
      if (this.#expected === null) {
        if (this.#buffered < HEADER_BYTES) {
          break;
        }
        this.#expected = frameLength(this.#take(HEADER_BYTES));
      }
      if (this.#buffered < this.#expected) {
        break;
      }
      bodies.push(this.#take(this.#expected));
      this.#expected = null;
    }
    return bodies;
  }

  // Whether bytes of an unfinished frame are waiting.
  get pending() {
    return this.#buffered > 0 || this.#expected !== null;
  }

  #take(count) {
    const out = Buffer.allocUnsafe(count);
    let filled = 0;
    while (filled < count) {
      const head = this.#chunks[0];
      const used = Math.min(head.length, count - filled);
      head.copy(out, filled, 0, used);
      filled += used;
      if (used === head.length) {
        this.#chunks.shift();
      } else {
        this.#chunks[0] = head.subarray(used);
      }
    }
    this.#buffered -= count;
    return out;
  }
}

// ---------------------------------------------------------------------------
// Channel

// HMAC-SHA256 keyed with the UTF-8 text of `key` (a hex key is not decoded),
// over the context label followed by `message`, as lowercase hex.
// Text without a UTF-8 form is refused: Buffer.from would MAC U+FFFD in
// place of each lone surrogate, so two different texts would share a MAC.
export function proof(key, message) {
  const wellFormed =
    typeof key === 'string' && typeof message === 'string' && isWellFormed(key) && isWellFormed(message);
  if (!wellFormed) {
    throw failures.invalidPayload();
  }
  return createHmac('sha256', Buffer.from(key, 'utf8'))
    .update(CONTEXT_LABEL, 'utf8')
    .update(message, 'utf8')
    .digest('hex');
}

// 32 bytes from the secure random source, as 64 lowercase hex characters.
export function nonce() {
  return randomBytes(32).toString('hex');
}

// Compares two strings as UTF-8 bytes in time that depends on their length only.
export function constantTimeEqual(a, b) {
  const left = Buffer.from(a, 'utf8');
  const right = Buffer.from(b, 'utf8');
  if (left.length !== right.length) {
    return false;
  }
  return timingSafeEqual(left, right);
}

export function isNonce(text) {
  return typeof text === 'string' && anyCaseHex64.test(text);
}

const ownTags = { client: 'c2s', server: 's2c' };
const peerTags = { client: 's2c', server: 'c2s' };

// One connection's sealed channel. The host uses side "client"; side
// "server" exists so tests can stand in for a helper.
export class HelperChannel {
  #key;
  #side;
  #sent = 0;
  #received = 0;

  constructor(key, side) {
    if (typeof key !== 'string' || !(side in ownTags)) {
      throw new TypeError('A channel needs a key and the side "client" or "server"');
    }
    this.#key = key;
    this.#side = side;
  }

  get side() {
    return this.#side;
  }
  get sent() {
    return this.#sent;
  }
  get received() {
    return this.#received;
  }

  // Seals message text (a string, or a Buffer of UTF-8) into a complete frame.
  // A failed seal leaves `sent` unchanged, so the connection stays usable.
  seal(message) {
    const text = typeof message === 'string' ? message : decodeUTF8(message, failures.invalidPayload);
    if (!isWellFormed(text)) {
      throw failures.invalidPayload();
    }
    const sequence = this.#sent + 1;
    const mac = proof(this.#key, `${ownTags[this.#side]}:${sequence}:${text}`);
    const frame = encodeFrame(encodeJSON({ body: text, mac, sequence }));
    this.#sent = sequence;
    return frame;
  }

  // Opens a received frame payload and returns the message text inside.
  // Anything but the next sequence number with the peer's valid MAC fails
  // with "Invalid packet" and leaves `received` unchanged; a payload that is
  // not JSON fails with the parser's own error.
  open(body) {
    const envelope = JSON.parse(typeof body === 'string' ? body : decodeUTF8(body));
    const expected = this.#received + 1;
    const shaped =
      envelope !== null &&
      typeof envelope === 'object' &&
      !Array.isArray(envelope) &&
      envelope.sequence === expected &&
      typeof envelope.body === 'string' &&
      typeof envelope.mac === 'string';
    // JSON text can escape a lone surrogate ("\ud800"); such a body has no
    // UTF-8 form, and checking its MAC would check U+FFFD's instead.
    if (!shaped || !isWellFormed(envelope.body)) {
      throw failures.invalidPacket();
    }
    const want = proof(this.#key, `${peerTags[this.#side]}:${expected}:${envelope.body}`);
    if (!constantTimeEqual(want, envelope.mac)) {
      throw failures.invalidPacket();
    }
    this.#received = expected;
    return envelope.body;
  }
}

function decodeUTF8(bytes, failure) {
  try {
    return strictUTF8.decode(bytes);
  } catch (error) {
    throw failure ? failure() : error;
  }
}

// Client half of hello: the request carrying the client nonce and proof,
// and the check of the helper's answer that yields the channel.
export class ClientHandshake {
  #token;

  constructor(token, clientNonce = nonce()) {
    this.#token = token;
    this.clientNonce = clientNonce;
  }

  helloRequest(requestId) {
    return {
      version: PROTOCOL_VERSION,
      requestId,
      method: 'hello',
      params: { nonce: this.clientNonce, proof: proof(this.#token, `client:${this.clientNonce}`) },
    };
  }

  // Checks the server proof in constant time and derives the session key
  // from the transcript "clientNonce:serverNonce". Throws the authentication
  // failure when the helper did not prove that it holds the capability.
  complete(response) {
    const result = response && response.ok === true ? response.result : undefined;
    const shaped =
      result !== null &&
      typeof result === 'object' &&
      isNonce(result.nonce) &&
      typeof result.proof === 'string';
    if (!shaped) {
      throw failures.authFailed();
    }
    const transcript = `${this.clientNonce}:${result.nonce}`;
    if (!constantTimeEqual(proof(this.#token, `server:${transcript}`), result.proof)) {
      throw failures.authFailed();
    }
    return new HelperChannel(proof(this.#token, `session:${transcript}`), 'client');
  }
}

// ---------------------------------------------------------------------------
// Connection

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isEvent(message) {
  return 'event' in message && !('ok' in message);
}

function checkedResponse(message) {
  const failureShaped = (error) =>
    isObject(error) && typeof error.code === 'string' && typeof error.message === 'string';
  const shaped =
    typeof message.requestId === 'string' &&
    typeof message.ok === 'boolean' &&
    (!('error' in message) || failureShaped(message.error));
  if (!shaped) {
    throw new ProtocolViolation('The helper sent a malformed response');
  }
  return message;
}

// One authenticated connection to a helper.
//
// request() answers with the helper's response object ({version, requestId,
// ok, result} or {..., ok: false, error: {code, message}}); call() returns
// the result or throws the helper's failure. Events are emitted as 'event'
// and can be read in order from events(); an 'event' listener that throws
// leaves the connection alone (its exception is emitted as 'error'). Any
// protocol violation by the
// helper (a bad frame, a wrong sequence or MAC, a response that answers no
// outstanding request) closes the connection; outstanding requests then
// reject with that error and 'close' is emitted with it.
export class HelperClient extends EventEmitter {
  #socket;
  #decoder = new FrameDecoder();
  #channel = null;
  #hello = null;
  #pending = [];
  #nextRequest = 1;
  #closeError = null;
  #closedByUs = false;
  #isClosed = false;
  #iterators = new Set();
  #closed;
  #resolveClosed;

  // Connects to the helper's socket. Rejects with the socket error (for
  // example ECONNREFUSED while the helper is not listening yet).
  static connect(socketPath) {
    return new Promise((resolve, reject) => {
      const socket = net.createConnection({ path: socketPath });
      const failed = (error) => reject(error);
      socket.once('error', failed);
      socket.once('connect', () => {
        socket.off('error', failed);
        resolve(new HelperClient(socket));
      });
    });
  }

  constructor(socket) {
    super();
    this.#socket = socket;
    this.#closed = new Promise((resolve) => {
      this.#resolveClosed = resolve;
    });
    socket.on('data', (chunk) => this.#receive(chunk));
    // A reset or broken pipe is the helper going away; the socket error is kept as the cause.
    socket.on('error', (error) => {
      this.#closeError ??= failures.disconnected(error);
    });
    socket.on('close', () => this.#finish());
  }

  get authenticated() {
    return this.#channel !== null && !this.#isClosed;
  }

  // Resolves, once the connection has closed, with the error it closed with
  // (null after close()).
  get closed() {
    return this.#closed;
  }

  // The hello handshake. Rejects with the "auth" failure when the helper
  // does not prove the capability, and with "disconnected" when the helper
  // closes instead of answering (as it does for a wrong proof).
  hello(token, { timeoutMs = 10000 } = {}) {
    if (this.#hello || this.#channel || this.#isClosed) {
      return Promise.reject(new Error('hello is sent once, first, on an open connection'));
    }
    const handshake = new ClientHandshake(token);
    const requestId = `hello-${this.#nextRequest++}`;
    let frame;
    try {
      frame = encodeFrame(encodeJSON(handshake.helloRequest(requestId)));
    } catch (error) {
      return Promise.reject(error);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const error = new Error('The helper did not answer hello in time');
        error.code = 'ETIMEDOUT';
        this.#fail(error);
      }, timeoutMs);
      this.#hello = { handshake, requestId, resolve, reject, timer };
      this.#socket.write(frame);
    });
  }

  // Sends a sealed request and resolves with the helper's response.
  request(method, params = {}) {
    if (this.#isClosed) {
      return Promise.reject(this.#closeError ?? failures.disconnected());
    }
    if (this.#channel === null) {
      return Promise.reject(new Error('hello must complete before any request'));
    }
    const requestId = `req-${this.#nextRequest++}`;
    let frame;
    try {
      if (typeof method !== 'string' || !isObject(params)) {
        throw new TypeError('A request needs a method name and a params object');
      }
      frame = this.#channel.seal(
        encodeJSON({ version: PROTOCOL_VERSION, requestId, method, params }),
      );
    } catch (error) {
      // Nothing was sent and no sequence number was used: only this request fails.
      return Promise.reject(error);
    }
    return new Promise((resolve, reject) => {
      this.#pending.push({ requestId, resolve, reject });
      this.#socket.write(frame);
    });
  }

  // The result of a successful request; a failure response is thrown as a HelperFailure.
  async call(method, params = {}) {
    const response = await this.request(method, params);
    if (!response.ok) {
      const error = response.error ?? { code: 'native_failure', message: 'No failure given' };
      throw new HelperFailure(error.code, error.message);
    }
    return response.result;
  }

  // An async iterator over the events that arrive from now on. It ends when
  // close() is called and throws the connection's error if the helper
  // closes it or breaks the protocol; events received before that are
  // delivered first.
  events() {
    const queue = [];
    const waiting = [];
    let returned = false;
    const iterator = {
      deliver: (event) => {
        const next = waiting.shift();
        if (next) {
          next.resolve({ value: event, done: false });
        } else {
          queue.push(event);
        }
      },
      end: () => {
        for (const next of waiting.splice(0)) {
          this.#settleEnded(next);
        }
      },
      next: () => {
        if (queue.length > 0) {
          return Promise.resolve({ value: queue.shift(), done: false });
        }
        if (returned) {
          return Promise.resolve({ value: undefined, done: true });
        }
        return new Promise((resolve, reject) => {
          const next = { resolve, reject };
          if (this.#isClosed) {
            this.#settleEnded(next);
          } else {
            waiting.push(next);
          }
        });
      },
      return: () => {
        returned = true;
        queue.length = 0;
        this.#iterators.delete(iterator);
        for (const next of waiting.splice(0)) {
          next.resolve({ value: undefined, done: true });
        }
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
    this.#iterators.add(iterator);
    return iterator;
  }

  // Closes the connection; outstanding requests reject with "disconnected".
  close() {
    if (!this.#isClosed) {
      this.#closedByUs = true;
      this.#socket.destroy();
    }
    return this.#closed.then(() => undefined);
  }

  #settleEnded(next) {
    if (this.#closedByUs) {
      next.resolve({ value: undefined, done: true });
    } else {
      next.reject(this.#closeError ?? failures.disconnected());
    }
  }

  #receive(chunk) {
    try {
      for (const body of this.#decoder.push(chunk)) {
        if (this.#isClosed || this.#socket.destroyed) {
          return;
        }
        this.#dispatch(body);
      }
    } catch (error) {
      this.#fail(error);
    }
  }

  #dispatch(body) {
    if (this.#channel === null) {
      this.#completeHello(body);
      return;
    }
    const message = JSON.parse(this.#channel.open(body));
    if (!isObject(message)) {
      throw new ProtocolViolation('The helper sent a message that is not an object');
    }
    if (isEvent(message)) {
      if (typeof message.event !== 'string') {
        throw new ProtocolViolation('The helper sent an event without a name');
      }
      for (const iterator of this.#iterators) {
        iterator.deliver(message);
      }
      this.#emitEvent(message);
      return;
    }
    const response = checkedResponse(message);
    // The helper answers one connection's requests strictly in order, so a
    // response must answer the oldest outstanding request.
    const head = this.#pending[0];
    if (!head || head.requestId !== response.requestId) {
      throw new ProtocolViolation('The helper answered a request out of order or never sent');
    }
    this.#pending.shift();
    head.resolve(response);
  }

  // A listener's exception is the application's own fault, not the
  // helper's: it must not close the connection or fail the requests that
  // are waiting. Every listener still hears the event, and each exception
  // is re-emitted as 'error' on a later tick (which, with no 'error'
  // listener, surfaces as an uncaught exception, as Node reports any
  // emitter's unhandled error).
  #emitEvent(message) {
    for (const listener of this.rawListeners('event')) {
      try {
        listener.call(this, message);
      } catch (error) {
        process.nextTick(() => this.emit('error', error));
      }
    }
  }

  #completeHello(body) {
    const hello = this.#hello;
    if (!hello) {
      throw new ProtocolViolation('The helper spoke before hello');
    }
    let response;
    try {
      response = checkedResponse(JSON.parse(decodeUTF8(body)));
    } catch {
      throw failures.authFailed();
    }
    if (response.requestId !== hello.requestId) {
      throw failures.authFailed();
    }
    this.#channel = hello.handshake.complete(response);
    this.#hello = null;
    clearTimeout(hello.timer);
    hello.resolve();
  }

  #fail(error) {
    if (this.#isClosed) {
      return;
    }
    this.#closeError ??= error;
    this.#socket.destroy();
  }

  #finish() {
    if (this.#isClosed) {
      return;
    }
    this.#isClosed = true;
    const error = this.#closeError ?? failures.disconnected();
    if (this.#hello) {
      clearTimeout(this.#hello.timer);
      this.#hello.reject(error);
      this.#hello = null;
    }
    for (const pending of this.#pending.splice(0)) {
      pending.reject(error);
    }
    for (const iterator of this.#iterators) {
      iterator.end();
    }
    this.#iterators.clear();
    const reported = this.#closedByUs ? null : error;
    this.#resolveClosed(reported);
    this.emit('close', reported);
  }
}

// ---------------------------------------------------------------------------
// Launcher

// A helper started as the host app starts it.
export class HelperProcess {
  constructor(child, directory, socketPath) {
    this.process = child;
    this.directory = directory;
    this.socketPath = socketPath;
    this.spawnError = null;
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      // A program that could not be started emits 'error' and never 'exit'.
      child.on('error', (error) => {
        if (child.pid === undefined) {
          this.spawnError = error;
          resolve({ code: null, signal: null, error });
        }
      });
    });
  }

  get running() {
    return (
      this.spawnError === null && this.process.exitCode === null && this.process.signalCode === null
    );
  }

  // Resolves true once the socket file exists, false if the helper exited
  // first or `timeoutMs` passed. A socket that exists may still be between
  // bind and listen, so a connect can briefly be refused after this.
  async waitUntilListening(timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline && this.running) {
      try {
        if (fs.lstatSync(this.socketPath).isSocket()) {
          return true;
        }
      } catch {
        // Not there yet.
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    return false;
  }

  // Sends SIGTERM (then SIGKILL after `timeoutMs`), waits for the exit,
  // removes the private directory, and resolves with {code, signal}.
  async terminate(timeoutMs = 20000) {
    if (this.running) {
      this.process.kill('SIGTERM');
    }
    let timer;
    const killed = new Promise((resolve) => {
      timer = setTimeout(() => {
        this.process.kill('SIGKILL');
        resolve();
      }, timeoutMs);
    });
    await Promise.race([this.exited, killed]);
    clearTimeout(timer);
    const status = await this.exited;
    // Only a socket inside our own private directory is ours to remove.
    if (this.socketPath.startsWith(this.directory + path.sep)) {
      fs.rmSync(this.socketPath, { force: true });
    }
    fs.rmSync(this.directory, { recursive: true, force: true });
    return status;
  }
}

// Starts the helper: a fresh private directory (mode 0700) holds the socket
// path, the helper gets "--socket <path>" and a pipe on descriptor 3, and the
// 64-character capability is written into that pipe, which is then closed.
// `uid` and `gid` run the helper as another user (only possible as root);
// the directory is then handed to that user, since the helper requires
// that it own its socket's parent.
export function launchHelper({
  executable,
  token,
  uid,
  gid,
  runtimeBase = os.tmpdir(),
  socketName = 'helper.sock',
  stdout = 'inherit',
  stderr = 'inherit',
  env = process.env,
}) {
  if (typeof token !== 'string' || !lowercaseHex64.test(token)) {
    throw new TypeError('The capability must be 64 lowercase hexadecimal characters');
  }
  const directory = fs.mkdtempSync(path.join(runtimeBase, 'mirl-helper-'));
  try {
    fs.chmodSync(directory, 0o700);
    if (uid !== undefined) {
      fs.chownSync(directory, uid, gid ?? -1);
    }
    const socketPath = path.join(directory, socketName);
    if (Buffer.byteLength(socketPath, 'utf8') > MAX_SOCKET_PATH_BYTES) {
      throw new RangeError('The socket path is too long for the helper');
    }
    const options = { stdio: ['ignore', stdout, stderr, 'pipe'], env };
    if (uid !== undefined) {
      options.uid = uid;
    }
    if (gid !== undefined) {
      options.gid = gid;
    }
    const child = spawn(executable, ['--socket', socketPath], options);
    const capability = child.stdio[3];
    // A helper that dies before reading is seen through its exit status;
    // the write error that follows carries nothing more.
    capability.on('error', () => {});
    capability.end(token);
    return new HelperProcess(child, directory, socketPath);
  } catch (error) {
    fs.rmSync(directory, { recursive: true, force: true });
    throw error;
  }
}

// ---------------------------------------------------------------------------
// One call from launch to an authenticated client

// A started helper with its first authenticated connection. The capability
// is generated by startHelper and lives only in a private field: it is not a
// property, so it never shows in util.inspect, JSON, errors or logs. Further
// connections (the helper admits four) come from connect().
export class HostHelper {
  #capability;
  #clients = new Set();

  constructor(helperProcess, capability) {
    this.process = helperProcess;
    this.#capability = capability;
    this.client = null;
  }

  get socketPath() {
    return this.process.socketPath;
  }

  // Opens one more connection and completes hello on it. Retries while the
  // helper is between bind and listen, until `timeoutMs` passes or the
  // helper exits.
  async connect({ timeoutMs = 10000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (!this.process.running) {
        throw await exitedEarly(this.process);
      }
      let client;
      try {
        client = await HelperClient.connect(this.process.socketPath);
      } catch (error) {
        const notYet = error.code === 'ECONNREFUSED' || error.code === 'ENOENT';
        if (!notYet || Date.now() >= deadline) {
          throw failures.disconnected(error);
        }
        await new Promise((resolve) => setTimeout(resolve, 5));
        continue;
      }
      try {
        await client.hello(this.#capability, { timeoutMs: Math.max(1, deadline - Date.now()) });
      } catch (error) {
        client.close();
        throw error;
      }
      this.#clients.add(client);
      client.closed.then(() => this.#clients.delete(client));
      return client;
    }
  }

  // Closes every connection this object opened, then ends the helper with
  // SIGTERM and removes its private directory. Resolves with {code, signal}.
  async close({ timeoutMs = 20000 } = {}) {
    await Promise.all([...this.#clients].map((client) => client.close()));
    return this.process.terminate(timeoutMs);
  }
}

async function exitedEarly(helperProcess) {
  const status = await helperProcess.exited;
  if (status.error) {
    return new Error(`The helper could not be started: ${status.error.message}`, {
      cause: status.error,
    });
  }
  const how = status.signal ? `signal ${status.signal}` : `status ${status.code}`;
  return new Error(`The helper exited before it accepted a connection (${how})`);
}

// Starts the helper as the host app does and returns a HostHelper whose
// `client` has completed hello. The 64-character capability is made here
// from the system's random source and never leaves this module except
// through the helper's descriptor 3. Options are those of launchHelper,
// without `token`. On any failure the helper is ended and its directory
// removed before the promise rejects.
export async function startHelper({ timeoutMs = 10000, ...options } = {}) {
  if ('token' in options) {
    throw new TypeError('startHelper makes its own capability; use launchHelper to pass one');
  }
  const capability = randomBytes(32).toString('hex');
  const helperProcess = launchHelper({ ...options, token: capability });
  const helper = new HostHelper(helperProcess, capability);
  try {
    helper.client = await helper.connect({ timeoutMs });
    return helper;
  } catch (error) {
    await helper.close().catch(() => {});
    throw error;
  }
}
