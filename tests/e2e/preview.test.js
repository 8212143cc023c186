// Messages filled from the sheet's own columns, seen before they leave, in Debian's chromium
// driven by playwright-core:
//   node preview.test.js RUN_HARNESS ARTIFACT_DIR
// Against the program with loopback fakes (run_harness.cpp): a sheet whose rows name columns F to H
// by their headings is fetched; the preview shows the e-mail row as its HTML in a sandboxed frame
// with every value in place and escaped, the WhatsApp row with its bold, italic, strike and
// monospace shown, and the row naming a heading no column has with its problem; the test send of
// the WhatsApp row reaches the own devices filled; the check lists the broken row. Kept as
// screenshots.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { within, waitFor, waitLog, getJSON, signInLinkFetch, withProgram } = require("./helpers.js");

const [runHarness, artifacts] = process.argv.slice(2);
const BASE = "http://localhost:4444";

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shownRow = (page, n) =>
  waitFor(page, (want) => document.getElementById("preview-where").textContent === want, `Baris ${n} dari 3`);

test("the preview of filled rows, the test send and the check", () =>
  withProgram({ bin: runHarness, prefix: "qm-e2e-preview-", env: { QM_CLOCK: "manual" }, artifacts },
              async ({ h, page, dir, shot }) => {
    await signInLinkFetch(page, BASE, dir);
    await page.fill("#sheet-url", "https://docs.google.com/spreadsheets/d/1QmTemplateSheet-e2e/edit#gid=0");
    await page.fill("#sheet-range", "Sheet1!A2:H");
    await page.click("#check");
    await waitLog(page, "Berhasil mendapatkan data spreadsheet 3 baris");

    // The e-mail row: its HTML in a frame that runs nothing, the values escaped in it.
    await page.fill("#test-row", "1");
    await page.click("#preview-open");
    await page.locator("#preview-box").waitFor({ state: "visible" });
    await shownRow(page, 1);
    assert.equal(await text(page, "preview-channel"), "email");
    assert.equal(await text(page, "preview-recipient"), "budi@example.com");
    assert.equal(await text(page, "preview-subject"), "Undangan untuk Budi & Ani");
    const frame = page.locator("#preview-html");
    assert.equal(await frame.isVisible(), true);
    assert.equal(await frame.getAttribute("sandbox"), "");
    assert.equal(await frame.getAttribute("srcdoc"), "<p>Halo Budi &amp; Ani, dari &lt;Bandung&gt;</p>");
    const body = page.frameLocator("#preview-html").locator("p");
    assert.equal(await body.textContent(), "Halo Budi & Ani, dari <Bandung>");
    const files = await page.locator("#preview-files li").allTextContents();
    assert.equal(files.length, 1, files.join("\n"));
    assert.match(files[0], /^Lampiran: agenda\.pdf \(\d+(\.\d)? (B|KB), application\/pdf\)$/);
    assert.deepEqual(await page.locator("#preview-problems li").allTextContents(), []);
    assert.equal(await page.locator("#preview-prev").isDisabled(), true);
    await shot(page, "preview-email.png");

    // The WhatsApp row: the text as WhatsApp shows its marks, the values in place.
    await page.click("#preview-next");
    await shownRow(page, 2);
    assert.equal(await text(page, "preview-channel"), "whatsapp");
    assert.equal(await page.locator("#preview-html").isVisible(), false);
    assert.equal(await page.locator("#preview-subject-line").isVisible(), false);
    assert.equal(await page.evaluate(() => document.getElementById("preview-text").innerHTML),
                 "Halo <b>Sari</b> \u{1F44B}\n<i>dari</i> mana saja, <s>coret</s> <code>kode</code>");
    assert.equal(await page.locator("#test-row").inputValue(), "2");
    await shot(page, "preview-whatsapp.png");

    // The row that names a heading no column has says so, and is the last.
    await page.click("#preview-next");
    await shownRow(page, 3);
    assert.deepEqual(await page.locator("#preview-problems li").allTextContents(), [
      "baris 3: isi pesan memakai {{Umur}}, tetapi tidak ada kolom berjudul \"Umur\" di baris judul",
    ]);
    assert.equal(await page.locator("#preview-next").isDisabled(), true);
    await shot(page, "preview-problem.png");

    // The test send of row 2 is the filled message, to the own number's devices.
    const before = await getJSON(BASE, "/test/own");
    await page.fill("#test-row", "2");
    await page.click("#test-send");
    await waitLog(page, "Pesan uji baris 2 terkirim ke 6281234567890");
    const after = await getJSON(BASE, "/test/own");
    const ownDevices = Object.keys(after.devices);
    assert.ok(ownDevices.length > 0);
    for (const d of ownDevices) {
      assert.deepEqual(after.devices[d], [...(before.devices[d] || []),
        "6281234567890@s.whatsapp.net text:Halo *Sari* \u{1F44B}\n_dari_ mana saja, ~coret~ ```kode```"], d);
    }

    // The check lists the row that cannot be filled, and sends nothing.
    const beforeCheck = await getJSON(BASE, "/test/own");
    await page.click("#preflight");
    await waitFor(page, () => document.getElementById("preflight-summary").textContent !== "");
    const rows = await page.locator("#preflight-rows li.problem").allTextContents();
    assert.equal(rows.length, 1, rows.join("\n"));
    assert.match(rows[0], /^Baris 3 - 6282222222222 : baris 3: isi pesan memakai \{\{Umur\}\}/);
    await shot(page, "preview-preflight.png");
    assert.deepEqual(await getJSON(BASE, "/test/own"), beforeCheck, "the check sends nothing");

    await page.click("#shutdown");
    assert.equal(await within(h.exited, "harness exit after shutdown"), 0);
  }));
