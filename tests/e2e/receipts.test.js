// What became of every WhatsApp row, the way a user sees it, in Debian's chromium driven by
// playwright-core:
//   node receipts.test.js RUN_HARNESS ARTIFACT_DIR
// The harness's recipients answer what they read (QM_RECEIPTS): Sari's devices with delivery and
// read receipts, Dewi, who turned read receipts off, with delivery receipts only. During the run
// the page shows the run's counts as receipts come in; the history shows each row's status with
// its times (a group row with its members' devices); the program started again on its database
// shows the same. Kept as screenshots.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { start, within, waitFor, waitLog, isBusy, signInLinkFetch, withProgram, passPauses, setClock } =
  require("./helpers.js");

const [runHarness, artifacts] = process.argv.slice(2);
const BASE = "http://localhost:4444";
// A whole run under the sanitizers, its pauses passing on the driven clock.
const RUN_DEADLINE = 60000;

const rowTexts = (page) => page.locator("#run-rows-list li").allTextContents();
const deliveryStates = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#run-rows-list li")].map((l) => l.dataset.delivery));
const historyCounts = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#runs-list tr")].map((tr) =>
    [tr.children[10].textContent, tr.children[11].textContent]));

// Each row of the world's sheet: what its status says, and the shape of its status text.
const T = "\\d[^·]*";  // a time
const WANT = [
  ["sent", new RegExp(`^Baris 1 - email ke budi@example\\.com : terkirim ${T}$`)],
  ["read", new RegExp(`^Baris 2 - whatsapp ke 081111111111 : terkirim ${T} · diterima ${T} · dibaca ${T}$`)],
  ["read", new RegExp(`^Baris 3 - whatsapp ke \\+6281111111111 : terkirim ${T} · diterima ${T} · dibaca ${T}$`)],
  ["delivered", new RegExp(`^Baris 4 - whatsapp ke 6282222222222 : terkirim ${T} · diterima ${T}$`)],
  ["read", new RegExp(`^Baris 5 - whatsapp.group ke 120363000000000042@g\\.us : terkirim ${T} · ` +
                      `diterima ${T}\\(3 perangkat\\) · dibaca ${T}\\(2 perangkat\\)$`)],
  ["delivered", new RegExp(`^Baris 6 - chat ke 6282222222222 : terkirim ${T} · diterima ${T}$`)],
  ["failed", /^Baris 7 - sms ke 6283333333333 : gagal \(/],
  ["failed", /^Baris 8 - whatsapp ke /],
  ["failed", /^Baris 9 - whatsapp ke 6281111111111 : gagal \(/],
  ["sent", new RegExp(`^Baris 10 - email ke citra@example\\.com : terkirim ${T}$`)],
  ["failed", /^Baris 11 - email ke dodi@example\.com : gagal \(/],
  ["read", new RegExp(`^Baris 12 - whatsapp ke 081111111111 : terkirim ${T} · diterima ${T} · dibaca ${T}$`)],
];

async function expectRows(page) {
  await waitFor(page, () => document.querySelectorAll("#run-rows-list li").length === 12);
  assert.deepEqual(await deliveryStates(page), WANT.map(([state]) => state));
  const texts = await rowTexts(page);
  WANT.forEach(([, shape], i) => assert.match(texts[i], shape));
}

test("each WhatsApp row delivered and read, live, in the history, after a restart", () =>
  withProgram({ bin: runHarness, prefix: "qm-e2e-receipts-", env: { QM_RECEIPTS: "1", QM_CLOCK: "manual" }, artifacts },
              async (ctx) => {
    const { page, dir, shot } = ctx;
    await signInLinkFetch(page, BASE, dir);

    // The counts show up while the run goes on: the first WhatsApp row's receipts come back
    // while the next row's pause waits for the clock.
    await page.click("#send");
    await passPauses(BASE, 1);
    await page.locator("#deliveries").waitFor({ state: "visible", timeout: RUN_DEADLINE });
    assert.equal(await isBusy(page, "send"), true, "receipts shown during the run");
    await setClock(BASE, "auto");
    await page.waitForFunction(() => / - Selesai: \d+ terkirim, \d+ gagal$/.test(document.querySelector("#log .line").textContent),
                               null, { timeout: RUN_DEADLINE });
    // Six WhatsApp rows left; all delivered; Dewi's two are not read.
    await waitFor(page, () => document.getElementById("deliveries-text").textContent ===
                              "Pengiriman no 1: 6 dari 6 pesan WhatsApp diterima, 4 dibaca");
    await shot(page, "receipts-summary.png");

    await page.click("#deliveries-rows");
    await expectRows(page);
    assert.deepEqual(await historyCounts(page), [["6 dari 6", "4"]]);
    await shot(page, "receipts-rows.png");

    // Started again on the same database: the same statuses, from the journal.
    await page.click("#shutdown");
    assert.equal(await within(ctx.h.exited, "harness exit after shutdown"), 0);
    ctx.h = start(runHarness, dir, {}, /listening on 4444/);
    await ctx.h.ready;
    await page.reload();
    await waitLog(page, "Terkoneksi dengan QuillMate.");
    await page.click("#history");
    await waitFor(page, () => document.querySelectorAll("#runs-list tr[data-run]").length === 1);
    assert.deepEqual(await historyCounts(page), [["6 dari 6", "4"]]);
    await page.click("#runs-list tr[data-run='1']");
    await expectRows(page);
    await shot(page, "receipts-after-restart.png");

    await page.click("#shutdown");
    assert.equal(await within(ctx.h.exited, "harness exit after shutdown"), 0);
  }));
