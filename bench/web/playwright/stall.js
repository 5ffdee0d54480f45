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

const { runFlow, waitForText } = require('./common');

// An action may take the engine's call limit, 30 s, so that a busy machine
// does not fail this side alone.
const ACT_MS = 30000;

async function flow(page, url) {
  await page.goto(url);
  await page.getByText('Next page', { exact: true }).click();
  await waitForText(page, 'Welcome back');
  await page.getByText('Go', { exact: true }).click();
  await waitForText(page, 'Clicked it');
}

runFlow('STALL_URL', ACT_MS, flow);
