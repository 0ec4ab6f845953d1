// The migration lock: exclusive across handles and processes, never
// waiting, released by release or by the handle's collection, and refused
// for any directory or lock file another user or a symbolic link could have
// put in place, without leaving a descriptor open.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { addonPath, audit, openDescriptors, refused, root } from './support.mjs';

const LOCK = '.migration.lock';
let serial = 0;

function privateDirectory() {
  serial += 1;
  const directory = path.join(root, `lock-${serial}`);
  fs.mkdirSync(directory, { mode: 0o700 });
  fs.chmodSync(directory, 0o700);
  return directory;
}

// Another Node.js process tries the same lock once and reports.
function acquireElsewhere(directory) {
  const script = `
    const audit = require(${JSON.stringify(addonPath)});
    try { audit.releaseMigrationLock(audit.acquireMigrationLock(process.argv[1])); console.log('acquired'); }
    catch (error) { console.log(error.message); }`;
  const run = spawnSync(process.execPath, ['-e', script, directory], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim();
}

test('a held lock refuses every other acquisition at once, here and elsewhere', () => {
  const directory = privateDirectory();
  const handle = audit.acquireMigrationLock(directory);
  const stat = fs.lstatSync(path.join(directory, LOCK));
  assert.ok(stat.isFile());
  assert.equal(stat.mode & 0o7777, 0o600);
  assert.equal(stat.size, 0);

  refused(() => audit.acquireMigrationLock(directory), 'same process');
  assert.equal(acquireElsewhere(directory), 'Mirl legacy credential access refused');

  assert.equal(audit.releaseMigrationLock(handle), undefined);
  assert.equal(acquireElsewhere(directory), 'acquired');
  const again = audit.acquireMigrationLock(directory);
  audit.releaseMigrationLock(again);
  // Releasing twice is harmless, and the lock file stays for the next run.
  assert.equal(audit.releaseMigrationLock(again), undefined);
  assert.ok(fs.existsSync(path.join(directory, LOCK)));
  assert.ok(fs.lstatSync(path.join(directory, LOCK)).ino === stat.ino);
});

test('the lock file gets mode 0600 whatever the umask, so later runs can lock it', () => {
  for (const mask of [0o022, 0o077, 0o177, 0o277, 0o377, 0o777]) {
    const directory = privateDirectory();
    const previous = process.umask(mask);
    let handle;
    try {
      handle = audit.acquireMigrationLock(directory);
    } finally {
      process.umask(previous);
    }
    const name = `umask ${mask.toString(8)}`;
    assert.equal(fs.lstatSync(path.join(directory, LOCK)).mode & 0o7777, 0o600, name);
    audit.releaseMigrationLock(handle);
    // A later run under the usual umask finds a file that passes its checks.
    audit.releaseMigrationLock(audit.acquireMigrationLock(directory));
    assert.equal(acquireElsewhere(directory), 'acquired', name);
  }
});

test('a collected handle releases the lock', () => {
  const directory = privateDirectory();
  // A child with an exposed collector drops its handle, collects until the
  // finalizer has run, and then takes the lock again.
  const script = `
    const audit = require(${JSON.stringify(addonPath)});
    const directory = process.argv[1];
    (() => { audit.acquireMigrationLock(directory); })();
    const tryAgain = (left) => {
      globalThis.gc();
      try { audit.acquireMigrationLock(directory); console.log('reacquired'); return; }
      catch (error) { if (left === 0) { console.log(error.message); return; } }
      setImmediate(() => tryAgain(left - 1));
    };
    tryAgain(100);`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script, directory],
    { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'reacquired');
});

test('unsafe directories and lock files are refused without leaving a descriptor open', (t) => {
  const kCases = [
    { name: 'group may read', make: (d) => fs.chmodSync(d, 0o740) },
    { name: 'group may enter', make: (d) => fs.chmodSync(d, 0o710) },
    { name: 'others may enter', make: (d) => fs.chmodSync(d, 0o701) },
    { name: 'path names a symbolic link to a good directory', target: (d) => {
      const link = `${d}-link`;
      fs.symlinkSync(d, link);
      return link;
    } },
    { name: 'path names a file', target: (d) => {
      fs.writeFileSync(`${d}-file`, '', { mode: 0o600 });
      return `${d}-file`;
    } },
    { name: 'missing directory', target: (d) => `${d}-missing` },
    { name: 'lock file with content', make: (d) => fs.writeFileSync(path.join(d, LOCK), 'x', { mode: 0o600 }) },
    { name: 'lock file others may read', make: (d) => {
      fs.writeFileSync(path.join(d, LOCK), '', { mode: 0o644 });
      fs.chmodSync(path.join(d, LOCK), 0o644);
    } },
    { name: 'lock file with mode 0400', make: (d) => fs.writeFileSync(path.join(d, LOCK), '', { mode: 0o400 }) },
    { name: 'lock file with a second link', make: (d) => {
      fs.writeFileSync(path.join(d, LOCK), '', { mode: 0o600 });
      fs.linkSync(path.join(d, LOCK), path.join(d, 'second'));
    } },
    { name: 'lock file is a symbolic link to a good file', make: (d) => {
      fs.writeFileSync(path.join(d, 'real'), '', { mode: 0o600 });
      fs.symlinkSync(path.join(d, 'real'), path.join(d, LOCK));
    } },
    { name: 'lock file is a dangling symbolic link',
      make: (d) => fs.symlinkSync(path.join(d, 'gone'), path.join(d, LOCK)),
      // The link must not have been followed to create its target.
      after: (d) => assert.equal(fs.existsSync(path.join(d, 'gone')), false) },
    { name: 'lock file is a directory', make: (d) => fs.mkdirSync(path.join(d, LOCK), { mode: 0o700 }) },
  ];
  for (const c of kCases) {
    const directory = privateDirectory();
    c.make?.(directory);
    const target = c.target ? c.target(directory) : directory;
    const before = openDescriptors();
    refused(() => audit.acquireMigrationLock(target), c.name);
    assert.equal(openDescriptors(), before, `${c.name}: no descriptor left open`);
    c.after?.(directory);
  }

  if (process.getuid() !== 0) {
    t.diagnostic('not root: the directory of another user cannot be made');
    return;
  }
  const foreign = privateDirectory();
  fs.chownSync(foreign, 65534, 65534);
  const before = openDescriptors();
  refused(() => audit.acquireMigrationLock(foreign), 'another user\'s directory');
  assert.equal(openDescriptors(), before);
  const owned = privateDirectory();
  fs.writeFileSync(path.join(owned, LOCK), '', { mode: 0o600 });
  fs.chownSync(path.join(owned, LOCK), 65534, 65534);
  refused(() => audit.acquireMigrationLock(owned), 'another user\'s lock file');
  assert.equal(openDescriptors(), before);
});

test('a prepared empty lock file is accepted and the lock does not leak into children', () => {
  const directory = privateDirectory();
  fs.writeFileSync(path.join(directory, LOCK), '', { mode: 0o600 });
  const before = openDescriptors();
  const handle = audit.acquireMigrationLock(directory);
  assert.equal(openDescriptors(), before + 1, 'exactly the lock descriptor stays open');
  const child = spawnSync('/bin/ls', ['-l', '/proc/self/fd/'], { encoding: 'utf8' });
  assert.equal(child.status, 0);
  assert.equal(child.stdout.includes(LOCK), false, child.stdout);
  audit.releaseMigrationLock(handle);
  assert.equal(openDescriptors(), before);
});
