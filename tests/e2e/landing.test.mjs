// A landing node from the page, through the bridge, end to end: saving and choosing it rewrites the
// core's config.yaml and reloads the stand-in core, and landing_check through the core's mixed port
// answers ok with the landing's own address. The relay and the landing are microsocks on loopback
// addresses of their own; the exit-IP line service (qv-origin) takes port 80 of another, which the
// private network namespace of the page tests allows.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, runtimeDir, startApp } from "./harness.mjs";
import { bootOnSubscription, eventually, readText, shot } from "./pages.mjs";

const LINE_IP = "127.0.0.9";
const PASSWORD = "p@ss:w/rd?#%41";

function freePort(ip) {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, ip, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts a program and waits until ip:port accepts connections.
async function startPeer(file, args, ip, port, children) {
  const child = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  children.push(child);
  await eventually(
    () =>
      new Promise((resolve) => {
        const s = net.connect(port, ip, () => (s.destroy(), resolve(true)));
        s.on("error", () => resolve(false));
      }),
    5000,
    `${path.basename(file)} on ${ip}:${port} (${out})`,
  );
}

describe("a landing node from the page", () => {
  let browser, app, page, lineUp, serviceDir;
  const children = [];

  before(async () => {
    const relayPort = await freePort("127.0.0.2");
    const landingPort = await freePort("127.0.0.3");
    try {
      await startPeer(path.join(runtimeDir, "qv-origin"), ["--listen", LINE_IP, "--port", "80"], LINE_IP, 80, children);
      lineUp = true;
    } catch (e) {
      lineUp = false;
      return;
    }
    await startPeer("/usr/bin/microsocks", ["-i", "127.0.0.2", "-p", String(relayPort), "-b", "127.0.0.2"], "127.0.0.2", relayPort, children);
    await startPeer("/usr/bin/microsocks", ["-i", "127.0.0.3", "-p", String(landingPort), "-b", "127.0.0.3", "-u", "u", "-P", PASSWORD],
      "127.0.0.3", landingPort, children);
    browser = await launchBrowser();
    serviceDir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-landing-"));
    const serviceFile = path.join(serviceDir, "service.json");
    fs.writeFileSync(serviceFile, JSON.stringify({ ip_info_host: LINE_IP }));
    app = await startApp({ env: { QVANE_SERVICE_FILE: serviceFile } });
    app.landingPort = landingPort;
    fs.mkdirSync(path.join(app.dataDir, "subs"), { recursive: true });
    fs.writeFileSync(path.join(app.dataDir, "subs", "index.json"), JSON.stringify({
      active: "s1",
      items: [{ id: "s1", name: "中转订阅", url: "https://example.com/sub", updated: Math.floor(Date.now() / 1000), nodes: 1, groups: 1,
                flow_used: null, flow_total: null, flow_expire: null }],
    }));
    fs.writeFileSync(path.join(app.dataDir, "subs", "s1.yaml"),
      `proxies:\n  - {name: relay-1, type: socks5, server: 127.0.0.2, port: ${relayPort}}\nproxy-groups:\n  - {name: 中转, type: select, proxies: [relay-1]}\nrules:\n  - MATCH,中转\n`);
    const context = await browser.newContext({ viewport: { width: 1080, height: 780 } });
    page = await context.newPage();
    await bootOnSubscription(page, app);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    for (const c of children) c.kill("SIGKILL");
    if (serviceDir) fs.rmSync(serviceDir, { recursive: true, force: true });
  });

  test("saved and chosen, the landing carries the core's traffic and checks out", async (t) => {
    if (!lineUp) return t.skip("port 80 cannot be bound here (no private network namespace)");
    const saved = await page.evaluate(
      (a) => raw("landing_save", a),
      { id: "", name: " 家宽 ", server: " 127.0.0.3 ", port: String(app.landingPort), username: "u", password: PASSWORD },
    );
    assert.equal(saved, "落地已保存（还没启用，点条目后面的「启用」或仪表盘的落地开关才生效）");
    const state = await page.evaluate(() => raw("landing_state"));
    assert.equal(state.items.length, 1);
    assert.equal(state.enabled, false);
    assert.equal(state.current, state.items[0].id);
    assert.doesNotMatch(readText(app, "config.yaml"), /落地·/, "off: no landing chain yet");

    assert.equal(await page.evaluate(() => raw("landing_check")).then((r) => JSON.stringify(r)), JSON.stringify({ ok: false, reason: "disabled" }));
    const selected = await page.evaluate((id) => raw("landing_select", { id }), state.current);
    assert.equal(selected, "已热重载配置");
    const config = readText(app, "config.yaml");
    assert.match(config, /落地·家宽/);
    assert.match(config, /127\.0\.0\.3/);
    assert.match(config, /dialer-proxy/);

    const check = await eventually(async () => {
      const r = await page.evaluate(() => raw("landing_check"));
      return r.ok ? r : false;
    }, 10000, "landing_check ok");
    assert.equal(check.reason, "ok");
    assert.equal(check.exit, "127.0.0.3");
    assert.equal(check.expect, "127.0.0.3");
    assert.ok(Number.isInteger(check.ms) && check.ms >= 0, JSON.stringify(check));
    await app.waitForLog(/\[落地\] 链路检查 出口=127\.0\.0\.3 期望=127\.0\.0\.3 → 正常（\d+ms）/);
    assert.ok(!app.log().includes(PASSWORD), "the password stays out of the log");

    // What the user sees of it: the landing screen lists the node, the dashboard names it.
    await page.click('.sb-item[data-page="landing"]');
    await eventually(async () => (await page.textContent("#landingList")).includes("家宽"), 5000, "the landing list");
    assert.match(await page.textContent("#landingList"), /127\.0\.0\.3:\d+ · SOCKS5 · u/);
    assert.ok(!(await page.textContent("#landingList")).includes(PASSWORD));
    await shot(page, "landing-list-1080x780");
    await page.click('.sb-item[data-page="dash"]');
    await eventually(async () => (await page.textContent("#dashLndName")) === "家宽", 5000, "the dashboard landing name");
    await shot(page, "landing-dash-1080x780");
  });
});
