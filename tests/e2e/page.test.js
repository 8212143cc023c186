// Browser tests of the page: Debian's chromium driven by playwright-core.
//   node page.test.js QUILLMATE HARNESS ARTIFACT_DIR
// The real program checks start-up, the first record, the records the buttons send and shutdown;
// the harness (the same page and server with a scripted session) pushes the records that need
// Google or WhatsApp behind them and reports what the page sent, as the server received it.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { DEADLINE, tempDir, start, within, browser, label, waitFor, waitLabel, waitLog, topLogLine, isBusy } =
  require("./helpers.js");

const [quillmate, harness, artifacts] = process.argv.slice(2);
const SHEET = "https://docs.google.com/spreadsheets/d/";

test("the real program: first record, buttons, shutdown", async () => {
  const dir = tempDir("qm-e2e-");
  fs.mkdirSync(path.join(dir, "bin"));
  fs.writeFileSync(path.join(dir, "bin", "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o700 });
  const prog = start(quillmate, dir, { PATH: `${path.join(dir, "bin")}:/usr/bin:/bin` }, /http server started/);
  await prog.ready;
  assert.match(prog.output(), /^Starting quillmate 23\.06\.110626\nPlease open http:\/\/localhost:4444 in browser\n/);
  const b = await browser();
  try {
    const page = await b.context.newPage();
    const sent = [];
    const received = [];
    page.on("websocket", (ws) => {
      ws.on("framesent", (f) => sent.push(f.payload));
      ws.on("framereceived", (f) => received.push(f.payload));
    });
    await page.goto("http://localhost:4444/");
    assert.equal(await page.title(), "QuillMate");
    await waitLog(page, "Terkoneksi dengan QuillMate.");
    await waitFor(page, () => document.getElementById("sheet-range").value === "Sheet1!A2:E");
    assert.deepEqual(received, ['{"sheet":{},"gmail":{},"status":"connected"}']);
    assert.equal(await page.locator("#sheet-url").getAttribute("placeholder"), "Spreadsheet Url");
    assert.equal(await page.locator("#sheet-range").getAttribute("placeholder"), "Spreadsheet Range");
    assert.equal(await label(page, "google").textContent(), "Hubungkan Ke Google");
    assert.equal(await label(page, "whatsapp").textContent(), "Hubungkan Ke WhatsApp");
    assert.equal(await page.locator("#google-logout").isVisible(), false);

    // Without credentials.json the program answers the sign-in button at once with how to provide
    // one, and the sheet button with its help text.
    await page.click("#google");
    await waitLog(page, "credentials.json");
    await page.click("#check");
    await waitLog(page, "duplikat data spreadsheet");
    // A run over no rows ends at once.
    await page.click("#send");
    await waitLog(page, "Spreadsheet kosong : tidak ada baris untuk dikirim");
    assert.equal(await isBusy(page, "send"), false);

    // Rows from a local CSV file feed the same run; without Google the e-mail row fails, and an
    // unsupported type is said to be one.
    const csv = path.join(dir, "daftar.csv");
    fs.writeFileSync(csv, "tipe;penerima;judul\r\nemail;a@example.com;Halo\r\nsms;0812\r\n");
    await page.fill("#file-path", csv);
    await page.click("#check-file");
    await waitLog(page, "Berhasil mendapatkan data berkas 2 baris");
    assert.equal(await isBusy(page, "check-file"), false);
    await page.click("#send");
    await waitFor(page, () => / - Selesai: 0 terkirim, 2 gagal$/.test(document.querySelector("#log .line").textContent));
    const lines = await page.evaluate(() => [...document.querySelectorAll("#log .line")].slice(0, 3).reverse()
      .map((l) => l.textContent.replace(/^.*? - /, "")));
    assert.deepEqual(lines, [
      "Mengirim email ke a@example.com gagal : Belum masuk ke akun Google, masuk dengan Google dulu",
      "Mengirim sms ke 0812 gagal : saat ini tipe sms tidak didukung, tipe yang didukung hanya email, whatsapp, whatsapp.group dan chat",
      "Selesai: 0 terkirim, 2 gagal",
    ]);

    // A reload opens a new connection; the buttons start idle again, and the file stays chosen.
    await page.reload();
    await waitLog(page, "Terkoneksi dengan QuillMate.");
    assert.equal(await isBusy(page, "google"), false);
    assert.equal(await page.inputValue("#file-path"), csv);

    await page.click("#shutdown");
    assert.equal(await within(prog.exited, "program exit after shutdown"), 0);
    await waitLog(page, "Koneksi dengan QuillMate telah dihentikan.");
    assert.deepEqual(sent, [
      '{"status":"get_google_user_data"}',
      '{"sheet":{"id":"","range":"Sheet1!A2:E"},"status":"get_sheet_data"}',
      '{"status":"send"}',
      JSON.stringify({ sheet: { file: csv, range: "Sheet1!A2:E" }, status: "get_file_data" }),
      '{"status":"send"}',
      '{"status":"shutdown"}',
    ]);
  } finally {
    prog.child.kill("SIGKILL");
    await b.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("records sent and received, reload, sign-in navigation (harness)", async () => {
  const dir = tempDir("qm-e2e-h-");
  const h = start(harness, dir, {}, /listening on (\d+)/);
  const port = (await h.ready)[1];
  const base = `http://127.0.0.1:${port}`;
  const push = async (record, extra) => {
    const more = extra ? `&extra=${encodeURIComponent(JSON.stringify(extra))}` : "";
    const r = await fetch(`${base}/test/push?record=${encodeURIComponent(JSON.stringify(record))}${more}`);
    assert.equal(r.status, 200, await r.text());
  };
  const frames = async () => (await fetch(`${base}/test/frames`)).json();
  const b = await browser();
  try {
    const page = await b.context.newPage();
    await page.goto(`${base}/`);
    await waitLog(page, "Terkoneksi dengan QuillMate.");

    // Each button sends its record; the server receives exactly these texts.
    await page.fill("#sheet-url", `${SHEET}ABC123/edit#gid=0`);
    await page.fill("#sheet-range", "Data!A1:C");
    await page.click("#check");
    await page.fill("#sheet-url", "bare-id/with/more");
    await page.click("#check");
    await page.click("#google");
    await page.click("#whatsapp");
    await page.click("#send");
    for (const id of ["check", "google", "whatsapp", "send"]) assert.equal(await isBusy(page, id), true, id);

    // Arriving records, step by step.
    await push({ gmail: { email: "budi@example.com" }, status: "success", message: "Berhasil terhubung dengan akun Google" });
    await waitLabel(page, "google", "budi@example.com");
    assert.equal(await page.locator("#google-logout").isVisible(), true);
    assert.match(await topLogLine(page), / - Berhasil terhubung dengan akun Google$/);

    await push({ phone: "628123", status: "whatsapp_linked", message: "Berhasil terhubung ke WhatsApp dengan nomor 628123" });
    await waitLabel(page, "whatsapp", "628123");
    assert.equal(await page.locator("#whatsapp-logout").isVisible(), true);

    // A fetch that brought rows: the record carries them, and the source fields show where from.
    await push({
      sheet: { id: "SID", range: "Sheet1!B2:E", values: [["email", "a@example.com"]] }, status: "get_sheet_response",
      message: 'ok <b>tebal</b><br><a href="https://example.com/contoh" target="_blank">contoh</a>' +
               '<script>window.pwned=1</script><img src=x onerror="window.pwned=2"><a href="javascript:window.pwned=3">j</a>',
    });
    await waitFor(page, () => !document.querySelector("#check .spinner").checkVisibility());
    assert.equal(await page.inputValue("#sheet-url"), `${SHEET}SID/edit?usp=sharing`);
    assert.equal(await page.inputValue("#sheet-range"), "Sheet1!B2:E");
    assert.equal(await page.locator("#log .line").first().locator("b").textContent(), "tebal");
    assert.equal(await page.locator("#log .line").first().locator("a").first().getAttribute("href"), "https://example.com/contoh");
    await page.locator("#log .line").first().locator("a").nth(1).click();
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    const qr = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
    await page.fill("#sheet-range", "typed by the user");
    await push({ sheet: { range: "" }, status: "whatsapp_qr_code", message: qr });
    await waitFor(page, () => document.querySelector("#log img") !== null);
    assert.equal(await page.inputValue("#sheet-range"), "typed by the user",
                 "only a greeting or a fetch that brought rows sets the source fields");
    assert.match(await topLogLine(page), / - Silakan scan QR Code dibawah ini menggunakan akun whatsapp kamu\.\.\.$/);
    assert.equal(await page.locator("#log .line").first().locator("img").getAttribute("src"), qr);

    await push({ status: "finished", message: "finished" });
    await waitFor(page, () => !document.querySelector("#send .spinner").checkVisibility());
    assert.equal(await label(page, "send").textContent(), "Kirim");

    // Reload: the record of the new connection restores identity, phone, sheet and last message.
    await page.reload();
    await waitLabel(page, "google", "budi@example.com");
    await waitLabel(page, "whatsapp", "628123");
    assert.equal(await page.inputValue("#sheet-url"), `${SHEET}SID/edit?usp=sharing`);
    await waitLog(page, "finished");
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, "page.png"), fullPage: true });

    // Logout buttons, then the records that answer them.
    await page.click("#google-logout");
    await page.click("#whatsapp-logout");
    assert.equal(await page.locator("#google-logout").isVisible(), false);
    assert.equal(await isBusy(page, "whatsapp"), true);
    await push({ gmail: { id: "", name: "", email: "" }, sheet: { id: "", range: "" }, status: "logout_to_google",
                 message: "Berhasil logout dari akun google" });
    await waitLabel(page, "google", "Hubungkan Ke Google");
    assert.equal(await isBusy(page, "google"), false);
    await push({ phone: "", status: "logout_to_whatsapp", message: "Berhasil logout dari akun whatsapp" });
    await waitLabel(page, "whatsapp", "Hubungkan Ke WhatsApp");
    assert.equal(await page.locator("#whatsapp-logout").isVisible(), false);

    // A WhatsApp command that ends in an error without a phone idles its button.
    await page.click("#whatsapp");
    await waitFor(page, () => document.querySelector("#whatsapp .spinner").checkVisibility());
    await push({ status: "error", message: "Gagal menyambung ke WhatsApp : koneksi gagal" }, { whatsapp_link: "failed" });
    await waitFor(page, () => !document.querySelector("#whatsapp .spinner").checkVisibility());
    assert.match(await topLogLine(page), / - Gagal menyambung ke WhatsApp : koneksi gagal$/);
    // So does the end of a link by its event, whatever its words.
    await page.click("#whatsapp");
    await waitFor(page, () => document.querySelector("#whatsapp .spinner").checkVisibility());
    await push({ status: "error", message: "Kode QR kedaluwarsa, tekan Hubungkan Ke WhatsApp lagi" }, { whatsapp_link: "timeout" });
    await waitFor(page, () => !document.querySelector("#whatsapp .spinner").checkVisibility());
    assert.match(await topLogLine(page), / - Kode QR kedaluwarsa, tekan Hubungkan Ke WhatsApp lagi$/);

    assert.deepEqual(await frames(), [
      '{"sheet":{"id":"ABC123","range":"Data!A1:C"},"status":"get_sheet_data"}',
      '{"sheet":{"id":"bare-id","range":"Data!A1:C"},"status":"get_sheet_data"}',
      '{"status":"get_google_user_data"}',
      '{"status":"get_whatsapp_qr_code"}',
      '{"status":"send"}',
      '{"status":"logout_google"}',
      '{"status":"logout_whatsapp"}',
      '{"status":"get_whatsapp_qr_code"}',
      '{"status":"get_whatsapp_qr_code"}',
    ]);

    // Not signed in: the page goes to the address in the message.
    const target = `${base}/sign-in-here`;
    await Promise.all([
      page.waitForURL(target, { timeout: DEADLINE }),
      push({ status: "disconnected_to_google", message: target }),
    ]);

    await page.click("#shutdown");
    assert.equal(await within(h.exited, "harness exit after shutdown"), 0);
  } finally {
    h.child.kill("SIGKILL");
    await b.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
