// The small shell commands through the bridge, a silent start, and a restart that the test sees
// answering as a new instance.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { bridgeSession, startApp } from "./harness.mjs";

describe("shell commands", () => {
  test("clipboard, autostart, paths and the window commands answer through the bridge", async () => {
    const app = await startApp();
    try {
      const s = await bridgeSession(app.url);
      assert.deepEqual(await s.invoke("clipboard_write", { text: "ss://节点" }), { ok: null });
      assert.deepEqual(await s.invoke("clipboard_read"), { ok: "ss://节点" });
      assert.deepEqual(await s.invoke("clip_get_text"), { ok: "ss://节点" });
      assert.deepEqual(await s.invoke("autostart_get"), { ok: false });
      assert.deepEqual(await s.invoke("autostart_set", { enable: true }), { ok: true });
      assert.deepEqual(await s.invoke("autostart_get"), { ok: true });
      const registry = JSON.parse(fs.readFileSync(path.join(app.stateDir, "registry.json"), "utf8"));
      assert.equal(registry["Software\\Microsoft\\Windows\\CurrentVersion\\Run"].Quillvane, `"${app.exe}" --silent`);
      assert.deepEqual(await s.invoke("data_dir_get"), { ok: app.dataDir });
      assert.deepEqual(await s.invoke("config_path"), { ok: path.join(app.dataDir, "config.yaml") });
      assert.deepEqual(await s.invoke("open_data_dir"), { ok: app.dataDir });
      const started = fs.readFileSync(path.join(app.stateDir, "tools.log"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
      assert.deepEqual(started.at(-1), { tool: "explorer", args: [app.dataDir], cmdline: `"explorer" ${app.dataDir}` });
      assert.deepEqual(await s.invoke("ui_resize", { dir: "west" }), { err: "未知缩放方向：west" });
      for (const cmd of ["win_max", "win_min", "win_show", "panel_show", "panel_hide", "win_close"])
        assert.deepEqual(await s.invoke(cmd), { ok: null }, cmd);
    } finally {
      await app.stop();
    }
  });

  test("the window host: headless without a display, the desktop one only where it can start", async () => {
    // A display that cannot be reached: the program falls back and prints its address.
    let app = await startApp({ env: { DISPLAY: ":97" } });
    await app.stop();
    app = await startApp({ args: ["--host=headless"], env: { DISPLAY: ":97" } });
    await app.stop();
    // Asked for the desktop host where there is none, the start fails with the reason.
    app = await startApp({ args: ["--host=gtk"], awaitAddress: false });
    try {
      const { code } = await app.exited;
      assert.notEqual(code, 0);
      assert.match(app.log(), /\[panic\] Quillvane启动失败: 桌面窗口无法启动：(无法连接到显示|此版本未带桌面窗口)/);
    } finally {
      await app.stop();
    }
  });

  test("a silent start shows no window until a second start asks for it", async () => {
    const app = await startApp({ files: { "settings.json": '{"silent_start":true}' }, awaitAddress: false });
    try {
      await app.waitForLog(/\[ui\] 主窗已创建：index\.html 1080×780/);
      await app.waitForLog(/\[core\] 启动 PID/);
      assert.ok(!/qv_ticket=/.test(app.stdout), app.stdout);
      assert.equal(await app.startAgain(), 0);
      const s = await bridgeSession(await app.address(0, 10000));
      assert.deepEqual(await s.invoke("settings_get").then((r) => r.ok.silent_start), true);
    } finally {
      await app.stop();
    }
  });

  for (const wscript of ["starts", "cannot start"]) {
    test(`app_restart ends this instance and the program starts again (wscript ${wscript})`, async () => {
      const app = await startApp();
      try {
        const s = await bridgeSession(app.url);
        await app.waitForLog(/\[core\] 启动 PID/);
        if (wscript !== "starts")
          fs.writeFileSync(path.join(app.stateDir, "tools.json"), JSON.stringify({ "wscript.exe": { missing: true } }));
        const oldPid = app.proc.pid;
        // The answer may be cut off by the exit that follows it.
        const answer = await s.invoke("app_restart").catch((e) => ({ cut: String(e) }));
        assert.ok(answer.ok === null || answer.cut, JSON.stringify(answer));
        assert.deepEqual(await app.exited, { code: 0, signal: null });
        const direct = wscript === "starts" ? "" : "\\[app\\] wscript 不可用，已直接调用脚本宿主[\\s\\S]*";
        await app.waitForLog(new RegExp("\\[app\\] 切换界面模式，重启[\\s\\S]*" + direct + "\\[app\\] 已挂起重启脚本，本进程即将退出"));

        const ps1 = fs.readFileSync(path.join(app.dataDir, "update", "restart.ps1"));
        assert.equal(
          ps1.toString("utf8"),
          `\ufeff$ErrorActionPreference = 'Stop'\r\nStart-Sleep -Seconds 2\r\nWait-Process -Id ${oldPid} -Timeout 30 -ErrorAction SilentlyContinue\r\nStart-Process -FilePath '${app.exe}'\r\n`
        );
        const vbs = fs.readFileSync(path.join(app.dataDir, "update", "restart.vbs"));
        assert.deepEqual([...vbs.subarray(0, 2)], [0xff, 0xfe]);
        assert.match(vbs.subarray(2).toString("utf16le"), /-File ""[^"]*\/update\/restart\.ps1""", 0, False\r\n$/);
        const started = fs.readFileSync(path.join(app.stateDir, "tools.log"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
        assert.match(started.at(-1).tool, wscript === "starts" ? /System32\/wscript\.exe$/ : /System32\/WindowsPowerShell\/v1\.0\/powershell\.exe$/);

        // The new instance prints its own address on the same output and answers there.
        const again = await bridgeSession(await app.address(1, 40000));
        assert.deepEqual(await again.invoke("data_dir_get"), { ok: app.dataDir });
        const pids = app.pids();
        assert.equal(pids.length, 1);
        assert.notEqual(pids[0], oldPid);
        await app.waitForLog(/\[boot\] 应用启动[\s\S]*\[app\] 已挂起重启脚本[\s\S]*\[boot\] 应用启动/);
      } finally {
        await app.stop();
      }
    });
  }
});
