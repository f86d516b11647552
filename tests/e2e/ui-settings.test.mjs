// The settings and general screens against the program: stored settings, the switches and their
// commands, the diagnostics rows, the port card against a real foreign listener, and the mode switch.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { eventually, goTo, mainWindowFixture, readJson, recordInvokes, settled, shot, toastSeen, waitBoot } from "./pages.mjs";
import { nextAnswer, subFiles } from "./peers.mjs";

const NOT_BUILT = / 尚未实现$/;

// When the command has no body yet, checks that the page put the switch back and said why, and skips.
async function skipWhenMissing(t, page, answer, swId) {
  if (answer.ok || !NOT_BUILT.test(answer.error)) return false;
  if (swId) {
    await eventually(async () => (await page.getAttribute("#" + swId, "aria-checked")) === "false", 3000, "switch put back");
    await eventually(() => page.evaluate((e) => S.logs.some((l) => l.msg === e), answer.error), 3000, "the failure toast");
  }
  t.skip("waiting for the native command: " + answer.error);
  return true;
}

describe("settings and general screens", () => {
  let browser, app, page, invoked;
  const osState = () => app.stateDir;
  // The scripted answers of the simulated Windows tools, and the runs they saw.
  const tools = (answers) => fs.writeFileSync(path.join(osState(), "tools.json"), JSON.stringify(answers));
  const toolRuns = () => {
    try {
      return fs.readFileSync(path.join(osState(), "tools.log"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  const settings = () => (fs.existsSync(path.join(app.dataDir, "settings.json")) ? readJson(app, "settings.json") : {});

  const fx = mainWindowFixture({ files: subFiles() });
  before(async () => {
    ({ browser, app, page } = fx);
    invoked = recordInvokes(page);
    await eventually(() => page.evaluate(() => S.running && S.version !== "—"), 10000, "core running");
  });
  beforeEach(() => page?.evaluate(() => S.logs.splice(0)));

  test("the settings screen shows the core, the subscriptions and the mode", async () => {
    await page.click('.sb-item[data-page="tools"]');
    await eventually(async () => (await page.textContent("#toolState")) === "运行中", 5000, "state");
    assert.equal(await page.textContent("#toolVer"), await page.evaluate(() => S.version));
    assert.equal(await page.textContent("#vSubUpdate"), "1 条 ›");
    assert.equal(await page.textContent("#vUiMode"), "完整");
    const dir = await page.evaluate(() => S.dir);
    assert.equal(await page.textContent("#toolDir"), dir || "—");
    if (dir) assert.equal(dir, app.dataDir);
  });

  test("segments show the defaults, store a click at once, and send only what changed", async () => {
    await page.click("#rowGeneral");
    await page.waitForSelector("#page-general:not([hidden])");
    const on = (id) => page.$eval(`#${id} button.on`, (b) => b.textContent);
    assert.deepEqual([await on("segTimeout"), await on("segAuto"), await on("segToast")], ["8s", "关闭", "3 秒"]);

    // Changed beside the page: a save must not write the page's older copy back.
    const file = path.join(app.dataDir, "settings.json");
    fs.writeFileSync(file, JSON.stringify({ ...settings(), auto_connect: true }, null, 2));
    const from = invoked.length;
    await page.click('#segTimeout [data-to="4000"]');
    assert.equal(await on("segTimeout"), "4s");
    await eventually(() => settings().test_timeout === 4000, 5000, "test_timeout stored");
    await page.click('#segAuto [data-auto="6"]');
    await toastSeen(page, "当前订阅每 6 小时自动更新");
    await page.click('#segAuto [data-auto="0"]');
    await toastSeen(page, "已关闭订阅自动更新");
    await page.click('#segToast [data-toast="5"]');
    await eventually(() => settings().toast_seconds === 5 && settings().sub_auto_hours === 0, 5000, "stored");
    assert.equal(settings().auto_connect, true, "the change made beside the page survives");
    const sent = invoked.slice(from).filter((c) => c.cmd === "settings_set").map((c) => c.args.v);
    assert.deepEqual(sent, [{ test_timeout: 4000 }, { sub_auto_hours: 6 }, { sub_auto_hours: 0 }, { toast_seconds: 5 }]);
    await page.click('#segToast [data-toast="3"]');
    await page.click('#segTimeout [data-to="8000"]');
  });

  test("switches that only store a setting", async () => {
    const conn = await page.evaluate(() => !!S.settings.auto_connect);
    await page.click("#swSilent");
    await page.click("#swAutoConn");
    await eventually(() => settings().silent_start === true && settings().auto_connect === !conn, 5000, "stored");
    assert.equal(await page.getAttribute("#swSilent", "aria-checked"), "true");
    await page.click("#swSilent");
    await eventually(() => settings().silent_start === false, 5000, "stored off");
  });

  test("auto start goes through the Run key and the settings", async (t) => {
    const answer = nextAnswer(page, "autostart_set");
    await page.click("#swAutoStart");
    if (await skipWhenMissing(t, page, await answer, "swAutoStart")) return;
    await toastSeen(page, "已设为开机启动");
    await eventually(() => settings().auto_start === true, 5000, "stored");
    assert.equal(await page.evaluate(() => raw("autostart_get")), true);
    await page.click("#swAutoStart");
    await toastSeen(page, "已取消开机启动");
    assert.equal(await page.evaluate(() => raw("autostart_get")), false);
  });

  test("the general screen's proxy switch: a core that will not start keeps the proxy off; else it starts the core first", async () => {
    const minicore = path.join(app.dataDir, "minicore.json");
    await page.evaluate(() => raw("core_stop"));
    await eventually(() => page.evaluate(() => !S.running), 8000, "core seen down");
    fs.writeFileSync(minicore, JSON.stringify({ fail_starts: -1, fail_text: "测试：内核拒绝启动" }));
    assert.equal(await page.getAttribute("#swSysProxy", "aria-checked"), "false");
    const start = nextAnswer(page, "core_start");
    await page.click("#swSysProxy");
    const refused = await start;
    assert.equal(refused.ok, false);
    await toastSeen(page, refused.error);
    assert.equal(await page.getAttribute("#swSysProxy", "aria-checked"), "false");
    assert.equal(await page.evaluate(() => raw("sys_proxy_get")), false, "the system proxy is not touched");

    fs.rmSync(minicore);
    await page.click("#swSysProxy");
    await eventually(() => page.evaluate(async () => S.running && S.sysProxy && (await raw("sys_proxy_get")) === true), 15000, "core started, proxy on");
    assert.equal(await page.getAttribute("#swSysProxy", "aria-checked"), "true");
    await page.click("#swSysProxy");
    await eventually(() => page.evaluate(async () => !S.sysProxy && (await raw("sys_proxy_get")) === false), 8000, "proxy off");
    const msgs = await page.evaluate(() => S.logs.map((l) => l.msg));
    assert.ok(!msgs.some((m) => m.startsWith("系统代理已")), "no final toast on this screen: " + JSON.stringify(msgs));
  });

  test("TUN: refused without the driver and put back; with it on and off, the dashboard's switch following", async (t) => {
    await page.evaluate(() => go("general"));
    const refused = nextAnswer(page, "tun_set");
    await page.click("#swTun2");
    const a = await refused;
    if (await skipWhenMissing(t, page, a, "swTun2")) return;
    assert.equal(a.error, "缺少 wintun.dll，无法启用 TUN。把 wintun.dll 放到内核目录或系统目录后重试");
    await toastSeen(page, a.error);
    assert.equal(await page.getAttribute("#swTun2", "aria-checked"), "false");
    assert.equal(await page.evaluate(() => S.tun), false);

    fs.mkdirSync(path.join(osState(), "System32"), { recursive: true });
    fs.writeFileSync(path.join(osState(), "System32", "wintun.dll"), "");
    await page.click("#swTun2");
    await toastSeen(page, "TUN 已开启", 20000);
    assert.equal(await page.getAttribute("#swTun2", "aria-checked"), "true");
    assert.equal(await page.getAttribute("#swTun", "aria-checked"), "true");
    assert.equal(settings().tun, true);
    await page.click("#swTun2");
    assert.match(await toastSeen(page, { prefix: "TUN 已关闭 · " }, 10000), /^TUN 已关闭 · (已热重载配置|已重启内核生效)$/);
    assert.equal(settings().tun, false);
    fs.rmSync(path.join(osState(), "System32", "wintun.dll"));
  });

  test("UWP loopback: the native count, a refusal put back, and every run in the tools log", async (t) => {
    const ok = { exit: 0, out: "" };
    const no = { exit: 1, out: "拒绝访问" };
    tools({ "checknetisolation.exe": [ok, ok, ok, no, no, no, no, no] });
    const granted = nextAnswer(page, "uwp_set");
    await page.click("#swUwp");
    const a = await granted;
    if (await skipWhenMissing(t, page, a, "swUwp")) return;
    await toastSeen(page, "已放行 3 个 UWP 应用，重启应用后生效");
    assert.equal(await page.getAttribute("#swUwp", "aria-checked"), "true");
    assert.equal(settings().uwp_loopback, true);
    const runs = toolRuns().filter((r) => r.tool === "CheckNetIsolation.exe");
    assert.equal(runs.length, 8);
    assert.deepEqual(runs[0].args, ["LoopbackExempt", "-a", "-n=Microsoft.MicrosoftEdge_8wekyb3d8bbwe"]);

    tools({ "checknetisolation.exe": no });
    await page.click("#swUwp");
    await toastSeen(page, "放行失败：CheckNetIsolation 需要管理员权限，请右键「以管理员身份运行」后重试");
    assert.equal(await page.getAttribute("#swUwp", "aria-checked"), "true", "put back on");
    assert.equal(await page.evaluate(() => S.uwp), true);

    tools({});
    await page.click("#swUwp");
    await toastSeen(page, "已取消 8 个 UWP 应用");
    assert.equal(await page.getAttribute("#swUwp", "aria-checked"), "false");
    assert.equal(settings().uwp_loopback, false);
  });

  test("LAN sharing: the card's switch and the general one, the hint and the core's config", async (t) => {
    await page.click('.sb-item[data-page="tools"]');
    const answer = nextAnswer(page, "lan_set");
    await page.click("#swLan");
    if (await skipWhenMissing(t, page, await answer, "swLan")) return;
    await toastSeen(page, "局域网代理已开启");
    const ip = await page.evaluate(() => S.lanIp);
    assert.equal(await page.textContent("#lanHint"), "已开启 · 手机 WiFi 代理填 " + (ip && ip !== "—" ? ip : "本机 IP") + ":17890");
    await eventually(() => /allow-lan: true/.test(fs.readFileSync(path.join(app.dataDir, "config.yaml"), "utf8")), 5000, "config");
    await goTo(page, "#rowGeneral");
    assert.equal(await page.getAttribute("#swLan2", "aria-checked"), "true");
    await page.click("#swLan2");
    await eventually(() => /allow-lan: false/.test(fs.readFileSync(path.join(app.dataDir, "config.yaml"), "utf8")), 5000, "config off");
    assert.equal(await page.evaluate(() => S.logs.some((l) => l.msg === "局域网代理已关闭")), false, "no toast from the general screen");
  });

  test("LAN sharing on a core that falls back to direct only: a failure toast, the switch as stored", async () => {
    const dialogShown = () => page.evaluate(() => !$("askMask").hidden);
    const subFile = path.join(app.dataDir, "subs", "s1.yaml");
    const good = fs.readFileSync(subFile, "utf8");
    // Two nodes of one name: the core refuses the file and runs the direct-only fallback.
    const twins = "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.9, port: 1080}\n" +
      "  - {name: n1, type: socks5, server: 127.0.0.8, port: 1080}\nrules:\n  - MATCH,n1\n";
    await page.click('.sb-item[data-page="tools"]');
    assert.equal(await page.getAttribute("#swLan", "aria-checked"), "false");
    fs.writeFileSync(subFile, twins);
    try {
      const answer = nextAnswer(page, "lan_set");
      await page.click("#swLan");
      const a = await answer;
      assert.equal(a.ok, false);
      assert.ok(a.error.startsWith("内核拒绝了新配置，已改为只保留直连："), a.error);
      assert.match(a.error, /duplicate/);
      await toastSeen(page, a.error);
      // The setting was stored before the core refused: the switch shows it, read again.
      assert.equal(settings().allow_lan, true);
      await eventually(async () => (await page.getAttribute("#swLan", "aria-checked")) === "true", 5000, "the stored value shown");
      assert.equal(await page.evaluate(() => S.lan), true);
      await eventually(() => page.evaluate(() => !!S.degraded), 10000, "the fallback seen");
      await eventually(dialogShown, 5000, "the degraded dialog");
      await page.click("#askNo");
    } finally {
      fs.writeFileSync(subFile, good);
    }
    await page.click("#swLan");
    await toastSeen(page, "局域网代理已关闭", 10000);
    assert.equal(settings().allow_lan, false);
    await eventually(() => page.evaluate(() => !S.degraded), 10000, "the fallback gone");
  });

  test("copying the LAN address and the config path, opening the data folder and the panel", async (t) => {
    await page.click('.sb-item[data-page="tools"]');
    const ip = await page.evaluate(() => S.lanIp);
    await page.click("#btnCopyLan");
    if (!ip || ip === "—") {
      await toastSeen(page, "还没有拿到内网 IP");
    } else {
      await toastSeen(page, "已复制：" + ip);
      assert.equal(await page.evaluate(() => raw("clip_get_text")), ip);
      assert.equal(await page.textContent("#lanIp"), ip);
    }
    const cfg = nextAnswer(page, "config_path");
    await page.click("#rowCopyCfg");
    const c = await cfg;
    if (!c.ok) {
      await toastSeen(page, "复制失败");
      if (NOT_BUILT.test(c.error)) return t.skip("waiting for the native command: " + c.error);
      assert.fail(c.error);
    }
    assert.equal(c.value, path.join(app.dataDir, "config.yaml"));
    await toastSeen(page, "已复制：" + c.value);
    assert.equal(await page.evaluate(() => raw("clip_get_text")), c.value);

    await page.click("#rowDir");
    await toastSeen(page, "已打开：" + app.dataDir);
    assert.deepEqual(toolRuns().at(-1).args, [app.dataDir], "Explorer started on the data folder");
    const panel = nextAnswer(page, "panel_show");
    await page.click("#rowPanel");
    assert.ok((await panel).ok);
    await page.waitForTimeout(300);
    assert.ok(!(await page.evaluate(() => S.logs.some((l) => l.msg.startsWith("打开面板失败")))));
  });

  test("restarting the core from its row", async () => {
    const before = [...app.log().matchAll(/\[core\] 启动 PID (\d+)/g)].length;
    await page.click("#rowRestart");
    await toastSeen(page, "内核已重启", 10000);
    assert.ok([...app.log().matchAll(/\[core\] 启动 PID (\d+)/g)].length > before, "a new core process");
    assert.equal(await page.textContent("#toolState"), "运行中");
  });

  test("network repair asks first while the core runs, and shows the six lines of the scripted tools", async (t) => {
    await page.click('.sb-item[data-page="tools"]');
    await page.click("#rowFixNet");
    assert.equal(await page.textContent("#askTitle"), "修复网络环境");
    assert.equal(await page.textContent("#askMsg"), "修复会先停止内核并断开当前代理。\n\n如果你还开着其他代理软件（Clash / v2rayN 等），请先手动退出，否则可能互相干扰。");
    assert.equal(await page.textContent("#askYes"), "开始修复");
    await page.click("#askNo");
    // Two adapters that cannot be switched off.
    tools({ powershell: [{ exit: 0, out: "0\r\n" }, { exit: 0, out: "2\r\n" }] });
    const answer = nextAnswer(page, "net_repair");
    await page.click("#rowFixNet");
    await page.click("#askYes");
    const a = await answer;
    if (!a.ok && NOT_BUILT.test(a.error)) {
      await toastSeen(page, "修复失败：" + a.error);
      return t.skip("waiting for the native command: " + a.error);
    }
    assert.ok(a.ok, a.error);
    await toastSeen(page, [
      "部分项目未能完全清理，建议重启电脑后再试一次",
      "",
      "· 已停止内核并清理残留进程",
      "· 系统代理未被本程序占用，无需还原",
      "· 已处理虚拟网卡（禁用 0 个）",
      "· 已清理 fake-ip 网段残留路由",
      "· 已刷新 DNS 缓存",
      "· 仍有 2 个虚拟网卡处于启用状态",
    ].join("\n"), 15000);
    assert.equal(await page.evaluate(() => $("rowFixNet").classList.contains("busy")), false);
    await shot(page, "tools-repair-1080x780");

    // With the core stopped, no question; the adapters now go down.
    await eventually(() => page.evaluate(() => !S.running), 8000, "core seen down after the repair");
    tools({ powershell: [{ exit: 0, out: "3" }, { exit: 0, out: "0" }] });
    await page.evaluate(() => S.logs.splice(0));
    await page.click("#rowFixNet");
    assert.equal(await page.locator("#askMask").isVisible(), false);
    const clean = await toastSeen(page, { prefix: "网络环境已恢复到干净状态" }, 15000);
    assert.ok(clean.includes("· 已处理虚拟网卡（禁用 3 个）") && clean.endsWith("· 校验通过：没有残留的虚拟网卡"), clean);
    tools({});
    await page.evaluate(() => raw("core_restart"));
  });

  test("screenshots of the settings and general screens", async () => {
    // The toasts of the tests before would cover the screens.
    await page.evaluate(() => ($("toast").hidden = true));
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      for (const [w, h] of [[1080, 780], [900, 620]]) {
        await page.setViewportSize({ width: w, height: h });
        for (const k of ["tools", "general"]) {
          await page.evaluate((k) => go(k), k);
          await settled(page);
          await shot(page, `${theme}-${k}-full-${w}x${h}`);
        }
        await page.evaluate(() => go("tools"));
        await page.evaluate(() => ($("main").scrollTop = 10000));
        await settled(page);
        await shot(page, `${theme}-tools-bottom-${w}x${h}`);
      }
    }
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await page.setViewportSize({ width: 1080, height: 780 });
  });

  test("a failed restart of the mode switch: the page switches itself and reads the state again", async () => {
    await page.click('.sb-item[data-page="tools"]');
    await eventually(() => page.evaluate(() => S.running), 10000, "core running");
    await page.click("#rowUiMode");
    assert.equal(await page.textContent("#askTitle"), "切换到简化版");
    assert.equal(
      await page.textContent("#askMsg"),
      "简化版只保留仪表盘、代理、订阅、工具四个页面；「落地」和「实时连接」会隐藏，诊断类入口也会收起。\n\n切换需要重启软件，当前连接会断开。",
    );
    assert.equal(await page.textContent("#askYes"), "重启并切换");
    await shot(page, "tools-mode-dialog-1080x780");
    // As the native restart does, the core is stopped before the restart fails.
    await page.route("**/__qv/invoke", async (route) => {
      if (JSON.parse(route.request().postData()).cmd !== "app_restart") return route.continue();
      await page.evaluate(() => raw("core_stop"));
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "启动重启脚本失败：测试" }) });
    });
    const from = invoked.length;
    // Marks a core_status call made in the same task as the failure's toast, not by a later tick.
    await page.evaluate(() => {
      const [callOf, toastOf] = [inv, toast];
      window.__readAtOnce = false;
      let failing = false;
      window.inv = (c, a) => {
        if (c === "core_status" && failing) window.__readAtOnce = true;
        return callOf(c, a);
      };
      window.toast = (m, ms) => {
        if (m === "已保存，请手动重启软件生效") {
          failing = true;
          setTimeout(() => (failing = false), 0);
        }
        return toastOf(m, ms);
      };
    });
    await page.click("#askYes");
    await toastSeen(page, "已保存，请手动重启软件生效");
    await page.unroute("**/__qv/invoke");
    assert.deepEqual(invoked.slice(from).filter((c) => c.cmd === "settings_set").map((c) => c.args.v), [{ ui_mode: "simple" }]);
    assert.equal(settings().ui_mode, "simple");
    assert.equal(await page.getAttribute("html", "data-mode"), "simple");
    assert.equal(await page.evaluate(() => localStorage.getItem("qvr.ui_mode")), "simple");
    assert.equal(await page.locator('.sb-item[data-page="landing"]').isVisible(), false);
    assert.equal(await page.locator("#rowFixNet").isVisible(), false);
    assert.equal(await page.locator("#rowRestart").isVisible(), true);
    assert.equal(await page.textContent("#vUiMode"), "简化");
    assert.equal(await page.evaluate(() => window.__readAtOnce), true, "the state is read again at once, not at the next tick");
    await eventually(async () => (await page.textContent("#toolState")) === "未运行", 2500, "the stopped core shown");
    await shot(page, "tools-simple-1080x780");

    // Back to the full interface for the restart below.
    await page.evaluate(() => raw("settings_set", { v: { ui_mode: "full" } }));
    await page.evaluate(() => raw("core_restart"));
    await page.reload();
    await waitBoot(page);
    assert.equal(await page.getAttribute("html", "data-mode"), "full");
  });

  // Last: a restart that works ends this run of the program.
  test("the mode switch restarts into the simple interface", async (t) => {
    await page.click('.sb-item[data-page="tools"]');
    await page.click("#rowUiMode");
    const restart = nextAnswer(page, "app_restart");
    await page.click("#askYes");
    const a = await restart.catch((e) => ({ ok: false, error: "no answer: " + e.message }));
    if (!a.ok && NOT_BUILT.test(a.error)) return t.skip("waiting for the native command: " + a.error);
    assert.ok(a.ok || a.error.startsWith("no answer"), a.error);
    assert.equal(settings().ui_mode, "simple");
    // The new run opens its window on the simple interface's page.
    const url = await app.address(1, 40000);
    assert.equal(new URL(url).pathname, "/simple/index.html");
    assert.equal(app.pids().length, 1);
    const next = await browser.newPage();
    assert.equal((await next.goto(url)).status(), 200);
    await next.close();
  });
});

describe("port card against a foreign listener", () => {
  let page, holder;

  before(async () => {
    holder = spawn(process.execPath, ["-e", "require('net').createServer().listen(17890, '127.0.0.1'); setInterval(() => {}, 1e6)"], { stdio: "ignore" });
    await eventually(() => new Promise((r) => {
      const s = net.connect(17890, "127.0.0.1", () => (s.destroy(), r(true)));
      s.on("error", () => r(false));
    }), 5000, "the foreign listener");
  });
  const fx = mainWindowFixture({ files: subFiles() });
  before(() => ({ page } = fx));
  after(() => holder?.kill("SIGKILL"));

  test("names the owner, releases the port and gets the core running", async (t) => {
    const probe = await page.evaluate(() => raw("port_owner", { port: 17890 }).then(() => "", (e) => String(e)));
    if (NOT_BUILT.test(probe)) return t.skip("waiting for the native command: " + probe);
    const who = `node（PID ${holder.pid}）`;
    await eventually(
      () => page.evaluate((w) => S.logs.some((l) => l.msg === "端口 17890 被 " + w + " 占用，内核起不来 · 工具页「端口占用」可一键释放"), who),
      8000,
      "the start-up toast",
    );
    await page.click('.sb-item[data-page="tools"]');
    await eventually(async () => (await page.textContent("#portState")) === "被占用", 5000, "busy state");
    assert.equal(await page.textContent("#portOwnerV"), `node · PID ${holder.pid}`);
    assert.equal(await page.textContent("#portPathV"), fs.realpathSync(process.execPath));
    await shot(page, "tools-port-busy-1080x780");

    await page.click("#rowPortRelease");
    await eventually(
      () => page.evaluate(() => S.logs.some((l) => l.msg === "已释放端口 17890（结束了 1 个占用进程），内核已重新拉起")),
      15000,
      "the release toast",
    );
    await eventually(() => holder.exitCode !== null || holder.signalCode !== null, 5000, "the holder ended");
    await eventually(async () => (await page.textContent("#portState")) === "正常", 10000, "the core owns the port");
    assert.match(await page.textContent("#portOwnerV"), /^mihomo · PID \d+（本程序内核）$/);
    await eventually(() => page.evaluate(() => S.running), 8000, "core running");
  });
});

describe("the LAN and TUN switches follow what is stored", () => {
  const fx = mainWindowFixture({ files: subFiles() });
  const checked = (page, id) => page.getAttribute("#" + id, "aria-checked");
  const switches = async (page) => {
    const seen = { swTun: await checked(page, "swTun") };
    await goTo(page, "tools");
    seen.swLan = await checked(page, "swLan");
    await goTo(page, "#rowGeneral");
    seen.swTun2 = await checked(page, "swTun2");
    seen.swLan2 = await checked(page, "swLan2");
    await goTo(page, "dash");
    return seen;
  };
  const all = (v) => ({ swTun: v, swLan: v, swTun2: v, swLan2: v });

  test("after a restart with both stored on, a change behind the page's back, and a reload", async () => {
    const { browser, app } = fx;
    fs.mkdirSync(path.join(app.stateDir, "System32"), { recursive: true });
    fs.writeFileSync(path.join(app.stateDir, "System32", "wintun.dll"), "");
    await fx.page.evaluate(async () => {
      await raw("lan_set", { enable: true });
      await raw("tun_set", { enable: true });
    });
    const stored = readJson(app, "settings.json");
    assert.equal(stored.allow_lan, true);
    assert.equal(stored.tun, true);

    fx.page.evaluate(() => raw("app_restart")).catch(() => {});
    const url = await app.address(1, 40000);
    await fx.page.close();
    const page = await browser.newPage({ viewport: { width: 1080, height: 780 } });
    await page.goto(url);
    await waitBoot(page);
    assert.match(fs.readFileSync(path.join(app.dataDir, "config.yaml"), "utf8"), /allow-lan: true/);
    assert.deepEqual(await switches(page), all("true"), "the restarted program's page");
    await shot(page, "switches-stored-on-dash");

    // Another interface (or a pull) stores both off, then on again: the general screen and a reload read them.
    await page.evaluate(() => raw("settings_set", { v: { allow_lan: false, tun: false } }));
    await goTo(page, "tools");
    await goTo(page, "#rowGeneral");
    await eventually(async () => (await checked(page, "swLan2")) === "false" && (await checked(page, "swTun2")) === "false", 5000,
      "the general screen reading the stored switches");
    await page.evaluate(() => raw("settings_set", { v: { allow_lan: true, tun: true } }));
    await page.reload();
    await waitBoot(page);
    assert.deepEqual(await switches(page), all("true"), "after a reload");
    await page.close();
  });
});
