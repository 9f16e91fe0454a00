// A long answer streamed into the page: 40 kB as 8,000 tokens, four tokens to an animation
// frame, in Chromium on the page rig (the page under its real policy, the scripted bridge), with
// the browser's own clock so that frames come as they do on screen. Measured in the page: the
// script time of each frame's tokens plus the page's own work in that frame's animation
// callbacks (where it lays the log out to scroll it). The figure is the last thousand tokens'
// time per token over the first thousand's, in the same run. Then the same for two answers of
// 200 kB that never break their line, one of Latin letters and one of Hebrew, each in a page of
// its own, twenty tokens to a frame.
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

// 200 kB of letters with no blank and no line break, five letters a token.
function lineTokens(letters) {
  return Array.from({ length: 40000 }, (_, i) => Array.from({ length: 5 }, (_, j) => letters[(i * 5 + j) % letters.length]).join(''));
}

const CASES = [
  { key: 'page_stream', what: '40 kB answer in paragraphs', tokens: Array.from({ length: TOKENS }, (_, i) => tokenAt(i)), perFrame: PER_FRAME },
  { key: 'page_stream_latin_line', what: '200 kB of Latin letters on one line', tokens: lineTokens('abcdefghijklmnopqrstuvwxyz'), perFrame: 20 },
  { key: 'page_stream_hebrew_line', what: '200 kB of Hebrew letters on one line', tokens: lineTokens('אבגדהוזחטיכלמנסעפצקרשת'), perFrame: 20 },
];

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

// Streams one case into a fresh page and checks that the page shows it whole and in order.
async function measure(browser, server, { tokens, perFrame }) {
  const context = await browser.newContext({ viewport: { width: 900, height: 640 } });
  try {
    const page = await context.newPage();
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
    const slices = await page.evaluate(streamInPage, [conversation, tokens, perFrame, SLICE]);
    const shown = await page.evaluate(() => document.querySelector('#log .msg.being .answer').textContent);
    if (shown !== tokens.join('')) throw new Error('the answer on the page is not the streamed text');
    return slices;
  } finally {
    await context.close();
  }
}

async function main() {
  const server = await startServer();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    for (const c of CASES) {
      const slices = await measure(browser, server, c);
      console.log(`${c.what}, ${c.tokens.length} tokens, ${c.perFrame} to a frame; script time per token, each thousand tokens (ms):`);
      slices.forEach((ms, n) => console.log(`  tokens ${n * SLICE + 1}-${(n + 1) * SLICE}: ${ms.toFixed(4)}`));
      const ratio = slices.at(-1) / slices[0];
      console.log(`answer ${c.tokens.join('').length} characters; last thousand / first thousand: ${ratio.toFixed(2)}`);
      console.log(`summary ${c.key}_first_ms_per_token ${slices[0].toFixed(4)}`);
      console.log(`summary ${c.key}_last_ms_per_token ${slices.at(-1).toFixed(4)}`);
      console.log(`summary ${c.key}_last_over_first ${ratio.toFixed(3)}`);
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
