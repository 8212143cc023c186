// A whole send run the way a user does it, in Debian's chromium driven by playwright-core:
//   node run.test.js RUN_HARNESS ARTIFACT_DIR
// The harness is the program as it runs, on localhost:4444, with Google and WhatsApp pointed at
// loopback fakes. The test signs in through the fake consent page, links WhatsApp by reading the
// page's QR image with zbar-tools' zbarimg and handing it to the fake phone, fetches a sheet of a
// dozen mixed rows, presses send, and checks the page's log, the busy button, and what Gmail and
// every WhatsApp device received. The pauses before WhatsApp rows run on the harness's driven
// clock. The page at the end of the run is kept as a screenshot.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { DEADLINE, within, readQR, waitFor, waitLabel, waitLog, isBusy, getJSON, signInLinkFetch, withProgram,
        passPauses, setClock } = require("./helpers.js");

const [runHarness, artifacts] = process.argv.slice(2);
const BASE = "http://localhost:4444";
// The pauses pass on the driven clock; a run still takes a while under the sanitizers.
const RUN_DEADLINE = 60000;
// The WhatsApp rows of the world's sheet: each waits its pause first.
const WHATSAPP_ROWS = 8;
const finishedLine = () => / - Selesai: \d+ terkirim, \d+ gagal$/.test(document.querySelector("#log .line").textContent);

// The log's lines, oldest first, without their time stamps.
const logLines = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#log .line")].reverse().map((l) => l.textContent.replace(/^.*? - /, "")));

test("sign in, link, fetch a sheet, send every row", () =>
  withProgram({ bin: runHarness, prefix: "qm-e2e-run-", env: { QM_CLOCK: "manual" }, artifacts }, async ({ h, page, dir, shot }) => {
    const get = async (route) => {
      const r = await fetch(`${BASE}${route}`);
      return { status: r.status, body: await r.text() };
    };
    await page.goto(`${BASE}/`);
    await waitLog(page, "Terkoneksi dengan QuillMate.");

    // Google: the button leads through the consent page and back to the page, signed in.
    await page.click("#google");
    await waitLabel(page, "google", "ani@example.com");
    assert.equal(new URL(page.url()).host, "localhost:4444");
    await page.locator("#google-logout").waitFor({ state: "visible", timeout: DEADLINE });

    // WhatsApp: the phone reads the code off the page's image.
    await page.click("#whatsapp");
    await waitFor(page, () => document.querySelectorAll("#log img").length === 1);
    const code = readQR(await page.locator("#log img").first().getAttribute("src"), dir);
    const scanned = await get(`/test/scan?code=${encodeURIComponent(code)}`);
    assert.equal(scanned.status, 200, scanned.body);
    await waitLabel(page, "whatsapp", "6281234567890");

    // The sheet.
    await page.fill("#sheet-url", "https://docs.google.com/spreadsheets/d/1QmRunSheet-e2e/edit#gid=0");
    assert.equal(await page.inputValue("#sheet-range"), "Sheet1!A2:E");
    await page.click("#check");
    await waitLog(page, "Berhasil mendapatkan data spreadsheet 12 baris");

    // The run: the button stays busy through every row until the last line. The first row is an
    // e-mail; the second waits for its pause.
    const before = (await logLines(page)).length;
    await page.click("#send");
    assert.equal(await isBusy(page, "send"), true);
    await page.waitForFunction((n) => document.querySelectorAll("#log .line").length > n, before,
                               { timeout: RUN_DEADLINE });
    assert.equal(await isBusy(page, "send"), true, "busy during the second row's pause");
    await passPauses(BASE, WHATSAPP_ROWS);
    await page.waitForFunction(finishedLine, null, { timeout: RUN_DEADLINE });
    await waitFor(page, () => !document.querySelector("#send .label").classList.contains("hidden"));
    assert.equal(await isBusy(page, "send"), false);

    const expected = JSON.parse((await get("/test/expected")).body).map(([, message]) => message);
    assert.deepEqual((await logLines(page)).slice(before), expected, "one line per row, in order, then finished");
    assert.deepEqual(JSON.parse((await get("/test/check")).body), [], "what Gmail and the devices received");

    await shot(page, "run-finished.png");

    // A second run of the same rows, which the program asks about first ("Kirim semua" sends them
    // all again), and the page reloaded in the middle of it, during the second row's pause: the
    // new page shows the run as busy until its last line.
    await page.click("#send");
    await page.locator("#send-all").waitFor({ state: "visible", timeout: DEADLINE });
    await page.click("#send-all");
    await waitFor(page, (t) => [...document.querySelectorAll("#log .line")].filter((l) => l.textContent.endsWith(t)).length === 2,
                  " - Mengirim email ke budi@example.com berhasil");
    await page.reload();
    await waitLog(page, "Terkoneksi dengan QuillMate.");
    await waitFor(page, () => document.querySelectorAll("#log .line").length > 1);
    assert.equal(await isBusy(page, "send"), true, "a run under way after the reload");
    await setClock(BASE, "auto");
    await page.waitForFunction(finishedLine, null, { timeout: RUN_DEADLINE });
    assert.equal(await isBusy(page, "send"), false);

    await page.click("#shutdown");
    assert.equal(await within(h.exited, "harness exit after shutdown"), 0);
  }));

// Cells that hold markup are shown as text in the row's line, never taken as the page's markup
// or dropped; with them, the rows whose lines must say what happened (a number without WhatsApp,
// numbers as people write them, a number with letters).
test("each row's line shows its cells as text and tells what happened", () =>
  withProgram({ bin: runHarness, prefix: "qm-e2e-truth-", artifacts }, async ({ h, page, dir, shot }) => {
    await signInLinkFetch(page, BASE, dir);
    await page.fill("#sheet-url", "https://docs.google.com/spreadsheets/d/1QmTruthSheet-e2e/edit#gid=0");
    await page.click("#check");
    await waitLog(page, "Berhasil mendapatkan data spreadsheet 9 baris");

    const before = (await logLines(page)).length;
    await page.click("#send");
    await page.waitForFunction(finishedLine, null, { timeout: RUN_DEADLINE });
    const expected = (await getJSON(BASE, "/test/expected?sheet=truth")).map(([, message]) => message);
    assert.deepEqual((await logLines(page)).slice(before), expected, "each line as the row's cells read");
    // The run's lines hold no element at all: the <img> and <b> of the cells are text.
    const elements = await page.evaluate((n) => [...document.querySelectorAll("#log .line")].reverse().slice(n)
      .flatMap((l) => [...l.querySelectorAll("*")].filter((e) => e.tagName !== "BR").map((e) => e.outerHTML)), before);
    assert.deepEqual(elements, []);

    await shot(page, "run-truth.png");
    await page.click("#shutdown");
    assert.equal(await within(h.exited, "harness exit after shutdown"), 0);
  }));
