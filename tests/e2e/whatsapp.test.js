// Linking WhatsApp from the page, in Debian's chromium driven by playwright-core.
//   node whatsapp.test.js WA_HARNESS ARTIFACT_DIR
// The harness runs the Application with its WhatsApp glue against the fake service and the
// user's phone, on a clock this test moves. The test reads each QR code off the page's image with
// zbar-tools' zbarimg, as a phone's camera would, and hands the text to the phone.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { within, readQR, label, waitFor, waitLabel, waitLog, isBusy, withProgram } = require("./helpers.js");

const [waHarness, artifacts] = process.argv.slice(2);
const PHONE = "6281234567890";

const images = (page) => page.evaluate(() => [...document.querySelectorAll("#log img")].map((i) => i.src));

test("link by the page's QR code, then log out", () =>
  withProgram({ bin: waHarness, prefix: "qm-e2e-wa-", pattern: /listening on (\d+)/ }, async ({ h, ready, page, dir }) => {
    const port = ready[1];
    const base = `http://127.0.0.1:${port}`;
    const get = async (route) => {
      const r = await fetch(`${base}${route}`);
      return { status: r.status, body: await r.text() };
    };
    // Moves the client's clock and waits until the code emitter sleeps with `left` seconds to go.
    const advance = async (seconds, left) => {
      const r = await get(`/test/advance?seconds=${seconds}&left=${left}`);
      assert.equal(r.status, 200, `after ${seconds} s no timer with ${left} s left: ${r.body}`);
    };
    await page.goto(`${base}/`);
    await waitLog(page, "Terkoneksi dengan QuillMate.");
    assert.equal(await label(page, "whatsapp").textContent(), "Hubungkan Ke WhatsApp");
    assert.equal(await page.locator("#whatsapp-logout").isVisible(), false);

    await page.click("#whatsapp");
    await waitFor(page, () => document.querySelectorAll("#log img").length === 1);
    assert.equal(await isBusy(page, "whatsapp"), true);
    const [first] = await images(page);
    const firstCode = readQR(first, dir);
    assert.equal(firstCode.split(",").length, 4, firstCode);
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, "whatsapp-qr.png"), fullPage: true });

    // The first code stays for a minute: one second before it ends there is still one image.
    await advance(59, 1);
    assert.equal((await images(page)).length, 1);
    // Then the next code, shown for 20 seconds.
    await advance(1, 20);
    await waitFor(page, () => document.querySelectorAll("#log img").length === 2);
    await advance(19, 1);
    assert.equal((await images(page)).length, 2);
    await advance(1, 20);
    await waitFor(page, () => document.querySelectorAll("#log img").length === 3);
    const shown = await images(page);
    assert.equal(new Set(shown).size, 3, "each code is a new image");
    const code = readQR(shown[0], dir);  // the newest line is on top
    assert.notEqual(code, firstCode);
    assert.equal(code.split(",").slice(1).join(","), firstCode.split(",").slice(1).join(","),
                 "only the reference changes; the device's keys stay");

    const scanned = await get(`/test/scan?code=${encodeURIComponent(code)}`);
    assert.equal(scanned.status, 200, scanned.body);
    await waitLabel(page, "whatsapp", PHONE);
    assert.equal(await page.locator("#whatsapp-logout").isVisible(), true);
    assert.equal(await isBusy(page, "whatsapp"), false);
    await waitLog(page, `Berhasil terhubung ke WhatsApp dengan nomor ${PHONE}`);
    await page.screenshot({ path: path.join(artifacts, "whatsapp-linked.png"), fullPage: true });

    // A reload shows the linked phone at once.
    await page.reload();
    await waitLabel(page, "whatsapp", PHONE);

    await page.click("#whatsapp-logout");
    await waitLog(page, "Berhasil logout dari akun whatsapp");
    await waitLabel(page, "whatsapp", "Hubungkan Ke WhatsApp");
    assert.equal(await page.locator("#whatsapp-logout").isVisible(), false);
    assert.equal(await isBusy(page, "whatsapp"), false);

    assert.deepEqual(JSON.parse((await get("/test/frames")).body),
                     ['{"status":"get_whatsapp_qr_code"}', '{"status":"logout_whatsapp"}']);
    await page.click("#shutdown");
    assert.equal(await within(h.exited, "harness exit after shutdown"), 0);
  }));
