'use strict';
// The shop flow of bench/web/shop.trace.jsonl, step for step, written by hand
// with Playwright: the side the engine's replay is measured against.
//
// Each trace step has its Playwright counterpart: a type_text step clicks
// the field and types the text key by key (the engine clicks, selects what
// the field holds and sends one key event per character; the fields start
// empty), a click is a click (two of them load a new page: a link, and a
// form's submit button), the dropdown step chooses its option, the
// checkbox step checks, and each assert step polls its reading the way
// Playwright's own `expect` does until it holds or its ten seconds pass.
//
// Run with SHOP_URL set to the server's base address and playwright-core on
// NODE_PATH (bench/web/run.sh does both). CHROME names the browser
// (default /usr/bin/chromium); no browser is ever downloaded. Exits 0 when
// every step passed, 1 with the failing step's error otherwise.

const { runFlow } = require('./common');

// The engine's waits: five seconds for an element to act on (the traces'
// element_exists preconditions), ten for an assertion.
const ACT_MS = 5000;
const CHECK_MS = 10000;
// The pauses of Playwright's `expect` between readings.
const POLL_MS = [100, 250, 500, 1000];

// The shortest wait one reading gets, however close the deadline.
const READ_MIN_MS = 100;

// Takes readings with `read(timeout)` until `holds(reading)` or the
// deadline; then throws with the last reading (or the last reading's error:
// an element that never appeared).
async function poll(what, read, holds) {
  const deadline = Date.now() + CHECK_MS;
  let last = 'no reading';
  for (let i = 0; ; i++) {
    try {
      const value = await read(Math.max(READ_MIN_MS, deadline - Date.now()));
      if (holds(value)) return;
      last = JSON.stringify(value);
    } catch (e) {
      last = e && e.message ? e.message.split('\n')[0] : String(e);
    }
    if (Date.now() >= deadline) throw new Error(`${what} did not hold within ${CHECK_MS} ms; last read: ${last}`);
    await new Promise((r) => setTimeout(r, POLL_MS[Math.min(i, POLL_MS.length - 1)]));
  }
}

const textOf = (locator) => (timeout) => locator.textContent({ timeout });
const contains = (want) => (text) => text !== null && text.includes(want);

async function typeInto(page, locator, text) {
  await locator.click();
  await page.keyboard.type(text);
}

async function flow(page, base) {
  await page.goto(base + '/shop.html');

  await typeInto(page, page.getByRole('textbox', { name: 'Username', exact: true }), 'clerk');
  await typeInto(page, page.locator('#password'), 's3cret');
  await page.locator('#sign-in').click();
  await poll('greeting', textOf(page.locator('#greeting')), contains('Signed in as clerk'));

  for (const [sku, quantity] of [['mug', '2'], ['teapot', '1'], ['tea', '3']]) {
    await typeInto(page, page.locator('#qty-' + sku), quantity);
    await page.locator('#add-' + sku).click();
  }
  const lines = page.locator('#cart tbody tr');
  await poll('cart lines', () => lines.count(), (n) => n === 3);
  await poll('cart total', textOf(page.locator('#cart-total')), (t) => t !== null && t.trim() === 'Total: 54.50');

  await page.locator('#checkout').click();
  await typeInto(page, page.getByRole('textbox', { name: 'Delivery address', exact: true }), '1 Harbour Road');
  await page.getByRole('combobox', { name: 'Delivery', exact: true }).selectOption('Express');
  await page.locator('#terms').check();
  await page.locator('#place-order').click();
  const body = page.locator('body');
  await poll('page text', (timeout) => body.innerText({ timeout }), contains('Thank you'));
  await poll('confirmation', textOf(page.locator('#confirmation')),
             contains('placed: 3 lines, total 59.40, delivery to 1 Harbour Road'));

  // The receipt is a page of its own; its form posts and loads another.
  await page.locator('#receipt-link').click();
  await poll('receipt total', textOf(page.locator('#receipt-total')), contains('Total: 59.40'));
  await typeInto(page, page.locator('#comment'), 'Quick delivery');
  await page.locator('#send-feedback').click();
  await poll('feedback', textOf(page.locator('#feedback')), contains('your comment: Quick delivery'));
}

runFlow('SHOP_URL', ACT_MS, flow);
