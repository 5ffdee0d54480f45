'use strict';
// The long-page flow of bench/web/orders.flow.yaml, written by hand with
// Playwright: the side the engine is measured against in bench/web/orders.sh.
//
// A note is typed into the "Note" field (click, then key by key, as the
// engine types), the "Save" button pressed, and the page's text polled, the
// way Playwright's own `expect` does, until it shows the saved note; twice.
//
// Run with ORDERS_URL set to the page's address and playwright-core on
// NODE_PATH (orders.sh does both). CHROME names the browser (default
// /usr/bin/chromium); no browser is ever downloaded. Exits 0 when every step
// passed, 1 with the failing step's error otherwise.

const { runFlow, waitForText } = require('./common');

// An action may take the engine's call limit, 30 s, so that a busy machine
// does not fail this side alone.
const ACT_MS = 30000;

async function flow(page, url) {
  // A long page takes long to load on a busy machine: the engine's 30 s.
  await page.goto(url, { timeout: 30000 });
  for (const note of ['first', 'second']) {
    const field = page.getByLabel('Note', { exact: true });
    await field.click();
    await page.keyboard.type(note);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await waitForText(page, 'Saved note ' + note);
  }
}

runFlow('ORDERS_URL', ACT_MS, flow);
