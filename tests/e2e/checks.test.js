// What a user does before and around a run, in Debian's chromium driven by playwright-core:
//   node checks.test.js RUN_HARNESS ARTIFACT_DIR
// Against the program with loopback fakes (run_harness.cpp): the pacing settings (a bad value
// refused, a short pause with jitter saved and kept), a run at that pace; the check before a run
// of a sheet with a problem planted in each of its first four rows, which finds each and sends
// nothing; a test send of an e-mail row and of a WhatsApp row, which reach the user's own Gmail
// address and the own account's devices only. Kept as screenshots.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { within, waitFor, waitLog, getJSON, signInLinkFetch, withProgram, passPauses } = require("./helpers.js");

const [runHarness, artifacts] = process.argv.slice(2);
const BASE = "http://localhost:4444";
const RUN_DEADLINE = 60000;

const logLines = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#log .line")].reverse().map((l) => l.textContent.replace(/^.*? - /, "")));
const settingsShown = (page) =>
  page.evaluate(() => ["set-pause", "set-jitter", "set-limit-wa", "set-limit-email"]
    .map((id) => document.getElementById(id).value).concat([document.getElementById("set-trouble").checked]));

test("pacing settings, the check before a run, test sends", () =>
  withProgram({ bin: runHarness, prefix: "qm-e2e-checks-", env: { QM_CLOCK: "manual" }, artifacts },
              async ({ h, page, dir, shot }) => {
    await signInLinkFetch(page, BASE, dir);

    // The settings as they come: the default pace, no limits, stop on trouble.
    await page.click("#settings-open");
    await page.locator("#settings").waitFor({ state: "visible" });
    assert.deepEqual(await settingsShown(page), ["3", "0", "0", "0", true]);
    // A pause that is no number is refused with its reason, and nothing changes.
    await page.fill("#set-pause", "-2");
    await page.click("#settings-save");
    await waitLog(page, "Pengaturan tidak disimpan : jeda harus angka 0 sampai 3600 detik");
    await page.fill("#set-limit-wa", "2.5");
    await page.fill("#set-pause", "1");
    await page.click("#settings-save");
    await waitLog(page, "Pengaturan tidak disimpan : batas harian");
    await page.click("#settings-close");
    await page.click("#settings-open");
    await waitFor(page, () => document.getElementById("set-pause").value === "3");
    // A short pause with up to half a second more, saved and shown again.
    await page.fill("#set-pause", "0.5");
    await page.fill("#set-jitter", "0.5");
    await page.fill("#set-limit-wa", "0");
    await page.click("#settings-save");
    await waitLog(page, "Pengaturan disimpan");
    await page.click("#settings-close");
    await page.click("#settings-open");
    await waitFor(page, () => document.getElementById("set-jitter").value === "0.5");
    assert.deepEqual(await settingsShown(page), ["0.5", "0.5", "0", "0", true]);
    await shot(page, "checks-settings.png");

    // Sending hours for WhatsApp, Monday to Friday 08:00 to 20:00: saved and shown again; then
    // switched off, so the run below goes at the harness's hour.
    const win = "#set-window-wa";
    const windowShown = () => page.evaluate(() => {
      const box = document.getElementById("set-window-wa");
      return [box.querySelector(".win-on").checked, box.querySelector(".win-from").value,
        box.querySelector(".win-to").value,
        [...box.querySelectorAll(".win-days input")].filter((d) => d.checked).map((d) => d.value).join(",")];
    });
    await page.check(`${win} .win-on`);
    await page.fill(`${win} .win-from`, "08:00");
    await page.fill(`${win} .win-to`, "20:00");
    for (const d of ["6", "7"]) await page.uncheck(`${win} .win-days input[value="${d}"]`);
    await page.click("#settings-save");
    await page.click("#settings-close");
    await page.evaluate(() => { document.getElementById("set-window-wa").querySelector(".win-on").checked = false; });
    await page.click("#settings-open");
    await waitFor(page, () => document.getElementById("set-window-wa").querySelector(".win-on").checked);
    assert.deepEqual(await windowShown(), [true, "08:00", "20:00", "1,2,3,4,5"]);
    await shot(page, "checks-sending-hours.png");
    await page.uncheck(`${win} .win-on`);
    await page.click("#settings-save");
    await page.click("#settings-close");
    await page.evaluate(() => { document.getElementById("set-window-wa").querySelector(".win-on").checked = true; });
    await page.click("#settings-open");
    await waitFor(page, () => !document.getElementById("set-window-wa").querySelector(".win-on").checked);
    assert.deepEqual(await settingsShown(page), ["0.5", "0.5", "0", "0", true]);
    await page.click("#settings-close");

    // A run at that pace: every row as before, each WhatsApp row after a pause of half a second
    // to a second (of the harness's clock), not the three seconds of the default pace.
    let before = (await logLines(page)).length;
    await page.click("#send");
    await passPauses(BASE, 8, { seconds: 1, min: 0.5, max: 1.0001 });
    await page.waitForFunction(() => / - Selesai: \d+ terkirim, \d+ gagal$/.test(document.querySelector("#log .line").textContent),
                               null, { timeout: RUN_DEADLINE });
    const expected = (await getJSON(BASE, "/test/expected")).map(([, message]) => message);
    assert.deepEqual((await logLines(page)).slice(before), expected);
    assert.deepEqual(await getJSON(BASE, "/test/check"), [], "what Gmail and the devices received");

    // The check of a sheet with planted problems: each found on its row, nothing sent.
    const sentBefore = await getJSON(BASE, "/test/own");
    await page.fill("#sheet-url", "https://docs.google.com/spreadsheets/d/1QmCheckSheet-e2e/edit#gid=0");
    await page.click("#check");
    await waitLog(page, "Berhasil mendapatkan data spreadsheet 6 baris");
    await page.click("#preflight");
    await waitFor(page, () => document.getElementById("preflight-summary").textContent !== "");
    assert.match(await page.textContent("#preflight-summary"),
                 /^6 baris diperiksa: 2 siap, 4 bermasalah\. Perkiraan lama pengiriman: \d+ detik\.$/);
    assert.deepEqual(await page.locator("#preflight-sheet li").allTextContents(), []);
    const rows = await page.locator("#preflight-rows li").allTextContents();
    assert.equal(rows.length, 4, rows.join("\n"));
    assert.match(rows[0], /^Baris 1 - 6289999999999 : .*nomor 6289999999999 tidak terdaftar di WhatsApp/);
    assert.match(rows[1], /^Baris 2 - budi@@example : .*alamat email tidak valid : budi@@example/);
    assert.match(rows[2], /^Baris 3 - 6281111111111 : .*lampiran adalah folder, bukan file : docs/);
    assert.match(rows[3], /^Baris 4 - 6282222222222 : .*tipe "fax" tidak didukung/);
    assert.equal(await page.locator("#preflight-rows li.problem").count(), 4);
    await shot(page, "checks-preflight.png");
    assert.deepEqual(await getJSON(BASE, "/test/own"), sentBefore, "the check sends nothing");
    assert.deepEqual(await getJSON(BASE, "/test/check"), [], "to anyone");

    // Test sends: the e-mail row to the signed-in address, the WhatsApp row to the own number,
    // whose devices read it; the recipients get nothing.
    await page.fill("#test-row", "5");
    await page.click("#test-send");
    await waitLog(page, "Pesan uji baris 5 terkirim ke ani@example.com");
    await page.fill("#test-row", "6");
    await page.click("#test-send");
    await waitLog(page, "Pesan uji baris 6 terkirim ke 6281234567890");
    await page.fill("#test-row", "9");
    await page.click("#test-send");
    await waitLog(page, "Pesan uji tidak dikirim : baris 9 tidak ada, pilih baris 1 sampai 6");
    await waitFor(page, () => !document.querySelector("#test-send .label").classList.contains("hidden"));
    assert.equal(await page.locator("#send .spinner").isVisible(), false, "no run was started");
    const after = await getJSON(BASE, "/test/own");
    assert.deepEqual(after.gmail, [...sentBefore.gmail, "To: ani@example.com"]);
    const ownDevices = Object.keys(after.devices);
    assert.equal(ownDevices.length, 2, JSON.stringify(after.devices));
    for (const d of ownDevices) {
      assert.deepEqual(after.devices[d], [...sentBefore.devices[d], "6281234567890@s.whatsapp.net text:Halo Dewi"], d);
    }
    await shot(page, "checks-test-send.png");

    await page.click("#shutdown");
    assert.equal(await within(h.exited, "harness exit after shutdown"), 0);
  }));
