// The page's four scripts under the policy the shell serves: each runs, and a script whose text
// differs by one byte from what was hashed is blocked alone and reported.
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { bornStatus, CHROMIUM_ARGS, installPausedClock, openChat, usePages } from './harness.mjs';
import { serveAsset, startServer } from './serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const NOT_YET = { reject: 'This feature is not available yet.' };
const SCRIPTS = ['main', 'machine-check', 'backup-and-support', 'computer-mode'];
// A status that each script answers visibly: a graphics card in use, a mode to introduce.
const STATUS = bornStatus({
  machine: { runs_on: 'graphics_card', gpu: { in_use: true, device: 'Radeon' } },
  mode: { mode: 'gpu', introduced: false, local_converses: true },
});

let browser;
let server;
before(async () => {
  server = await startServer();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// The served page with one byte of the n-th inline script changed (none for -1).
function servedWithChange(n) {
  const asset = serveAsset('/index.html');
  const html = asset.body.toString('utf8');
  const bodies = [...html.matchAll(/<script\b[^>]*>/gi)].map((m) => m.index + m[0].length);
  assert.equal(bodies.length, SCRIPTS.length, 'the page holds four inline scripts');
  if (n < 0) return { ...asset, body: html };
  const at = bodies[n];
  assert.equal(html[at], '\n');
  return { ...asset, body: html.slice(0, at) + ' ' + html.slice(at + 1) };
}

async function load(served) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await installPausedClock(page);
  await page.addInitScript({ path: join(here, 'fake-bridge.js') });
  await page.addInitScript((status) => {
    window.__fake.set('engine_status', { value: { ready: true, error: null, warnings: [] } });
    window.__fake.set('engine_call:status', { value: status });
  }, STATUS);
  await page.route('**/index.html', (route) => route.fulfill({ status: served.status, headers: served.headers, body: served.body }));
  await page.goto(server.url + '/index.html');
  await page.clock.runFor(1000);
  const ran = await page.evaluate(() => ({
    main: typeof showRelease === 'function',
    'machine-check': document.getElementById('machine-check-speed').textContent !== '',
    'backup-and-support': document.documentElement.dataset.beingTransfer === 'false',
    'computer-mode': !document.getElementById('this-computer').classList.contains('hidden'),
  }));
  const violations = await page.evaluate(() => window.__fake.violations);
  await context.close();
  return { ran, violations };
}

test('each script runs under the served policy; an altered one is blocked alone and reported', async (t) => {
  for (let n = -1; n < SCRIPTS.length; n++) {
    await t.test(n < 0 ? 'as built' : SCRIPTS[n] + ' altered', async () => {
      const { ran, violations } = await load(servedWithChange(n));
      assert.deepEqual(ran, Object.fromEntries(SCRIPTS.map((name, i) => [name, i !== n])));
      assert.equal(violations.length, n < 0 ? 0 : 1, violations.join('; '));
      if (n >= 0) assert.match(violations[0], /^script-src/);
    });
  }
});

const open = usePages();

test('a shell whose update, backup and diagnostics commands are not built yet still boots the page', async (t) => {
  const missing = ['update_status', 'postpone_update', 'install_update', 'release_info', 'release_seen',
    'documents_in_onedrive', 'choose_export_folder', 'backup_being', 'choose_being_backup', 'restore_being',
    'export_diagnostics'];
  const rig = await openChat(open, t, STATUS, Object.fromEntries(missing.map((c) => [c, NOT_YET])));
  await rig.tick(6000);
  assert.ok(await rig.visible('chat'));
  assert.equal(await rig.text('app-version'), '0.3.6');
  assert.equal(await rig.visible('update-ready'), false);
  assert.equal(await rig.visible('export-onedrive'), false);
  await rig.run(() => document.getElementById('support-diagnostics').click());
  assert.equal(await rig.text('support-err'), 'Diagnostics could not be exported. Try again.');
  assert.equal(await rig.run(() => document.documentElement.dataset.beingTransfer), 'false');
  assert.deepEqual(
    (await rig.calls()).filter((c) => missing.includes(c.command)).map((c) => c.command).filter((v, i, a) => a.indexOf(v) === i).sort(),
    ['documents_in_onedrive', 'export_diagnostics', 'release_info', 'update_status'],
  );
});
