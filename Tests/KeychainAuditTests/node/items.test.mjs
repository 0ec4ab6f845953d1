// readOwn, inspectOwn and inspectService against items seeded into the
// stand-in keychain with every access-list layout the partition reading
// must accept or refuse.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import {
  ANY, audit, DECRYPT, hash, NOT_FOUND, ownService, PARTITION_ID, partitionDescription,
  partitionEntry, plistXml, refused, seed, usualAccess,
} from './support.mjs';

const teamAndPlatform = ['teamid:ABCDE12345', 'apple:', 'apple-tool:'];

test('readOwn returns a copy of the secret, or the keychain status', () => {
  const service = ownService();
  const binary = Buffer.from([0, 1, 2, 255, 0, 128]);
  const largest = Buffer.alloc(1048576, 0x5a);
  seed([
    { service, account: 'binary', secret: binary, access: usualAccess([`cdhash:${hash('a')}`]) },
    { service, account: 'largest', secret: largest },
    { service, account: 'too large', secret: Buffer.alloc(1048577, 1) },
    { service, account: 'empty', secret: '' },
    { service: 'Mirl Safe Storage', account: 'Mirl Key', secret: 'stored key' },
  ]);
  const read = audit.readOwn(service, 'binary');
  assert.deepEqual(Object.keys(read), ['status', 'bytes']);
  assert.equal(read.status, 0);
  assert.ok(Buffer.isBuffer(read.bytes));
  assert.deepEqual(read.bytes, binary);
  assert.deepEqual(audit.readOwn(service, 'largest').bytes, largest);
  // Without a provider in the process the storage item is read like any other.
  assert.deepEqual(audit.readOwn('Mirl Safe Storage', 'Mirl Key').bytes, Buffer.from('stored key'));

  const absent = audit.readOwn(service, 'nobody');
  assert.deepEqual(absent, { status: NOT_FOUND });
  assert.equal('bytes' in absent, false);
  refused(() => audit.readOwn(service, 'empty'), 'empty secret');
  refused(() => audit.readOwn(service, 'too large'), 'secret over 1 MiB');
});

test('reads never prompt: an item that needs consent fails instead of asking', () => {
  const service = ownService();
  seed([{ service, account: 'guarded', secret: 'hidden', confirm: true,
    access: usualAccess([`cdhash:${hash('c')}`]) }]);
  assert.deepEqual(audit.readOwn(service, 'guarded'), { status: -25308 });
  // Inspection reads no secret, so the item is inspected without consent.
  assert.deepEqual(audit.inspectOwn(service, 'guarded'), { status: 0, partitions: [hash('c')] });
  assert.equal(fs.existsSync(process.env.MIRL_ALERT_RECORD), false, 'no prompt was shown');
});

test('a failure to switch interaction off is the read status and refuses inspection', (t) => {
  const service = ownService();
  seed([{ service, account: 'present', secret: 'value', access: usualAccess([`cdhash:${hash('d')}`]) }]);
  process.env.MIRL_KEYCHAIN_INTERACTION_STATUS = '-25291';
  t.after(() => delete process.env.MIRL_KEYCHAIN_INTERACTION_STATUS);
  assert.equal(audit.denyInteraction(), false);
  assert.deepEqual(audit.readOwn(service, 'present'), { status: -25291 });
  refused(() => audit.inspectOwn(service, 'present'));
  refused(() => audit.inspectService(service));
});

test('inspectOwn lists the cdhash partitions of well-formed access lists', () => {
  const kCases = [
    { name: 'hashes among team and platform entries',
      access: usualAccess(['teamid:ABCDE12345', `cdhash:${hash('0')}`, 'apple:', `cdhash:${hash('9f')}`]),
      partitions: [hash('0'), hash('9f')] },
    { name: 'team identifier only', access: usualAccess(['teamid:ABCDE12345']), partitions: [] },
    { name: 'team and platform entries only', access: usualAccess(teamAndPlatform), partitions: [] },
    { name: 'partition entry alone', access: [partitionEntry([`cdhash:${hash('e')}`])],
      partitions: [hash('e')] },
    { name: 'partition entry first of 64', access: [partitionEntry([`cdhash:${hash('1')}`]),
      ...Array.from({ length: 63 }, () => ({ tags: [DECRYPT], description: 'x' }))],
      partitions: [hash('1')] },
    { name: 'other entry with 128 authorizations', access: [
      { tags: Array.from({ length: 128 }, (_, i) => i + 1),
        description: '' }, partitionEntry([`cdhash:${hash('2')}`])], partitions: [hash('2')] },
    { name: 'uppercase hexadecimal description',
      access: [{ tags: [PARTITION_ID],
        description: partitionDescription([`cdhash:${hash('3')}`]).toUpperCase() }],
      partitions: [hash('3')] },
    { name: '64 hashes', access: usualAccess(Array.from({ length: 64 },
      (_, i) => `cdhash:${i.toString(16).padStart(40, '0')}`)),
    partitions: Array.from({ length: 64 }, (_, i) => i.toString(16).padStart(40, '0')) },
  ];
  for (const c of kCases) {
    const service = ownService();
    seed([{ service, account: 'app', secret: 'v', access: c.access }]);
    assert.deepEqual(audit.inspectOwn(service, 'app'), { status: 0, partitions: c.partitions },
      c.name);
  }
});

// Access lists whose partitions cannot be trusted: inspection refuses them
// rather than report a partial list.
const kBrokenAccess = [
  { name: 'no access entries', access: [] },
  { name: 'no partition entry', access: [{ tags: [ANY], description: '' }] },
  { name: 'duplicate hash', access: usualAccess([`cdhash:${hash('a')}`, `cdhash:${hash('a')}`]) },
  { name: 'uppercase hash', access: usualAccess([`cdhash:${hash('A')}`]) },
  { name: 'hash one short', access: usualAccess([`cdhash:${hash('b').slice(1)}`]) },
  { name: 'hash one long', access: usualAccess([`cdhash:${hash('b')}0`]) },
  { name: 'hash with a non-hex letter', access: usualAccess([`cdhash:${hash('g')}`]) },
  { name: 'partition entry with a second authorization',
    access: [{ tags: [PARTITION_ID, DECRYPT], description: partitionDescription([`cdhash:${hash('c')}`]) }] },
  { name: 'two partition entries',
    access: [partitionEntry([`cdhash:${hash('c')}`]), partitionEntry([`cdhash:${hash('d')}`])] },
  { name: 'two partition entries, second malformed',
    access: [partitionEntry([`cdhash:${hash('c')}`]), { tags: [PARTITION_ID], description: 'zz' }] },
  { name: '65 access entries', access: [partitionEntry([`cdhash:${hash('1')}`]),
    ...Array.from({ length: 64 }, () => ({ tags: [DECRYPT], description: '' }))] },
  { name: 'entry with 129 authorizations', access: [
    { tags: Array.from({ length: 129 }, (_, i) => i + 1),
      description: '' }, partitionEntry([`cdhash:${hash('2')}`])] },
  { name: 'description of odd length', access: [{ tags: [PARTITION_ID],
    description: `${partitionDescription([`cdhash:${hash('4')}`])}0` }] },
  { name: 'description not hexadecimal', access: [{ tags: [PARTITION_ID],
    description: partitionDescription([`cdhash:${hash('4')}`]).replace(/^../, 'zz') }] },
  { name: 'description not ASCII', access: [{ tags: [PARTITION_ID], description: 'é0' }] },
  { name: 'empty description', access: [{ tags: [PARTITION_ID], description: '' }] },
  { name: 'description not a property list',
    access: [{ tags: [PARTITION_ID], description: Buffer.from('not a plist').toString('hex') }] },
  { name: 'no Partitions key', access: [{ tags: [PARTITION_ID], description: Buffer.from(
    plistXml('<dict><key>Other</key><array><string>apple:</string></array></dict>')).toString('hex') }] },
  { name: 'a second key', access: [{ tags: [PARTITION_ID], description: Buffer.from(plistXml(
    '<dict><key>Partitions</key><array><string>apple:</string></array><key>More</key><true/></dict>'))
    .toString('hex') }] },
  { name: 'empty partition array', access: usualAccess([]) },
  { name: '65 partitions', access: usualAccess(Array.from({ length: 65 }, () => 'apple:')) },
  { name: 'a partition of 129 characters', access: usualAccess([`teamid:${'A'.repeat(122)}`]) },
  { name: 'an empty partition', access: usualAccess(['']) },
  { name: 'a partition that is not ASCII', access: usualAccess(['teamid:é']) },
  { name: 'a partition that is not a string', access: [{ tags: [PARTITION_ID], description:
    Buffer.from(plistXml('<dict><key>Partitions</key><array><integer>1</integer></array></dict>'))
      .toString('hex') }] },
  { name: 'partitions not an array', access: [{ tags: [PARTITION_ID], description: Buffer.from(
    plistXml('<dict><key>Partitions</key><string>apple:</string></dict>')).toString('hex') }] },
];

test('inspectOwn refuses every malformed access list', () => {
  for (const c of kBrokenAccess) {
    const service = ownService();
    seed([{ service, account: 'app', secret: 'v', access: c.access }]);
    refused(() => audit.inspectOwn(service, 'app'), c.name);
  }
});

test('inspectOwn answers a missing item with an empty list', () => {
  const service = ownService();
  seed([{ service, account: 'someone else', secret: 'v', access: usualAccess([`cdhash:${hash('f')}`]) }]);
  const answer = audit.inspectOwn(service, 'app');
  assert.deepEqual(answer, { status: NOT_FOUND, partitions: [] });
  assert.ok(Array.isArray(answer.partitions));
});

test('inspectService lists every item of the service in order', () => {
  const service = ownService();
  const other = ownService();
  seed([
    { service, account: 'first', secret: 'a', access: usualAccess([`cdhash:${hash('1')}`]) },
    { service: other, account: 'elsewhere', secret: 'b', access: usualAccess([`cdhash:${hash('2')}`]) },
    { service, account: 'zweite – ü', secret: 'c', access: usualAccess(teamAndPlatform) },
    { service, account: 'a'.repeat(1024), secret: 'd',
      access: usualAccess([`cdhash:${hash('3')}`, `cdhash:${hash('4')}`]) },
  ]);
  assert.deepEqual(audit.inspectService(service), [
    { account: 'first', partitions: [hash('1')] },
    { account: 'zweite – ü', partitions: [] },
    { account: 'a'.repeat(1024), partitions: [hash('3'), hash('4')] },
  ]);
  assert.deepEqual(audit.inspectService(ownService()), []);
});

test('inspectService refuses the whole service for one bad item', () => {
  const kCases = [
    { name: 'a third attribute: a second, equal service', attributes: [['svce', null]] },
    { name: 'a third attribute: a second account', attributes: [['acct', 'again']] },
    { name: 'account of 1025 bytes', account: 'a'.repeat(1025) },
    { name: 'account not UTF-8', account: Buffer.from([0x61, 0xff, 0x62]) },
    { name: 'broken partitions', access: usualAccess([`cdhash:${hash('a')}`, `cdhash:${hash('a')}`]) },
    { name: 'no partition entry', access: [{ tags: [ANY], description: '' }] },
  ];
  for (const c of kCases) {
    const service = ownService();
    const attributes = (c.attributes ?? []).map(([tag, value]) => [tag, value ?? service]);
    seed([
      { service, account: 'good', secret: 'a', access: usualAccess([`cdhash:${hash('1')}`]) },
      { service, account: c.account ?? 'bad', secret: 'b', attributes,
        access: c.access ?? usualAccess([`cdhash:${hash('2')}`]) },
    ]);
    refused(() => audit.inspectService(service), c.name);
  }
});

test('inspectService returns at most 4096 items and refuses a 4097th', () => {
  const service = ownService();
  const items = Array.from({ length: 4096 }, (_, i) => ({
    service, account: `account ${i}`, secret: 's', access: [partitionEntry([`cdhash:${hash('7')}`])],
  }));
  seed(items);
  const listed = audit.inspectService(service);
  assert.equal(listed.length, 4096);
  assert.deepEqual(listed[4095], { account: 'account 4095', partitions: [hash('7')] });
  seed([{ service, account: 'one more', secret: 's', access: [partitionEntry(['apple:'])] }]);
  refused(() => audit.inspectService(service));
});
