'use strict';
// The stalled-image flow of bench/web/stall.flow.yaml, written by hand with
// Playwright: the side the engine is measured against in bench/web/stall.sh.
//
// "Next page" is clicked, the page's text polled, the way Playwright's own
// `expect` does, until it shows "Welcome back" (its avatar never comes),
// then "Go" is clicked and the text polled for "Clicked it".
//
// Run with STALL_URL set to the start page's address and playwright-core on
// NODE_PATH (stall.sh does both). CHROME names the browser (default
// /usr/bin/chromium); no browser is ever downloaded. Exits 0 when every step
// passed, 1 with the failing step's error otherwise.

const { runFlow } = require('./common');

// Ten seconds for a text, as the engine; an action may take the engine's
// call limit, 30 s, so that a busy machine does not fail this side alone.
const ACT_MS = 30000;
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

async function flow(page, url) {
  await page.goto(url);
  await page.getByText('Next page', { exact: true }).click();
  await waitForText(page, 'Welcome back');
  await page.getByText('Go', { exact: true }).click();
  await waitForText(page, 'Clicked it');
}

runFlow('STALL_URL', ACT_MS, flow);
