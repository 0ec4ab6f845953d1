// Every argument rule of the add-on's functions. Each refusal must be the
// module's one error; each accepted call here reaches the keychain and gets
// an ordinary answer back (a missing item), which shows the rule let it by.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { audit, bundleId, NOT_FOUND, ownService, refused, root, seed } from './support.mjs';

const missing = { status: NOT_FOUND, partitions: [] };
const suffix24 = '0123456789abcdef01234567';

test('exports exactly the seven functions, in order', () => {
  assert.deepEqual(Object.keys(audit), [
    'readOwn', 'denyInteraction', 'inspectOwn', 'inspectService',
    'acquireMigrationLock', 'releaseMigrationLock', 'providerState',
  ]);
});

test('own services are the storage service and the bundle identifier with 24 hex digits', () => {
  const kCases = [
    { name: 'lowercase hex suffix', service: `${bundleId}.${suffix24}`, own: true },
    { name: 'digits only', service: `${bundleId}.${'9'.repeat(24)}`, own: true },
    { name: '23 characters', service: `${bundleId}.${suffix24.slice(1)}`, own: false },
    { name: '25 characters', service: `${bundleId}.${suffix24}0`, own: false },
    { name: 'one uppercase letter', service: `${bundleId}.${suffix24.slice(0, 23)}A`, own: false },
    { name: 'a letter beyond f', service: `${bundleId}.${suffix24.slice(0, 23)}g`, own: false },
    { name: 'no dot', service: `${bundleId}${suffix24}0`, own: false },
    { name: 'another prefix', service: `${bundleId}x.${suffix24}`, own: false },
    { name: 'prefix in another case', service: `${bundleId.toUpperCase()}.${suffix24}`, own: false },
    { name: 'bare bundle identifier', service: bundleId, own: false },
    { name: 'storage service', service: 'Mirl Safe Storage', own: true },
    { name: 'storage service in another case', service: 'mirl safe storage', own: false },
    { name: '64-byte service', service: `${bundleId}.${suffix24}`.padEnd(64, '0'), own: false },
    { name: 'embedded NUL', service: `${bundleId}.${suffix24.slice(0, 23)}\0`, own: false },
    { name: 'trailing NUL', service: 'Mirl Safe Storage\0', own: false },
  ];
  for (const c of kCases) {
    const account = c.service.startsWith('Mirl') ? 'Mirl' : 'someone';
    if (c.own) {
      assert.deepEqual(audit.readOwn(c.service, account), { status: NOT_FOUND }, c.name);
      assert.deepEqual(audit.inspectOwn(c.service, account), missing, c.name);
    } else {
      refused(() => audit.readOwn(c.service, account), c.name);
      refused(() => audit.inspectOwn(c.service, account), c.name);
      refused(() => audit.inspectService(c.service), c.name);
    }
  }
});

test('the storage service takes only its two accounts; own services take any', () => {
  const storage = 'Mirl Safe Storage';
  for (const account of ['Mirl', 'Mirl Key']) {
    assert.deepEqual(audit.readOwn(storage, account), { status: NOT_FOUND }, account);
    assert.deepEqual(audit.inspectOwn(storage, account), missing, account);
  }
  for (const account of ['mirl', 'Mirl ', 'Mirl Key ', 'MirlKey', 'Other', 'Mirl\0']) {
    refused(() => audit.readOwn(storage, account), JSON.stringify(account));
    refused(() => audit.inspectOwn(storage, account), JSON.stringify(account));
  }
  refused(() => audit.inspectService(storage));

  const service = ownService();
  seed([{ service, account: 'Other', secret: 'x' }]);
  assert.equal(audit.readOwn(service, 'Other').status, 0);
  assert.deepEqual(audit.readOwn(service, 'Mirl Key'), { status: NOT_FOUND });
});

test('string arguments fit their buffers, are non-empty and carry no NUL', () => {
  const service = ownService();
  // The account buffer holds 1024 bytes of UTF-8: a multi-byte character
  // that crosses the limit is counted in bytes, not characters.
  assert.deepEqual(audit.readOwn(service, 'a'.repeat(1024)), { status: NOT_FOUND });
  assert.deepEqual(audit.readOwn(service, 'é'.repeat(512)), { status: NOT_FOUND });
  refused(() => audit.readOwn(service, 'a'.repeat(1025)), '1025-byte account');
  refused(() => audit.readOwn(service, `${'a'.repeat(1023)}é`), '1025 bytes in 1024 characters');
  refused(() => audit.inspectOwn(service, 'a'.repeat(1025)), '1025-byte account');
  refused(() => audit.readOwn(service, ''), 'empty account');
  refused(() => audit.readOwn('', 'someone'), 'empty service');
  // Without the NUL check this would be a search for a different account
  // and answer "not found" instead of refusing.
  refused(() => audit.readOwn(service, 'some\0one'), 'NUL inside the account');
  refused(() => audit.inspectOwn(service, 'some\0one'), 'NUL inside the account');
});

test('argument counts and types are exact', () => {
  const service = ownService();
  const notStrings = [undefined, null, 7, true, {}, [service], Buffer.from(service), Symbol('s')];
  for (const value of notStrings) {
    refused(() => audit.readOwn(value, 'someone'), `service ${String(value)}`);
    refused(() => audit.readOwn(service, value), `account ${String(value)}`);
    refused(() => audit.inspectOwn(value, 'someone'), `service ${String(value)}`);
    refused(() => audit.inspectOwn(service, value), `account ${String(value)}`);
    refused(() => audit.inspectService(value), `service ${String(value)}`);
    refused(() => audit.acquireMigrationLock(value), `directory ${String(value)}`);
  }
  refused(() => audit.readOwn());
  refused(() => audit.readOwn(service));
  refused(() => audit.readOwn(service, 'someone', 'extra'));
  refused(() => audit.inspectOwn(service));
  refused(() => audit.inspectOwn(service, 'someone', undefined));
  refused(() => audit.inspectService());
  refused(() => audit.inspectService(service, service));
  refused(() => audit.providerState(undefined));
  refused(() => audit.acquireMigrationLock());
  refused(() => audit.acquireMigrationLock(root, root));
  refused(() => audit.releaseMigrationLock());
  const handle = audit.acquireMigrationLock(root);
  refused(() => audit.releaseMigrationLock(handle, handle));
  audit.releaseMigrationLock(handle);
});

test('denyInteraction checks no arguments and reports success', () => {
  assert.equal(audit.denyInteraction(), true);
  assert.equal(audit.denyInteraction('anything', 1, {}), true);
});

test('migration-lock arguments: an absolute path that fits, and only this module\'s handles', () => {
  for (const directory of ['', 'relative/dir', './here', '~', `/${'d'.repeat(4095)}`]) {
    refused(() => audit.acquireMigrationLock(directory), JSON.stringify(directory.slice(0, 20)));
  }
  refused(() => audit.acquireMigrationLock(`${root}\0/elsewhere`), 'NUL inside the path');
  const lookalike = audit.acquireMigrationLock(root);
  for (const other of [{}, Object.create(lookalike), { ...lookalike }, 3, 'handle', null, [], () => 0]) {
    refused(() => audit.releaseMigrationLock(other), String(other));
  }
  // The refusals above did not release the real handle.
  refused(() => audit.acquireMigrationLock(root), 'still held');
  audit.releaseMigrationLock(lookalike);
});

test('providerState refuses in a process without the storage provider', () => {
  refused(() => audit.providerState());
});
