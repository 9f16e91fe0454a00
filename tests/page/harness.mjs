// One Chromium per test file, one fresh page per test: the page served under its real policy,
// the scripted bridge in place before the page's scripts, timers on the fake clock. Any policy
// violation, console error or uncaught exception fails the test that caused it.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { buildDir, startServer } from './serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const outputDir = join(buildDir, 'test-output');
const START = Date.parse('2026-03-01T10:00:00Z');

// Chromium still asks its own services for form hints and component updates despite the switches
// that turn background work off: no name resolves, so nothing leaves the machine; the page is served
// from 127.0.0.1 itself.
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-features=AutofillServerCommunication', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

// Registers the browser and the server for the calling test file; returns a function that opens
// a page: open({answers, bridge}) where answers maps bridge keys to an answer or a list of them.
export function usePages() {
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
  return async (t, { answers = {}, bridge = true, viewport } = {}) => {
    const context = await browser.newContext({ viewport: viewport || { width: 900, height: 640 } });
    const page = await context.newPage();
    const rig = new Rig(page);
    t.after(async () => {
      await rig.assertClean();
      await context.close();
    });
    // Time stands still unless a test moves it: only runFor() fires timers.
    await installPausedClock(page);
    if (bridge) {
      await page.addInitScript({ path: join(here, 'fake-bridge.js') });
      await page.addInitScript((preset) => {
        for (const [key, value] of Object.entries(preset)) window.__fake.set(key, ...[].concat(value));
      }, answers);
    }
    await page.goto(server.url + '/index.html');
    await rig.settle();
    return rig;
  };
}

// Installs the fake clock at START and stops it a second later. The clock runs with real time
// until it stops, and on a loaded machine the way there may take longer than that second.
export async function installPausedClock(page) {
  await page.clock.install({ time: START });
  await pauseClock(page);
}

// Stops the installed clock a second after START, or a second after its present time when that
// is already past.
export async function pauseClock(page) {
  let at = START + 1000;
  for (;;) {
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (!String(e.message).includes('Cannot fast-forward to the past')) throw e;
      at = (await page.evaluate(() => Date.now())) + 1000;
    }
  }
}

// Shorthands for bridge answers.
export const ok = (value) => ({ value });
export const no = (text) => ({ reject: text });
export const hold = { hold: true };

class Rig {
  constructor(page) {
    this.page = page;
    this.problems = [];
    page.on('console', (m) => {
      if (m.type() === 'error') this.problems.push('console: ' + m.text());
    });
    page.on('pageerror', (e) => this.problems.push('page error: ' + e.message));
  }

  async assertClean() {
    const violations = await this.page.evaluate(() => (window.__fake ? window.__fake.violations : [])).catch(() => []);
    assert.deepEqual([...this.problems, ...violations], [], 'the page reported problems');
  }

  // Lets promise chains that the page started run to their end.
  async settle() {
    for (let i = 0; i < 3; i++) await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }

  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  set(key, ...answers) {
    return this.page.evaluate(([k, list]) => window.__fake.set(k, ...list), [key, answers]);
  }

  async release(key, answer) {
    await this.page.evaluate(([k, a]) => window.__fake.release(k, a), [key, answer]);
    await this.settle();
  }

  async emit(payload, event = 'engine://converse') {
    await this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
    await this.settle();
  }

  calls(key) {
    return this.page.evaluate((k) => window.__fake.calls.filter((c) => !k || c.key === k), key);
  }

  // Runs page code (a function or an expression text) and settles what it started.
  async run(fn, arg) {
    const value = await this.page.evaluate(fn, arg);
    await this.settle();
    return value;
  }

  // Draws a status reply, or says one engine event, as the poll and the stream do.
  draw(status) {
    return this.run((s) => renderTruth(s), status);
  }

  say(line) {
    return this.run((l) => truth(l), line);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  visible(id) {
    return this.page.evaluate((i) => {
      const node = document.getElementById(i);
      return !!node && !node.closest('.hidden') && getComputedStyle(node).display !== 'none';
    }, id);
  }

  state() {
    return this.page.evaluate(() => ({
      kind: document.querySelector('#state .dot').className.replace('dot', '').trim(),
      text: document.getElementById('state-text').textContent,
    }));
  }

  notes() {
    return this.page.evaluate(() =>
      Array.from(document.querySelectorAll('#log .note')).map((n) => [n.className.replace('note', '').trim(), n.textContent]),
    );
  }

  async screenshot(name) {
    mkdirSync(outputDir, { recursive: true });
    await this.page.screenshot({ path: join(outputDir, name + '.png') });
  }
}

// Engine status replies used across the files.
export const READY = { ready: true, error: null, warnings: [], download_start: null };
export function bornStatus(extra = {}) {
  return {
    born: true,
    name: 'Ada',
    nature: 'calm',
    edition: 'vesk',
    brains: { order: ['claude', 'local'], active: null },
    machine: { runs_on: 'graphics_card' },
    local_brain: { state: 'ready', answering: 'model', model: 'qwen-7b' },
    summary: { revision: 0 },
    degradation: 'D0',
    reason: null,
    closed: false,
    ...extra,
  };
}

// The Vault's view of two cloud brains, one with a key and one without, and the local one.
export const BRAINS = {
  brains: [
    { id: 'claude', local: false, model: 'claude-sonnet', has_key: true, egress: true, available: true, host: 'api.anthropic.com', secret: 'anthropic_key' },
    { id: 'gpt', local: false, model: 'gpt-4o', has_key: false, egress: false, available: false, host: 'api.openai.com', secret: 'openai_key' },
    { id: 'local', local: true, model: 'qwen-7b', available: true },
  ],
  active: 'claude',
  order: ['claude', 'gpt', 'local'],
  local_converses: true,
};

// A page booted into the conversation screen.
export async function openChat(open, t, status = bornStatus(), more = {}) {
  return open(t, { answers: { engine_status: ok(READY), 'engine_call:status': ok(status), ...more } });
}
