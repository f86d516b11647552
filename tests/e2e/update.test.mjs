// An update download as the pages see it: the progress events arrive at every window over the
// event stream, in order, first, every 262,144 bytes and last, and the call answers with the file.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openMain, startApp, startFakeService } from "./harness.mjs";

describe("update download through the bridge", () => {
  let browser, app, fake, root, pages;
  const SIZE = 1_000_000;

  // Collects upd:progress on the page, once its event stream is known to be open.
  async function listening(page) {
    await page.evaluate(async () => {
      window.__progress = [];
      await window.__QV__.event.listen("upd:progress", (e) => window.__progress.push(e.payload));
      let ready = false;
      await window.__QV__.event.listen("qv-test-ready", () => (ready = true));
      while (!ready) {
        await window.__QV__.event.emit("qv-test-ready", null);
        await new Promise((r) => setTimeout(r, 50));
      }
    });
  }

  before(async () => {
    fake = await startFakeService();
    root = fs.mkdtempSync(path.join(os.tmpdir(), "qv-e2e-upd-"));
    await fake.patchState({ update: { files: { "/files/Quillvane.exe": null, "/files/Quillvane-2.0.90.exe": { size: SIZE, prefix: "MZ" } } } });
    browser = await launchBrowser();
    app = await startApp(fake.appOptions(root));
    const { context, page } = await openMain(browser, app);
    const panel = await context.newPage();
    await panel.goto(app.origin + "/index.html?panel=1");
    pages = [page, panel];
    for (const p of pages) await listening(p);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    fake?.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test("every window sees connected, each whole step and done, then the call answers", async () => {
    const answer = await pages[0].evaluate(() => window.__QV__.invoke("update_download", {}));
    const file = path.join(app.dataDir, "update", "Quillvane.exe.new");
    assert.deepEqual(answer, { ok: true, path: file, size: SIZE, version: "2.0.89" });

    const want = [
      { got: 0, phase: "connected", total: SIZE },
      { got: 262144, total: SIZE },
      { got: 524288, total: SIZE },
      { got: 786432, total: SIZE },
      { done: true, got: SIZE, total: SIZE },
    ];
    for (const p of pages) {
      await p.waitForFunction(() => window.__progress.some((e) => e.done), null, { timeout: 10000 });
      const seen = await p.evaluate(() => window.__progress);
      assert.deepEqual(seen, want);
      // The members arrive in ascending key order, as the native side writes them.
      assert.deepEqual(seen.map((e) => Object.keys(e)), want.map((e) => Object.keys(e)));
    }
    const bytes = fs.readFileSync(file);
    assert.equal(bytes.length, SIZE);
    assert.equal(bytes.subarray(0, 2).toString(), "MZ");
  });
});
