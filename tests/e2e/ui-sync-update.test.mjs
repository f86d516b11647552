// Cloud sync from the account screen (a push, a conflict with its dialog, a pull that reloads the
// page) and the self-update as the user meets it (the settings row, the sidebar notice with a stalled
// and then a full download, ready to install), against the fake service.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { bothThemes, serviceFixture, signIn, toastSeen } from "./account-pages.mjs";
import { eventually, recordInvokes, shot, waitBoot } from "./pages.mjs";

describe("cloud sync from the account screen", () => {
  const fx = serviceFixture();

  test("signing in on an empty installation brings the cloud copy back once", async () => {
    const { page, fake } = fx;
    const pack = { v: 2, client_ts: 1, settings: {}, subs: { active: "", items: [] },
      landing: { current: "", enabled: false, items: [{ id: "r1", name: "换机前的落地", server: "10.3.3.3", port: "3080", username: "", password: "", protocol: "socks5", udp: false, latency: 0 }] } };
    await fake.patchState({
      users: { "cloud@example.com": { password: "pass1234", profile: { id: 7, email: "cloud@example.com", nickname: "", plan_expire: "" } } },
      sync: { "cloud@example.com": { revision: 3, payload: pack, size: 300, updated_at: "2030-01-01 00:00:00" } },
    });
    await signIn(page, "cloud@example.com");
    await toastSeen(page, "已从云端恢复订阅与落地配置");
    assert.deepEqual((await page.evaluate(() => raw("landing_state"))).items.map((l) => l.name), ["换机前的落地"]);
    assert.equal(await page.textContent("#acctLine"), "cloud@example.com　·　Q0007");
    assert.equal(await page.textContent(".acct-plan .chip"), "未开通");
    await page.click("#acctOut");
    await toastSeen(page, "已退出登录");
  });

  test("a push, a conflict answered by a forced push, a pull that reloads the page", async () => {
    const { page, fake } = fx;
    await signIn(page);
    await page.evaluate(() => raw("landing_save", { id: "", name: "本机落地", server: "10.1.1.1", port: "1080", username: "", password: "" }));
    await eventually(async () => (await page.textContent("#syRev")) === "未同步", 5000, "the sync values");
    assert.equal(await page.textContent("#syAt"), "从未");

    await page.click("#syUp");
    await toastSeen(page, "已上传到云端（v1）");
    await eventually(async () => (await page.textContent("#syRev")) === "v1", 5000, "v1");
    assert.equal(await page.textContent("#syAt"), "刚刚");
    const slot = () => fake.state().then((s) => s.sync["user@example.com"]);
    assert.ok((await slot()).payload.landing.items.some((l) => l.name === "本机落地"));

    // Another machine pushed since: the push is refused and the dialog says what the cloud holds.
    await fake.patchState({ sync: { "user@example.com": { revision: 5, size: 2048, updated_at: "2030-01-02 03:04:05" } } });
    await page.click("#syUp");
    await page.waitForSelector("#synMask", { state: "visible" });
    assert.equal(await page.textContent("#synTitle"), "云端比本机新");
    assert.equal(await page.textContent("#synText"), "云端已有一份更新的配置。要覆盖它吗？云端会保留上一版。");
    assert.equal(await page.textContent("#synRev"), "v5");
    assert.equal(await page.textContent("#synSize"), "2.0 KB");
    assert.equal(await page.textContent("#synTime"), await page.evaluate(() => fmtTime("2030-01-02 03:04:05")));
    assert.equal(await page.textContent("#synOk"), "用本机覆盖云端");
    await bothThemes(page, "account-sync-dialog");
    await page.click("#synOk");
    await toastSeen(page, "已覆盖云端（v6）");
    assert.equal((await slot()).revision, 6);

    // Nothing newer in the cloud, then a newer copy that replaces this machine's landing nodes.
    await page.click("#syDown");
    await toastSeen(page, "云端没有更新的版本");
    const pulled = { v: 2, client_ts: 1, settings: {}, subs: { active: "", items: [] },
      landing: { current: "", enabled: false, items: [{ id: "c1", name: "云端落地", server: "10.2.2.2", port: "2080", username: "", password: "", protocol: "socks5", udp: false, latency: 0 }] } };
    await fake.patchState({ sync: { "user@example.com": { revision: 9, payload: pulled, size: 512, updated_at: "2030-02-03 04:05:06" } } });
    await page.evaluate(() => (window.__beforePull = true));
    await page.click("#syDown");
    await page.waitForSelector("#synMask", { state: "visible" });
    assert.equal(await page.textContent("#synTitle"), "用云端覆盖本机");
    assert.equal(await page.textContent("#synRev"), "v9");
    await page.click("#synOk");
    await toastSeen(page, "已应用云端配置，正在刷新");
    await eventually(() => page.evaluate(() => window.__beforePull !== true).catch(() => false), 8000, "the page reloaded itself");
    await waitBoot(page);
    const items = (await page.evaluate(() => raw("landing_state"))).items;
    assert.deepEqual(items.map((l) => l.name), ["云端落地"]);
    await page.click("#sbAcct");
    await eventually(async () => (await page.textContent("#syRev")) === "v9", 5000, "the pulled revision");

    await fake.patchState({ sync: { "user@example.com": null } });
    await page.click("#syDown");
    await toastSeen(page, "云端还没有配置，先上传一次");
  });
});

describe("self-update from the settings row and the sidebar notice", () => {
  const SIZE = 8 * 1048576;
  const FILE = "/files/Quillvane-2.0.90.exe";
  const digest = crypto.createHash("sha256").update("MZ" + "x".repeat(SIZE - 2)).digest("hex");
  const manifest = (version) => JSON.stringify({ 版本: version, 说明: "修复连接问题", 大小: SIZE, 强制: false, 文件: FILE, sha256: digest });
  const fx = serviceFixture({ clock: true });
  const offer = (version) => fx.fake.patchState({ update: { manifest: manifest(version), files: { [FILE]: { size: SIZE, prefix: "MZ" } } } });

  test("the settings row checks, finds, downloads and leaves the install for the next start", async () => {
    const { page, fake } = fx;
    await page.click(".sb-item[data-page=tools]");
    await offer("2.0.89");
    await page.click("#rowCheckUpdate");
    await toastSeen(page, "已是最新版本 v2.0.89");
    assert.equal(await page.textContent("#updVer"), "v2.0.89");

    // Enough refusals for the row's three tries even when a quiet check takes some of them.
    await fake.fault({ server: "update", path: "/up/latest-v2.json", kind: "status", status: 500, times: 12 });
    await page.click("#rowCheckUpdate");
    assert.equal(await page.textContent("#updVer"), "检查中…");
    await eventually(async () => (await page.textContent("#updVer")) === "检查失败", 15000, "the failed check");
    await fake.control("DELETE", "/faults");
    assert.match(await page.evaluate(() => S.logs[0].msg), /^连不上更新服务器（已重试 3 次）/);

    await offer("2.0.90");
    await page.click("#rowCheckUpdate");
    await toastSeen(page, "发现新版本 v2.0.90，再点一次这一行即可更新");
    assert.equal(await page.textContent("#updVer"), "新版 2.0.90 ›");
    await page.click("#rowCheckUpdate");
    await toastSeen(page, "正在下载 v2.0.90，请稍候（8MB）");
    await toastSeen(page, "v2.0.90 已下载完成，重启软件即生效", 30000);
    assert.equal(await page.textContent("#updVer"), "待重启生效");
    assert.ok(fs.existsSync(path.join(fx.app.dataDir, "update", "Quillvane.exe.new")));
  });

  test("quiet checks wait for each other: a slow answer holds the next one back", async () => {
    const { page, fake } = fx;
    await offer("2.0.89");
    // Let a check that is already under way finish before counting.
    await page.waitForTimeout(2500);
    const calls = recordInvokes(page);
    const checks = () => calls.filter((c) => c.cmd === "update_check").length;
    const manifests = async () => (await fake.requests("update")).filter((r) => r.path === "/up/latest-v2.json").length;
    const tries = await manifests();
    // The manifest's first try hangs past the client's time-out, so this check takes about 16 s.
    await fake.fault({ server: "update", path: "/up/latest-v2.json", kind: "delay", ms: 20000 });
    await page.clock.fastForward(11000);
    await eventually(() => checks() === 1, 5000, "a check under way");
    for (let i = 0; i < 3; i++) {
      await page.clock.fastForward(70000);
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.waitForTimeout(500);
    }
    assert.equal(checks(), 1, "no check starts while one is in flight");
    await eventually(async () => (await manifests()) >= tries + 2, 25000, "the slow check's second try");
    await page.waitForTimeout(1000);
    await page.clock.fastForward(11000);
    await eventually(() => checks() === 2, 8000, "the next check after the answer");
  });

  test("the notice: found by the quiet check, a stalled download, a retry with progress, ready to install", async () => {
    const { page, fake } = fx;
    await offer("2.0.90");
    await page.click(".sb-item[data-page=dash]");
    await page.clock.fastForward(11000);
    await eventually(() => page.isVisible("#sbUpd"), 15000, "the notice");
    assert.equal(await page.textContent("#updTitle"), "有新版本 v2.0.90");
    assert.equal(await page.textContent("#updDesc"), "点此更新");
    assert.equal(await page.getAttribute("#sbUpd", "title"), "修复连接问题 · 8MB");
    await bothThemes(page, "update-notice");

    // The file's head comes, then nothing: after 15 s the notice says how long it has waited.
    await fake.fault({ server: "update", path: FILE, kind: "stall", ms: 4000, send: 0, status: 200, body: "MZ" + "x".repeat(4094), content_type: "application/octet-stream" });
    await page.click("#sbUpd");
    await eventually(async () => (await page.textContent("#updTitle")) === "下载中 0%", 8000, "connected");
    assert.equal(await page.textContent("#updVer"), "已连接，等待数据…");
    await page.clock.fastForward(15000);
    await eventually(async () => /^已等 1[5-9] 秒，仍未收到数据$/.test(await page.textContent("#updDesc")), 5000, "the stall text");
    await eventually(async () => (await page.textContent("#updTitle")) === "更新失败", 15000, "the broken download");
    assert.equal(await page.textContent("#updDesc"), "点此重试");
    assert.match(await page.evaluate(() => S.logs[0].msg), /^下载失败：/);

    // The retry runs through: progress on the notice, then ready and the restart asked for.
    const calls = recordInvokes(page);
    await page.evaluate(() => {
      window.__titles = [];
      new MutationObserver(() => window.__titles.push($("updTitle").textContent)).observe($("sbUpd"), { subtree: true, childList: true, characterData: true });
    });
    await page.click("#sbUpd");
    await eventually(async () => (await page.textContent("#updTitle")) === "已就绪 v2.0.90", 30000, "ready");
    await toastSeen(page, "v2.0.90 已下载，正在重启安装…");
    await shot(page, "update-notice-ready");
    const titles = await page.evaluate(() => window.__titles);
    assert.ok(titles.some((s) => /^下载中 ([1-9]|[1-9]\d)%$/.test(s)), "progress shown: " + titles.join(", "));
    assert.equal(await page.textContent("#updVer"), "下载完成，待重启");
    await eventually(() => calls.some((c) => c.cmd === "apply_update_and_restart"), 5000, "the restart into the update");
  });
});
