// What the browser tests share: starting a program, the browser, and waits with a deadline.
"use strict";
const assert = require("node:assert/strict");
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const DEADLINE = 15000;

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts a program (with `args`) and resolves when a line of its standard output matches `pattern`.
function start(bin, cwd, env, pattern, args = []) {
  const child = spawn(bin, args, { cwd, env: { ...process.env, ...env, ASAN_OPTIONS: "detect_leaks=0" } });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  let out = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${bin}: no line matching ${pattern}; got ${out}`)), DEADLINE);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) { clearTimeout(timer); resolve(m); }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${bin} exited ${code}: ${out}`)); });
  });
  ready.catch(() => {});
  return { child, ready, exited, output: () => out };
}

function within(promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), DEADLINE); }),
  ]).finally(() => clearTimeout(timer));
}

// The text of the QR code in a PNG data URL, read by zbar-tools' zbarimg as a phone's camera
// would; the image is written into `dir` first.
const PNG_PREFIX = "data:image/png;base64,";
function readQR(dataURL, dir) {
  assert.ok(dataURL.startsWith(PNG_PREFIX), dataURL.slice(0, 40));
  const file = path.join(dir, `qr-${Date.now()}.png`);
  fs.writeFileSync(file, Buffer.from(dataURL.slice(PNG_PREFIX.length), "base64"));
  try {
    return execFileSync("zbarimg", ["--raw", "-q", "--nodbus", file], { encoding: "utf8" }).replace(/\n$/, "");
  } catch (e) {
    if (e.code === "ENOENT") throw new Error("zbarimg is not installed: the package zbar-tools is needed (scripts/setup.sh)");
    throw new Error(`zbarimg found no QR code: ${e.message}`);
  }
}

async function browser() {
  const profile = tempDir("qm-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1000, height: 900 },
  });
  return { context, close: async () => { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); } };
}

const label = (page, id) => page.locator(`#${id} .label`);
const spinner = (page, id) => page.locator(`#${id} .spinner`);
async function waitFor(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: DEADLINE });
}
async function waitLabel(page, id, text) {
  await waitFor(page, ([i, t]) => document.querySelector(`#${i} .label`).textContent === t, [id, text]);
}
async function waitLog(page, text) {
  await waitFor(page, (t) => document.getElementById("log").textContent.includes(t), text);
}
async function topLogLine(page) {
  return page.locator("#log .line").first().textContent();
}
async function isBusy(page, id) {
  return (await spinner(page, id).isVisible()) && !(await label(page, id).isVisible());
}

// The JSON answer of a harness's test route; anything but 200 fails.
async function getJSON(base, route) {
  const r = await fetch(`${base}${route}`);
  const body = await r.text();
  assert.equal(r.status, 200, body);
  return JSON.parse(body);
}

// Keeps full-page screenshots in `dir`: shot(page, "name.png").
function screenshotsIn(dir) {
  fs.mkdirSync(dir, { recursive: true });
  return (page, name) => page.screenshot({ path: path.join(dir, name), fullPage: true });
}

// The user's way in on a run harness's page (run_harness.cpp): Google through the fake consent
// page, WhatsApp by the fake phone reading the page's QR image, then the world's sheet fetched.
async function signInLinkFetch(page, base, dir) {
  await page.goto(`${base}/`);
  await waitLog(page, "Terkoneksi dengan QuillMate.");
  await page.click("#google");
  await waitLabel(page, "google", "ani@example.com");
  await page.click("#whatsapp");
  await waitFor(page, () => document.querySelectorAll("#log img").length === 1);
  const code = readQR(await page.locator("#log img").first().getAttribute("src"), dir);
  const scanned = await fetch(`${base}/test/scan?code=${encodeURIComponent(code)}`);
  assert.equal(scanned.status, 200, await scanned.text());
  await waitLabel(page, "whatsapp", "6281234567890");
  await page.fill("#sheet-url", "https://docs.google.com/spreadsheets/d/1QmRunSheet-e2e/edit#gid=0");
  await page.click("#check");
  await waitLog(page, "Berhasil mendapatkan data spreadsheet 12 baris");
}

// What every test of a whole program shares: `bin` (with `args`) started in a fresh folder, once
// `prepare(dir)` has run, until its output matches `pattern`; a browser and its page; then
// `body(ctx)` with ctx = { h, ready, page, dir, shot } (ready: the match; shot: screenshots into
// `artifacts`). Whatever happens, the program in ctx.h (a test that starts it again puts the new
// one there) is killed, the browser closed and the folder removed. `env` and `args` may be
// functions of the folder.
async function withProgram({ bin, prefix, env = {}, pattern = /listening on 4444/, args = [], artifacts, prepare }, body) {
  const dir = tempDir(prefix);
  if (prepare) prepare(dir);
  const of = (v) => (typeof v === "function" ? v(dir) : v);
  const ctx = { dir, h: start(bin, dir, of(env), pattern, of(args)) };
  let b = null;
  try {
    ctx.ready = await ctx.h.ready;
    b = await browser();
    ctx.page = await b.context.newPage();
    if (artifacts) ctx.shot = screenshotsIn(artifacts);
    await body(ctx);
  } finally {
    ctx.h.child.kill("SIGKILL");
    if (b) await b.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The run harness's driven clock (run_harness.cpp): lets `count` WhatsApp pauses pass, each once it
// has started (with `min` to `max` seconds left, when given).
async function passPauses(base, count, { seconds = 3, min, max } = {}) {
  const range = (min === undefined ? "" : `&min=${min}`) + (max === undefined ? "" : `&max=${max}`);
  for (let i = 0; i < count; ++i) {
    const r = await fetch(`${base}/test/advance?seconds=${seconds}${range}`);
    assert.equal(r.status, 200, `pause ${i + 1} of ${count}: ${await r.text()}`);
  }
}
async function setClock(base, mode) {
  const r = await fetch(`${base}/test/clock?mode=${mode}`);
  assert.equal(r.status, 200, await r.text());
}

module.exports = { DEADLINE, tempDir, start, within, readQR, browser, label, spinner, waitFor, waitLabel, waitLog, topLogLine, isBusy,
                   getJSON, screenshotsIn, signInLinkFetch, withProgram, passPauses, setClock };
