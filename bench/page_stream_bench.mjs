// A long answer streamed into the page: 40 kB as 8,000 tokens, four tokens to an animation
// frame, in Chromium on the page rig (the page under its real policy, the scripted bridge), with
// the browser's own clock so that frames come as they do on screen. Measured in the page: the
// script time of each frame's tokens plus the page's own work in that frame's animation
// callbacks (where it lays the log out to scroll it). The figure is the last thousand tokens'
// time per token over the first thousand's, in the same run.
//
//   node bench/page_stream_bench.mjs     (MIRVAL_BUILD_DIR: the build whose page is served)
//
// Prints its report and "summary <key> <value>" lines for bench/summary.
import { fileURLToPath } from 'node:url';
import { chromium } from '../tests/page/node_modules/playwright-core/index.mjs';
import { CHROMIUM_ARGS, READY, bornStatus } from '../tests/page/harness.mjs';
import { startServer } from '../tests/page/serve.mjs';

const TOKENS = 8000;
const PER_FRAME = 4;
const SLICE = 1000;
const fakeBridge = fileURLToPath(new URL('../tests/page/fake-bridge.js', import.meta.url));

// Five characters a token; a paragraph of about 400 characters, then a blank line.
function tokenAt(i) {
  const word = ['mira', 'says', 'that', 'rain', 'fell'][i % 5];
  return (i % 80 === 79 ? word + '\n\n' : word + ' ').slice(0, 5);
}

// Runs in the page: streams the tokens, PER_FRAME to a frame, and gives each token's share of
// the time spent, one figure per SLICE tokens.
function streamInPage([conversation, tokens, perFrame, slice]) {
  const figures = [];
  let spent = 0;
  let seq = 0;
  return (async () => {
    for (let i = 0; i < tokens.length; i += perFrame) {
      // The next frame's callbacks: this one runs before the page's, the one asked for after
      // the tokens runs after it. Once both have run, the loop goes on within that frame.
      let before = 0;
      const opened = new Promise((resolve) => requestAnimationFrame(() => { before = performance.now(); resolve(); }));
      const start = performance.now();
      for (const text of tokens.slice(i, i + perFrame)) {
        window.__fake.emit('engine://converse', { conversation, seq: seq++, line: { t: 'token', text } });
      }
      spent += performance.now() - start;
      let after = 0;
      const closed = new Promise((resolve) => requestAnimationFrame(() => { after = performance.now(); resolve(); }));
      await opened;
      await closed;
      spent += after - before;
      if ((i + perFrame) % slice === 0) {
        figures.push(spent / slice);
        spent = 0;
      }
    }
    return figures;
  })();
}

async function main() {
  const server = await startServer();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    const page = await (await browser.newContext({ viewport: { width: 900, height: 640 } })).newPage();
    await page.addInitScript({ path: fakeBridge });
    await page.addInitScript((status) => {
      window.__fake.set('engine_status', { value: status.ready });
      window.__fake.set('engine_call:status', { value: status.born });
      window.__fake.set('engine_converse', { hold: true });
    }, { ready: READY, born: bornStatus() });
    await page.goto(server.url + '/index.html');
    await page.waitForFunction(() => !document.getElementById('chat').classList.contains('hidden'));
    await page.fill('#text', 'Tell me a long story.');
    await page.press('#text', 'Enter');
    const conversation = await page.evaluate(() => convId);
    const tokens = Array.from({ length: TOKENS }, (_, i) => tokenAt(i));
    const slices = await page.evaluate(streamInPage, [conversation, tokens, PER_FRAME, SLICE]);
    const expected = tokens.join('');
    const shown = await page.evaluate(() => document.querySelector('#log .msg.being .answer').textContent);
    if (shown !== expected) throw new Error('the answer on the page is not the streamed text');

    console.log('script time per token, each thousand tokens (ms):');
    slices.forEach((ms, n) => console.log(`  tokens ${n * SLICE + 1}-${(n + 1) * SLICE}: ${ms.toFixed(4)}`));
    const ratio = slices.at(-1) / slices[0];
    console.log(`answer ${expected.length} characters; last thousand / first thousand: ${ratio.toFixed(2)}`);
    console.log(`summary page_stream_first_ms_per_token ${slices[0].toFixed(4)}`);
    console.log(`summary page_stream_last_ms_per_token ${slices.at(-1).toFixed(4)}`);
    console.log(`summary page_stream_last_over_first ${ratio.toFixed(3)}`);
  } finally {
    await browser.close();
    await server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
