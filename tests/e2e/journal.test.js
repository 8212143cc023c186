// What makes a send run safe, the way a user meets it, in Debian's chromium driven by
// playwright-core:
//   node journal.test.js RUN_HARNESS ARTIFACT_DIR
// Against the program with loopback fakes (run_harness.cpp), on one working folder and so one
// database throughout: a run stopped with "Berhenti"; resumed, then killed (SIGKILL) while a row
// is recorded as "sending" but has not left, and the program started again; the notice of the
// interrupted run, "Lanjutkan", and the e-mail row whose fate is uncertain sent again; the repeat
// question for the same sheet, answered both ways; the history of the runs and of their rows.
// Every row must reach Gmail or its devices exactly once per run that sends it, across the kill.
// Each of these is kept as a screenshot. The pauses before WhatsApp rows run on the harness's
// driven clock: stepped by the test where the stop must come during one, passing by themselves
// elsewhere.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { start, within, waitFor, waitLabel, waitLog, isBusy, getJSON, signInLinkFetch, withProgram, passPauses,
        setClock } = require("./helpers.js");

const [runHarness, artifacts] = process.argv.slice(2);
const BASE = "http://localhost:4444";
// A whole run under the sanitizers, its pauses passing on the driven clock.
const RUN_DEADLINE = 60000;
// The harness holds the run here (the e-mail to citra@example.com), "sending" in the journal.
const HOLD_ROW = 10;

const logLines = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#log .line")].reverse().map((l) => l.textContent.replace(/^.*? - /, "")));
const newLines = async (page, before) => (await logLines(page)).slice(before);
// Until a run ends ("finished" or the stop record) in a line after the first `before` ones.
async function untilRunEnds(page, before) {
  await page.waitForFunction((n) => {
    const lines = [...document.querySelectorAll("#log .line")];
    return lines.slice(0, lines.length - n).some((l) => / - (Selesai: \d+ terkirim, \d+ gagal|Pengiriman dihentikan : .*)$/.test(l.textContent));
  }, before, { timeout: RUN_DEADLINE });
}
// Resolves once the harness printed a line matching `pattern`.
function untilOutput(h, pattern, timeout) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (!pattern.test(h.output())) return;
      clearTimeout(timer);
      h.child.stdout.off("data", check);
      resolve();
    };
    const timer = setTimeout(() => {
      h.child.stdout.off("data", check);
      reject(new Error(`no output matching ${pattern}; got ${h.output()}`));
    }, timeout);
    h.child.stdout.on("data", check);
    check();
  });
}
const visible = (page, selector) => page.locator(selector).isVisible();
const texts = (page, selector) => page.locator(selector).allTextContents();
const states = (page) => page.evaluate(() => [...document.querySelectorAll("#run-rows-list li")].map((l) => l.dataset.state));
// The history table as text, one array of cells per run, without the two times and the receipt
// counts (the fakes here send no receipts; receipts.test.js covers them).
const runsTable = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#runs-list tr")].map((tr) =>
    [...tr.children].map((td) => td.textContent).filter((_, i) => ![1, 2, 10, 11].includes(i))));

test("stop, kill and resume, the repeat question, the history", () =>
  withProgram({ bin: runHarness, prefix: "qm-e2e-journal-", env: { QM_HOLD_ROW: String(HOLD_ROW), QM_CLOCK: "manual" },
                artifacts }, async (ctx) => {
    const { page, dir, shot } = ctx;
    const sent = [];
    page.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(f.payload)));
    await signInLinkFetch(page, BASE, dir);

    const expected = (await getJSON(BASE, "/test/expected")).map(([, message]) => message);
    const rows = expected.slice(0, -1);
    assert.equal(rows.length, 12);
    const rowStates = (await getJSON(BASE, "/test/expected")).slice(0, -1).map(([status]) => (status === "sending" ? "sent" : "failed"));
    const sentCount = rowStates.filter((s) => s === "sent").length;
    const failedCount = rows.length - sentCount;

    // (a) Stopped during the pause before the third row, a WhatsApp row: two rows have left.
    assert.equal(await visible(page, "#stop"), false, "no stop button while idle");
    let before = (await logLines(page)).length;
    await page.click("#send");
    await passPauses(BASE, 1);
    await waitLog(page, rows[1]);
    // The third row's pause has begun and waits for the clock.
    await passPauses(BASE, 1, { seconds: 0 });
    assert.equal(await visible(page, "#stop"), true, "the stop button during the run");
    await page.click("#stop");
    await untilRunEnds(page, before);
    assert.deepEqual(await newLines(page, before),
                     [rows[0], rows[1], "Pengiriman dihentikan : 2 baris terkirim, 10 baris belum dikirim"]);
    assert.equal(await isBusy(page, "send"), false);
    assert.equal(await visible(page, "#stop"), false);
    assert.equal(await page.textContent("#notice-text"), "Pengiriman terhenti di baris 3 dari 12");
    assert.equal(await visible(page, "#resume"), true);
    assert.equal(await visible(page, "#notice-uncertain"), false);
    await shot(page, "journal-stopped.png");

    // (b) Resumed: rows 3 to 9 go, then the harness holds row 10 after recording it as
    // "sending", and the process is killed there.
    before = (await logLines(page)).length;
    await setClock(BASE, "auto");
    const held = untilOutput(ctx.h, new RegExp(`held at row ${HOLD_ROW}\\n`), RUN_DEADLINE);
    await page.click("#resume");
    assert.equal(await visible(page, "#notice"), false);
    await held;
    await waitLog(page, rows[HOLD_ROW - 2]);
    assert.deepEqual(await newLines(page, before), rows.slice(2, HOLD_ROW - 1));
    assert.equal(await isBusy(page, "send"), true, "the held run is still busy");
    assert.equal(await visible(page, "#stop"), true);
    ctx.h.child.kill("SIGKILL");
    assert.equal(await within(ctx.h.exited, "harness killed"), null);
    await waitLog(page, "Koneksi dengan QuillMate telah dihentikan.");

    // Started again in the same folder: the page that connects is told where the run broke off.
    ctx.h = start(runHarness, dir, {}, /listening on 4444/);
    await ctx.h.ready;
    await page.reload();
    await waitLog(page, "Terkoneksi dengan QuillMate.");
    await waitFor(page, () => !document.getElementById("notice").classList.contains("hidden"));
    assert.equal(await page.textContent("#notice-text"), `Pengiriman terhenti di baris ${HOLD_ROW} dari 12`);
    assert.equal(await visible(page, "#resume"), true);
    assert.equal(await visible(page, "#notice-uncertain"), false);
    assert.equal(await isBusy(page, "send"), false);
    await waitLabel(page, "google", "ani@example.com");
    await waitLabel(page, "whatsapp", "6281234567890");
    await shot(page, "journal-interrupted.png");

    // The journal as the kill left it: the run still "running", row 10 "sending".
    await page.click("#history");
    await waitFor(page, () => document.querySelectorAll("#runs-list tr").length === 1);
    const sentBefore = rowStates.slice(0, HOLD_ROW - 1).filter((s) => s === "sent").length;
    const failedBefore = HOLD_ROW - 1 - sentBefore;
    assert.deepEqual(await runsTable(page), [
      ["1", "1QmRunSheet-e2e Sheet1!A2:E", "12", String(sentBefore), String(failedBefore), "0", "0",
       String(12 - HOLD_ROW + 1), "berjalan"],
    ]);
    await page.click("#runs-list tr");
    await waitFor(page, () => document.querySelectorAll("#run-rows-list li").length === 12);
    assert.deepEqual(await states(page),
                     [...rowStates.slice(0, HOLD_ROW - 1), "sending", ...Array(12 - HOLD_ROW).fill("pending")]);

    // "Lanjutkan": the e-mail that may have left is not sent again on its own, the rest goes.
    before = (await logLines(page)).length;
    await page.click("#resume");
    await untilRunEnds(page, before);
    assert.deepEqual(await newLines(page, before), [
      "Mengirim email ke citra@example.com belum pasti : periksa folder Terkirim, lalu kirim ulang atau tandai terkirim",
      ...rows.slice(HOLD_ROW),
      `Selesai: ${sentCount - 1} terkirim, ${failedCount} gagal`,
    ]);
    assert.equal(await visible(page, "#notice"), true);
    assert.equal(await visible(page, "#notice-resume"), false, "nothing left to resume");
    assert.deepEqual(await texts(page, "#uncertain li"), [`Baris ${HOLD_ROW} - citra@example.com`]);
    await shot(page, "journal-uncertain.png");

    // It never left (the kill came first), so "Kirim ulang" is the right answer.
    before = (await logLines(page)).length;
    await page.click("#resend");
    await untilRunEnds(page, before);
    assert.deepEqual(await newLines(page, before), [rows[HOLD_ROW - 1], `Selesai: ${sentCount} terkirim, ${failedCount} gagal`]);
    assert.equal(await visible(page, "#notice"), false);
    assert.deepEqual(await getJSON(BASE, "/test/check"), [], "every row once, across the kill");

    // (c) The same sheet again: the program asks first, and the send button is idle meanwhile.
    await page.click("#check");
    await waitLog(page, "Berhasil mendapatkan data spreadsheet 12 baris");
    const question = `${sentCount} dari 12 baris sudah pernah dikirim ke penerima yang sama. ` +
                     "Kirim hanya baris yang baru, atau kirim semua lagi?";
    await page.click("#send");
    await waitFor(page, () => !document.getElementById("confirm").classList.contains("hidden"));
    assert.equal(await page.textContent("#confirm-text"), question);
    await waitFor(page, () => !document.querySelector("#send .label").classList.contains("hidden"));
    assert.equal(await visible(page, "#stop"), false);
    await shot(page, "journal-repeat.png");
    await page.click("#send-cancel");
    assert.equal(await visible(page, "#confirm"), false);

    // "Kirim baris baru saja": the rows sent before are left out, the failed ones are tried (and
    // fail) again; nothing more reaches anyone.
    before = (await logLines(page)).length;
    await page.click("#send");
    await waitFor(page, () => !document.getElementById("confirm").classList.contains("hidden"));
    await page.click("#send-new");
    await untilRunEnds(page, before);
    assert.deepEqual(await newLines(page, before), [
      question,
      ...rows.map((m, i) => (rowStates[i] === "sent" ? m.replace(/ berhasil$/, " dilewati : sudah pernah dikirim") : m)),
      `Selesai: 0 terkirim, ${failedCount} gagal`,
    ]);
    assert.deepEqual(await getJSON(BASE, "/test/check"), [], "nothing new delivered");

    // "Kirim semua": every row once more.
    before = (await logLines(page)).length;
    await page.click("#send");
    await waitFor(page, () => !document.getElementById("confirm").classList.contains("hidden"));
    await page.click("#send-all");
    await untilRunEnds(page, before);
    assert.deepEqual(await newLines(page, before), [question, ...expected]);
    assert.deepEqual(await getJSON(BASE, "/test/check?times=2"), [], "every row twice, once per run");

    // (d) The history: newest first, with the counts of each run; a run's rows on a click.
    await page.click("#history");
    await waitFor(page, () => document.querySelectorAll("#runs-list tr").length === 3);
    const source = "1QmRunSheet-e2e Sheet1!A2:E";
    const n = (x) => String(x);
    assert.deepEqual(await runsTable(page), [
      ["3", source, "12", n(sentCount), n(failedCount), "0", "0", "0", "selesai"],
      ["2", source, "12", "0", n(failedCount), n(sentCount), "0", "0", "selesai"],
      ["1", source, "12", n(sentCount), n(failedCount), "0", "0", "0", "selesai"],
    ]);
    await page.click("#runs-list tr[data-run='2']");
    await waitFor(page, () => document.getElementById("run-rows-title").textContent === "Baris pengiriman no 2:");
    assert.deepEqual(await states(page), rowStates.map((s) => (s === "sent" ? "skipped" : "failed")));
    await page.click("#runs-list tr[data-run='1']");
    await waitFor(page, () => document.getElementById("run-rows-title").textContent === "Baris pengiriman no 1:");
    assert.deepEqual(await states(page), rowStates);
    const first = (await texts(page, "#run-rows-list li"))[0];
    assert.match(first, /^Baris 1 - email ke budi@example\.com : terkirim \d[^·]*$/);
    await shot(page, "journal-history.png");

    // What the page asked for, in order.
    assert.deepEqual(sent.filter((f) => !/get_google_user_data|get_whatsapp_qr_code|get_sheet_data/.test(f)), [
      '{"status":"send"}', '{"status":"stop"}', '{"status":"resume"}',
      '{"status":"get_runs"}', '{"status":"get_run_rows","run_id":1}', '{"status":"resume"}',
      '{"status":"resolve_uncertain","uncertain_action":"resend"}',
      '{"status":"send"}', '{"status":"send"}', '{"status":"send","send_mode":"new"}',
      '{"status":"send"}', '{"status":"send","send_mode":"all"}',
      '{"status":"get_runs"}', '{"status":"get_run_rows","run_id":2}', '{"status":"get_run_rows","run_id":1}',
    ]);

    await page.click("#shutdown");
    assert.equal(await within(ctx.h.exited, "harness exit after shutdown"), 0);
  }));
