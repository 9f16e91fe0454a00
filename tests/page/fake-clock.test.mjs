// The rig's fake clock on a slow machine: however long the way from its start to its pause
// takes, it stops, and stays where it stopped.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, pauseClock } from './harness.mjs';

let browser;
before(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
});
after(() => browser?.close());

test('a clock whose pause comes later than a second after its start still stops', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.clock.install({ time: Date.parse('2026-03-01T10:00:00Z') });
  await sleep(1500);  // a load that took longer than the second the rig allows for it
  const before = await page.evaluate(() => Date.now());
  await pauseClock(page);
  const stopped = await page.evaluate(() => Date.now());
  assert.ok(stopped >= before, 'the clock went back');
  await sleep(200);
  assert.equal(await page.evaluate(() => Date.now()), stopped, 'the clock still runs');
  await context.close();
});
