// The demo as a newcomer meets it, in Debian's chromium driven by playwright-core:
//   node demo.test.js DEMO_BINARY ARTIFACT_DIR
// quillmate-demo runs the real program against its simulated Google and WhatsApp; ctest runs
// this where no real host can be reached (offline.sh). The page carries the demo's banner and
// the sample sheet; sign-in goes through the simulated consent page; the simulated phone scans
// the QR code by itself; the whole sheet is sent and the recipients' devices answer with
// delivered and read receipts. Screenshots of each step are kept as artifacts.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { within, waitFor, waitLabel, waitLog, isBusy, withProgram } = require("./helpers.js");

const [demo, artifacts] = process.argv.slice(2);
const PORT = 4445;
const BASE = `http://localhost:${PORT}`;
const BANNER = "MODE DEMO — tidak ada pesan yang benar-benar dikirim";
// Six WhatsApp rows with three-second pauses, on wall time.
const RUN_DEADLINE = 60000;

const logLines = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#log .line")].reverse().map((l) => l.textContent.replace(/^.*? - /, "")));

// An earlier demo's database in the folder is dropped: the simulated services start empty.
function earlierDemo(dir) {
  fs.mkdirSync(path.join(dir, "data"));
  fs.writeFileSync(path.join(dir, "data", "quillmate.db"), "left by an earlier demo");
}

test("the demo sends its whole sample sheet, from the link to the read receipts", () =>
  withProgram({ bin: demo, prefix: "qm-e2e-demo-", prepare: earlierDemo, pattern: /http server started on 127\.0\.0\.1:4445/,
                args: (dir) => ["--data-dir", path.join(dir, "data"), "--no-browser"], artifacts },
              async ({ h, page, dir, shot }) => {
    const data = path.join(dir, "data");
    assert.match(h.output(), new RegExp(`^${BANNER}\nData folder: ${data}\n`));
    await page.goto(`${BASE}/`);
    await waitLog(page, "Terkoneksi dengan QuillMate.");
    assert.equal(await page.locator("#demo").textContent(), BANNER);
    assert.ok(await page.locator("#demo").isVisible());
    assert.equal(await page.inputValue("#sheet-url"),
                 "https://docs.google.com/spreadsheets/d/1QuillMate-demo-sheet/edit?usp=sharing");
    await shot(page, "demo-1-start.png");

    await page.click("#google");
    await waitLabel(page, "google", "ani@example.com");
    assert.equal(new URL(page.url()).host, `localhost:${PORT}`);

    // The code shows, and the phone scans it a few seconds later without any help.
    await page.click("#whatsapp");
    await waitFor(page, () => document.querySelectorAll("#log img").length === 1);
    await shot(page, "demo-2-qr.png");
    await waitLabel(page, "whatsapp", "6281234567890");

    await page.click("#check");
    await waitLog(page, "Berhasil mendapatkan data spreadsheet 10 baris");

    const before = (await logLines(page)).length;
    await page.click("#send");
    assert.equal(await isBusy(page, "send"), true);
    await page.waitForFunction(() => / - Selesai: \d+ terkirim, \d+ gagal$/.test(document.querySelector("#log .line").textContent),
                               null, { timeout: RUN_DEADLINE });
    const lines = (await logLines(page)).slice(before);
    assert.deepEqual(lines.slice(0, 8), [
      "Mengirim email ke budi@example.com berhasil",
      "Mengirim whatsapp ke 081111111111 berhasil",
      "Mengirim whatsapp ke +6281111111111 berhasil",
      "Mengirim whatsapp ke 6282222222222 berhasil",
      "Mengirim whatsapp.group ke 120363000000000077@g.us berhasil",
      "Mengirim chat ke 6283333333333 berhasil",
      "Mengirim email ke citra@example.com berhasil",
      "Mengirim whatsapp ke 6282222222222 berhasil",
    ]);
    assert.match(lines[8], /^Mengirim whatsapp ke 6283333333333 gagal : Tidak dapat membuka tidak-ada\.pdf/);
    assert.deepEqual(lines.slice(9), ["Mengirim email ke dodi@example.com berhasil", "Selesai: 9 terkirim, 1 gagal"]);
    await shot(page, "demo-3-finished.png");

    // Every WhatsApp message arrives; Dewi has read receipts off, the others read theirs.
    await waitFor(page, () => document.getElementById("deliveries-text").textContent ===
                              "Pengiriman no 1: 6 dari 6 pesan WhatsApp diterima, 4 dibaca");
    await page.click("#deliveries-rows");
    await waitFor(page, () => document.querySelectorAll("#run-rows-list li").length === 10);
    const states = await page.evaluate(() => [...document.querySelectorAll("#run-rows-list li")].map((l) => l.dataset.delivery));
    assert.deepEqual(states, ["sent", "read", "read", "delivered", "read", "read", "sent", "delivered", "failed", "sent"]);
    await shot(page, "demo-4-receipts.png");

    await page.click("#shutdown");
    assert.equal(await within(h.exited, "demo exit after shutdown"), 0);
  }));
