// A run the user can follow, in Debian's chromium driven by playwright-core:
//   node progress.test.js RUN_HARNESS ARTIFACT_DIR
// Against the program with loopback fakes (run_harness.cpp), whose recipients answer with receipts,
// on the harness's driven clock, stepped by the test: a sheet of twenty rows, e-mail and WhatsApp
// mixed, four of which fail, sent at a pause of twenty seconds. During the run the page shows a
// bar, "baris k dari N" with the time left, the row being sent, the failed rows in red; a page
// opened in the middle shows the same at once. At the end, the summary and its chart by channel,
// with WhatsApp's delivered and read counts as the receipts come. Kept as screenshots (mid-run and
// at the end).
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { within, waitFor, waitLog, signInLinkFetch, withProgram, passPauses } = require("./helpers.js");

const [runHarness, artifacts] = process.argv.slice(2);
const BASE = "http://localhost:4444";
const RUN_DEADLINE = 60000;
const PAUSE = 20;

// The sheet (run_world.cpp, kProgressSheetID): row → [channel, fails].
const ROWS = [
  ["email", false], ["whatsapp", false], ["whatsapp", false], ["email", false], ["whatsapp", true],
  ["group", false], ["chat", false], ["email", true], ["whatsapp", false], ["whatsapp", false],
  ["sms", true], ["email", false], ["whatsapp", false], ["whatsapp", true], ["whatsapp", false],
  ["email", false], ["whatsapp", false], ["chat", false], ["email", false], ["whatsapp", false],
];
const pauses = (rows) => rows.filter(([c]) => c === "whatsapp" || c === "group" || c === "chat").length;
const failedUpTo = (n) => ROWS.slice(0, n).filter(([, f]) => f).length;
// Rows 1 to 8 go with five pauses; row 9 then waits for its own.
const MID_ROW = 9;

const standing = (page) =>
  page.evaluate(() => ({
    text: document.getElementById("progress-text").textContent,
    row: document.getElementById("progress-row").textContent,
    percent: document.querySelector("#run-progress .bar").getAttribute("aria-valuenow"),
    width: document.querySelector("#run-progress .fill").style.width,
    shown: !document.getElementById("run-box").classList.contains("hidden"),
  }));
const failedLines = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#log .line.failed")].reverse()
    .map((l) => l.textContent.replace(/^.*? - /, "")));
const chart = (page) =>
  page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#summary-chart .track")]
    .map((t) => [`${t.dataset.channel} ${t.dataset.kind}`, Number(t.dataset.count)])));
async function waitStanding(page, text) {
  await page.waitForFunction((t) => document.getElementById("progress-text").textContent === t, text,
                             { timeout: RUN_DEADLINE });
}

test("a twenty-row run followed on its bar, then summed up by channel", () =>
  withProgram({ bin: runHarness, prefix: "qm-e2e-progress-", env: { QM_CLOCK: "manual", QM_RECEIPTS: "1" }, artifacts },
              async ({ h, page, dir, shot }) => {
    const context = page.context();
    await signInLinkFetch(page, BASE, dir);
    await page.click("#settings-open");
    await page.fill("#set-pause", String(PAUSE));
    await page.click("#settings-save");
    await waitLog(page, "Pengaturan disimpan");
    await page.click("#settings-close");
    await page.fill("#sheet-url", "https://docs.google.com/spreadsheets/d/1QmProgressSheet-e2e/edit#gid=0");
    await page.click("#check");
    await waitLog(page, "Berhasil mendapatkan data spreadsheet 20 baris");
    assert.equal(pauses(ROWS), 13);

    // Row 1 (an e-mail) has gone; row 2 waits for its pause, and the page says so, with thirteen
    // pauses of twenty seconds ahead.
    await page.click("#send");
    await waitStanding(page, "baris 2 dari 20 · sisa ± 4 menit");
    assert.deepEqual(await standing(page), { text: "baris 2 dari 20 · sisa ± 4 menit",
                                             row: "Mengirim baris 2: 6281111111111", percent: "5", width: "5%",
                                             shown: true });

    // Up to row 9: two rows have failed, and their lines are red; the others are not.
    await passPauses(BASE, pauses(ROWS.slice(1, MID_ROW - 1)), { seconds: PAUSE });
    const mid = `baris ${MID_ROW} dari 20 · sisa ± 3 menit`;
    await waitStanding(page, mid);
    assert.deepEqual(await standing(page), { text: mid, row: "Mengirim baris 9: 6281111111111", percent: "40",
                                             width: "40%", shown: true });
    assert.equal(failedUpTo(MID_ROW - 1), 2);
    assert.deepEqual(await failedLines(page), [
      "Mengirim whatsapp ke 6289999999999 gagal : nomor ini tidak terdaftar di WhatsApp",
      "Mengirim email ke dodi@example.com gagal : open tidak-ada.pdf: No such file or directory",
    ]);
    assert.equal(await page.locator("#log .line:not(.failed)", { hasText: / berhasil$/ }).count(), 6);
    await shot(page, "progress-mid-run.png");

    // A page opened now shows where the run stands at once, before any further row.
    const other = await context.newPage();
    await other.goto(`${BASE}/`);
    await waitLog(other, "Terkoneksi dengan QuillMate.");
    assert.deepEqual(await standing(other), await standing(page));
    await page.close();

    // On to the last row: a single pause left, under a minute.
    await passPauses(BASE, pauses(ROWS.slice(MID_ROW - 1, 19)), { seconds: PAUSE });
    await waitStanding(other, "baris 20 dari 20 · sisa ± 20 detik");
    assert.equal((await standing(other)).row, "Mengirim baris 20: 6281111111111");
    await passPauses(BASE, 1, { seconds: PAUSE });
    await waitLog(other, "Selesai: 16 terkirim, 4 gagal");
    assert.deepEqual(await failedLines(other), [
      "Mengirim sms ke 6283333333333 gagal : saat ini tipe sms tidak didukung, tipe yang didukung hanya email, whatsapp, whatsapp.group dan chat",
      "Mengirim whatsapp ke 6289999999999 gagal : nomor ini tidak terdaftar di WhatsApp",
    ]);

    // The summary, and the chart: e-mail and WhatsApp sent and failed, then WhatsApp's receipts
    // as they come (Sari's five rows and the group are read, Dewi reads without telling).
    await waitFor(other, () => !document.getElementById("run-summary").classList.contains("hidden"));
    assert.equal(await other.locator("#run-progress").isVisible(), false);
    assert.equal(await other.textContent("#summary-text"),
                 "20 baris: 16 terkirim, 4 gagal, 0 dilewati, 0 belum dikirim");
    await waitFor(other, () => {
      const n = (k) => document.querySelector(`#summary-chart .track[data-channel="whatsapp"][data-kind="${k}"]`);
      return n("delivered") && n("delivered").dataset.count === "11" && n("read").dataset.count === "6";
    });
    assert.deepEqual(await chart(other), {
      // The row of a type no channel sends is in the run's count only.
      "email sent": 5, "email failed": 1, "whatsapp sent": 11, "whatsapp failed": 2,
      "whatsapp delivered": 11, "whatsapp read": 6,
    });
    // The bars are drawn to one scale: the longest is the largest count.
    const widths = await other.evaluate(() => Object.fromEntries([...document.querySelectorAll("#summary-chart .seg")]
      .map((s) => [`${s.parentElement.dataset.channel} ${s.parentElement.dataset.kind}`, s.style.width])));
    assert.deepEqual(widths, { "email sent": "45%", "email failed": "9%", "whatsapp sent": "100%",
                               "whatsapp failed": "18%", "whatsapp delivered": "100%", "whatsapp read": "55%" });
    await shot(other, "progress-finished.png");

    await other.click("#shutdown");
    assert.equal(await within(h.exited, "harness exit after shutdown"), 0);
  }));
