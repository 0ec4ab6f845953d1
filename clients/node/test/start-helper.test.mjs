// startHelper: one call from launch to an authenticated client, with a
// capability the caller never sees. Runs against the transport's TestServer,
// and against a stand-in program that only records what arrived on
// descriptor 3, to check what the capability looks like and where it leaks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import util from 'node:util';

import { HelperFailure, startHelper } from '../mirl-helper-client.mjs';

function serverExecutable() {
  const executable = process.env.MIRL_TEST_SERVER;
  assert.ok(executable, 'MIRL_TEST_SERVER must name the TestServer program');
  return executable;
}

// A "helper" that writes its descriptor 3 into $CAPTURE and exits with status 3.
function recordingProgram(directory) {
  const program = path.join(directory, 'record-capability');
  fs.writeFileSync(program, '#!/bin/sh\ncat <&3 >"$CAPTURE"\nexit 3\n', { mode: 0o755 });
  return program;
}

describe('startHelper', { timeout: 60000 }, () => {
  test('answers with an authenticated client and opens more connections', async () => {
    const helper = await startHelper({ executable: serverExecutable(), stdout: 'ignore' });
    try {
      assert.ok(helper.client.authenticated);
      assert.deepEqual(await helper.client.call('echo', { a: 1 }), { order: 0, params: { a: 1 } });
      const second = await helper.connect();
      assert.ok(second.authenticated);
      assert.equal((await second.call('status')).state, 'idle');
    } finally {
      const status = await helper.close();
      assert.deepEqual(status, { code: 0, signal: null });
    }
    assert.ok(!fs.existsSync(helper.process.directory), 'the private directory stayed behind');
  });

  test('hands over a fresh lowercase capability and never shows it', async () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirl-start-'));
    try {
      const program = recordingProgram(work);
      const seen = [];
      for (const name of ['one', 'two']) {
        const capture = path.join(work, name);
        const error = await startHelper({
          executable: program,
          stdout: 'ignore',
          stderr: 'ignore',
          env: { ...process.env, CAPTURE: capture },
        }).then(
          () => assert.fail('a helper that exits must not start'),
          (failure) => failure,
        );
        const capability = fs.readFileSync(capture, 'utf8');
        assert.match(capability, /^[0-9a-f]{64}$/);
        assert.match(error.message, /exited before it accepted a connection \(status 3\)/);
        const shown = [error.message, error.stack, util.inspect(error, { depth: 8 })].join('\n');
        assert.ok(!shown.includes(capability), 'the capability appears in the error');
        seen.push(capability);
      }
      assert.notEqual(seen[0], seen[1]);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  test('keeps the capability out of the objects it returns', async () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirl-start-'));
    const capture = path.join(work, 'capability');
    // The recording program exits, so read the capability through a wrapper
    // that records it and then runs the real server.
    const wrapper = path.join(work, 'wrapper');
    fs.writeFileSync(
      wrapper,
      `#!/bin/sh\ncat <&3 >"$CAPTURE"\nexec "$SERVER" "$@" 3<"$CAPTURE"\n`,
      { mode: 0o755 },
    );
    const helper = await startHelper({
      executable: wrapper,
      stdout: 'ignore',
      env: { ...process.env, CAPTURE: capture, SERVER: serverExecutable() },
    });
    try {
      const capability = fs.readFileSync(capture, 'utf8');
      assert.match(capability, /^[0-9a-f]{64}$/);
      const shown = util.inspect(helper, { depth: 6, showHidden: true });
      assert.ok(!shown.includes(capability), 'the capability appears in the returned object');
      assert.ok(!JSON.stringify(Object.keys(helper)).includes(capability));
    } finally {
      await helper.close();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  test('refuses a caller-supplied capability', async () => {
    await assert.rejects(
      startHelper({ executable: serverExecutable(), token: 'a'.repeat(64) }),
      TypeError,
    );
  });

  test('a helper that refuses hello rejects with the auth failure and is ended', async () => {
    // A server that is not this helper: it accepts and closes at once.
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirl-start-'));
    try {
      const program = path.join(work, 'closer.mjs');
      fs.writeFileSync(
        program,
        `#!${process.execPath}\nimport net from 'node:net';\n` +
          `import fs from 'node:fs';\nfs.writeFileSync(process.env.PID_FILE, String(process.pid));\n` +
          `const server = net.createServer((s) => s.destroy());\n` +
          `server.listen(process.argv[3]);\nprocess.on('SIGTERM', () => { server.close(); process.exit(0); });\n`,
        { mode: 0o755 },
      );
      const pidFile = path.join(work, 'pid');
      const error = await startHelper({
        executable: program,
        stdout: 'ignore',
        env: { ...process.env, PID_FILE: pidFile },
      }).then(
        () => assert.fail('hello must not succeed'),
        (failure) => failure,
      );
      assert.ok(error instanceof HelperFailure);
      assert.ok(['auth', 'disconnected'].includes(error.code), error.code);
      const pid = Number(fs.readFileSync(pidFile, 'utf8'));
      assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, 'the helper was left running');
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
});
