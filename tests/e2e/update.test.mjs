// The self-update as the pages drive it: the download's progress events arrive at every window over
// the event stream, in order (first, every 262,144 bytes, last); the installation at once and at
// the next start.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { bridgeSession, launchBrowser, openMain, runtimeDir, startApp, startFakeService } from "./harness.mjs";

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

describe("update installation", () => {
  let fake, root;
  before(async () => {
    fake = await startFakeService();
    root = fs.mkdtempSync(path.join(os.tmpdir(), "qv-e2e-inst-"));
  });
  after(() => {
    fake?.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test("check, download and apply: the program ends, its file is swapped and the new version answers", async () => {
    // The new version: this build with a mark at its end, which the loader never reads.
    const image = Buffer.concat([fs.readFileSync(path.join(runtimeDir, "quillvane")), Buffer.from("\nQV-NEW-VERSION")]);
    const file = path.join(root, "Quillvane-2.0.90.exe");
    fs.writeFileSync(file, image);
    const manifest = {
      版本: "2.0.90",
      说明: "测试",
      大小: image.length,
      强制: false,
      文件: "/files/Quillvane-2.0.90.exe",
      sha256: crypto.createHash("sha256").update(image).digest("hex").toUpperCase(),
    };
    await fake.patchState({
      update: { manifest: JSON.stringify(manifest), files: { "/files/Quillvane.exe": null, "/files/Quillvane-2.0.90.exe": { local: file } } },
    });
    const app = await startApp(fake.appOptions(root));
    try {
      const s = await bridgeSession(app.url);
      const check = await s.invoke("update_check");
      assert.equal(check.ok.hasUpdate, true);
      assert.equal(check.ok.latest, "2.0.90");
      assert.deepEqual(await s.invoke("update_download"), {
        ok: { ok: true, path: path.join(app.dataDir, "update", "Quillvane.exe.new"), size: image.length, version: "2.0.90" },
      });
      await app.waitForLog(/\[core\] 启动 PID/);
      const oldPid = app.proc.pid;
      const answer = await s.invoke("apply_update_and_restart").catch((e) => ({ cut: String(e) }));
      assert.ok(answer.ok === null || answer.cut, JSON.stringify(answer));
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      await app.waitForLog(/\[update\] 已启动重启脚本，本进程即将退出/);
      const ps1 = fs.readFileSync(path.join(app.dataDir, "update", "apply.ps1"), "utf8");
      assert.ok(ps1.startsWith(`\ufeff$ErrorActionPreference = 'Stop'\r\nStart-Sleep -Seconds 2\r\nWait-Process -Id ${oldPid} -Timeout 30`), ps1);
      assert.ok(ps1.includes(`\r\n$exe = '${app.exe}'\r\n`), ps1);
      assert.equal(ps1.split("\r\n").length, 16);

      // The OS layer does what the script would: the swap, then the new program starts.
      const again = await bridgeSession(await app.address(1, 40000));
      assert.deepEqual(await again.invoke("data_dir_get"), { ok: app.dataDir });
      assert.ok(fs.readFileSync(app.exe).subarray(-15).toString() === "\nQV-NEW-VERSION");
      assert.ok(!fs.existsSync(path.join(app.dataDir, "update", "Quillvane.exe.new")));
      // Its own start clears the moved-aside file.
      await app.waitForLog(/\[boot\] 应用启动[\s\S]*\[update\] 已启动重启脚本[\s\S]*\[boot\] 应用启动\n.*\[update\] 已清理上一版的 \.old\.exe/);
      assert.ok(!fs.existsSync(app.exe + ".old.exe"));
    } finally {
      await app.stop();
    }
  });

  test("a waiting update is swapped in at start-up, between the run log and the main window", async () => {
    // An executable of this platform begins so ("MZ" on Windows).
    const image = "\x7fELF new version";
    const app = await startApp({ files: { "update/Quillvane.exe.new": image, "update/Quillvane.exe.new.sha256": "00" } });
    try {
      await app.waitForLog(/\[ui\] 主窗已创建/);
      // The recorded digest does not match: discarded, and the program stays as it was.
      assert.match(app.log(), /\[boot\] 应用启动\n.*\[update\] \.new 不是可执行文件，已丢弃\n.*\[ui\] 界面模式 = full/);
      assert.ok(!fs.existsSync(path.join(app.dataDir, "update", "Quillvane.exe.new")));
    } finally {
      await app.stop();
    }
    const again = await startApp({ files: { "update/Quillvane.exe.new": image } });
    try {
      await again.waitForLog(/\[ui\] 主窗已创建/);
      assert.match(again.log(), /\[boot\] 应用启动\n.*\[update\] 已换上新版本，下次启动生效\n.*\[ui\] 界面模式 = full/);
      assert.equal(fs.readFileSync(again.exe, "latin1"), image);
      const mode = fs.statSync(again.exe).mode & 0o777;
      assert.equal(mode, 0o755, "the new file runs with the old one's permissions");
    } finally {
      await again.stop();
    }
  });
});
