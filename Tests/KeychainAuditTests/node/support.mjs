// Shared pieces of the add-on's Node.js tests: a private home and keychain
// store per test file, the add-on itself, seeding items through the
// stand-in's seeding tool, and the partition descriptions the keychain keeps.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

export const root = fs.mkdtempSync(path.join(os.tmpdir(), 'mirl-audit-'));
fs.chmodSync(root, 0o700);
process.env.HOME = root;
process.env.MIRL_KEYCHAIN_STORE = path.join(root, 'keychain.sqlite');
process.env.MIRL_ALERT_RECORD = path.join(root, 'alerts');
process.on('exit', () => fs.rmSync(root, { recursive: true, force: true }));

const require = createRequire(import.meta.url);
export const addonPath = process.env.MIRL_KEYCHAIN_AUDIT;
export const audit = require(addonPath);
export const bundleId = process.env.MIRL_HOST_BUNDLE_ID;
assert.ok(bundleId, 'MIRL_HOST_BUNDLE_ID names the host app');

export const REFUSED = 'Mirl legacy credential access refused';
export const NOT_FOUND = -25300;
export const PARTITION_ID = 0x10002;
export const DECRYPT = 11;
export const ANY = 1;

// The call throws the module's one error: that exact message and no code.
export function refused(call, why) {
  assert.throws(call, (error) => {
    assert.ok(error instanceof Error, why);
    assert.equal(error.message, REFUSED, why);
    assert.equal(error.code, undefined, why);
    return true;
  }, why);
}

let serial = 0;
// A fresh service of the host app's own form: the bundle identifier, a dot
// and 24 lowercase hexadecimal digits.
export function ownService() {
  serial += 1;
  return `${bundleId}.${(process.pid * 65536 + serial).toString(16).padStart(24, '0')}`;
}

export function hash(seed) {
  return seed.repeat(40).slice(0, 40);
}

const escapeXml = (text) =>
  text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

export function plistXml(body) {
  return '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" ' +
    '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
    `<plist version="1.0">${body}</plist>\n`;
}

// The description of a partition entry: the hexadecimal text of the XML
// property list {"Partitions": [...]}.
export function partitionDescription(partitions) {
  const strings = partitions.map((p) => `<string>${escapeXml(p)}</string>`).join('');
  return Buffer.from(plistXml(`<dict><key>Partitions</key><array>${strings}</array></dict>`))
    .toString('hex');
}

export const partitionEntry = (partitions) => ({
  tags: [PARTITION_ID],
  description: partitionDescription(partitions),
});

// The access list a keychain gives an item its app created: an entry for
// any use, one for decryption by trusted apps, and the partition entry.
export function usualAccess(partitions) {
  return [
    { tags: [ANY], description: '' },
    { tags: [DECRYPT], description: 'Mirl' },
    partitionEntry(partitions),
  ];
}

const hex = (value) => {
  const bytes = Buffer.isBuffer(value) ? value : Buffer.from(value ?? '');
  return bytes.length === 0 ? '-' : bytes.toString('hex');
};

// Stores the items, replacing any with the same service and account. Each
// item: { service, account, secret, confirm, attributes: [[tag, value]],
// access: [{ tags: [numbers], description: string }] }.
export function seed(items) {
  const lines = [];
  for (const item of items) {
    lines.push(`item ${hex(item.service)} ${hex(item.account)} ${hex(item.secret)}`);
    if (item.confirm) lines.push('confirm');
    for (const [tag, value] of item.attributes ?? []) lines.push(`attribute ${tag} ${hex(value)}`);
    for (const entry of item.access ?? []) {
      const tags = entry.tags.length === 0 ? '-' : entry.tags.join(',');
      lines.push(`acl ${tags} ${hex(entry.description)}`);
    }
  }
  execFileSync(process.env.MIRL_KEYCHAIN_SEED, { input: lines.join('\n') + '\n' });
}

export function openDescriptors() {
  return fs.readdirSync('/proc/self/fd').length;
}
