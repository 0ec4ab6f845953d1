// Shared set-up for the tests that run the real test server: it is started
// with the module's own launcher and reached through real Unix sockets.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { HelperClient, launchHelper } from '../mirl-helper-client.mjs';

export const TOKEN = '00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff';

function serverExecutable() {
  const executable = process.env.MIRL_TEST_SERVER;
  if (!executable) {
    throw new Error('MIRL_TEST_SERVER must name the TestServer program (run-tests.sh sets it)');
  }
  if (process.getuid() === 0) {
    // The server refuses root and admits only peers of its own user.
    throw new Error('Run these tests as an unprivileged user (run-tests.sh does so for root)');
  }
  return executable;
}

// Starts a fresh test server; its standard error is collected for failure messages.
export async function startServer() {
  // Standard output stays out of the test runner's own stream.
  const server = launchHelper({
    executable: serverExecutable(),
    token: TOKEN,
    stdout: 'ignore',
    stderr: 'pipe',
  });
  server.errorOutput = '';
  server.process.stderr.setEncoding('utf8');
  server.process.stderr.on('data', (text) => {
    server.errorOutput += text;
  });
  assert.ok(await server.waitUntilListening(10000), `server did not start: ${server.errorOutput}`);
  return server;
}

// Stops the server and checks that it ended cleanly and removed its socket.
export async function stopServer(server) {
  const socketPath = server.socketPath;
  const socketRemovedByServer = new Promise((resolve) => {
    server.process.once('exit', () => resolve(!fs.existsSync(socketPath)));
  });
  const status = await server.terminate();
  assert.deepEqual(status, { code: 0, signal: null }, server.errorOutput);
  assert.ok(await socketRemovedByServer, 'the server left its socket behind');
}

// Connects, retrying while the server is between bind and listen.
export async function connect(socketPath) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      return await HelperClient.connect(socketPath);
    } catch (error) {
      if (attempt > 200 || error.code !== 'ECONNREFUSED') {
        throw error;
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }
}

export async function authenticated(socketPath, token = TOKEN) {
  const client = await connect(socketPath);
  await client.hello(token);
  return client;
}

// Polls `read` until it returns `want` or about five seconds pass; returns the last value.
export async function eventually(read, want) {
  let value;
  for (let attempt = 0; attempt < 100; attempt += 1) {
    value = await read();
    if (value === want) {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return value;
}
