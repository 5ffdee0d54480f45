'use strict';
// What the hand-written Playwright sides of the web benchmarks share: the
// engine's browser, the run of one flow in it, and the wait for a text.

const { chromium } = require('playwright-core');

async function main(urlVar, actMs, flow) {
  const url = process.env[urlVar];
  if (!url) throw new Error(`${urlVar} is not set`);
  // The engine's browser: the same binary, headless, the same window size,
  // the sandbox off only for root.
  const browser = await chromium.launch({
    executablePath: process.env.CHROME || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: ['--no-first-run', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--window-size=1280,720'],
    timeout: 20000,
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    page.setDefaultTimeout(actMs);
    await flow(page, url);
    await context.close();
  } finally {
    await browser.close();
  }
}

// Runs `flow(page, url)` on a fresh page of the engine's browser, with the
// address from the environment variable `urlVar` and `actMs` as the longest
// wait of an action; the process exits 0 when the flow passed, 1 with its
// error otherwise.
function runFlow(urlVar, actMs, flow) {
  main(urlVar, actMs, flow).then(
    () => process.exit(0),
    (e) => {
      console.error(`playwright flow failed: ${e && e.stack ? e.stack : e}`);
      process.exit(1);
    });
}

// Polls the page's text, the way Playwright's own `expect` does, until it
// shows `want`: ten seconds at most, as the engine's checks.
const CHECK_MS = 10000;
const POLL_MS = [100, 250, 500, 1000];

async function waitForText(page, want) {
  const deadline = Date.now() + CHECK_MS;
  for (let i = 0; ; i++) {
    if (await page.getByText(want).count() > 0) return;
    if (Date.now() >= deadline) throw new Error(`the page did not show "${want}" within ${CHECK_MS} ms`);
    await new Promise((r) => setTimeout(r, POLL_MS[Math.min(i, POLL_MS.length - 1)]));
  }
}

module.exports = { runFlow, waitForText };
