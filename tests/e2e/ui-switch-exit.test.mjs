// A node choice moves the exit IP the dashboard shows: two microsocks nodes that leave from their own
// loopback addresses, the system proxy on, and local IP services that answer the caller's address.
// The choice on the proxy screen and the one in the dashboard's group drawer both show the new
// node's address within the IP wait, and the old address never comes back once the switch answered.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { serviceFile, startIpServices } from "./fakes.mjs";
import { eventually, explained, openBooted, themeShots } from "./pages.mjs";
import { startMicrosocks } from "./peers.mjs";

const A_IP = "127.0.0.2";
const B_IP = "127.0.0.4";
const INFO = {
  [A_IP]: { countryCode: "hk", hosting: true, proxy: true, org: "香港机房" },
  [B_IP]: { countryCode: "jp", hosting: false, proxy: false, org: "日本家宽" },
};
// The longest the page waits for a new exit: two attempts of 6 s and the probe between them.
const IP_WAIT_MS = 2 * 6000 + 1500;

const yaml = (a, b) => `proxies:
  - {name: '🇭🇰 香港 01', type: socks5, server: ${A_IP}, port: ${a}}
  - {name: '🇯🇵 日本 02', type: socks5, server: ${B_IP}, port: ${b}}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ['🇭🇰 香港 01', '🇯🇵 日本 02']}
rules:
  - MATCH,节点选择
`;

describe("a node switch and the exit IP", () => {
  let browser, app, page, nodeA, nodeB, ipsvc, svc;
  const S_ = (fn, arg) => page.evaluate(fn, arg);
  const shownIp = () => page.textContent("#stIp");

  // Every exit IP text the dashboard shows from the switch's answer until want shows; fails when the
  // IP before the switch comes back or want is not there within the IP wait.
  async function switchShows(doSwitch, name, old, want) {
    await S_(() => (S.logs.length = 0));
    await doSwitch();
    await eventually(() => S_((n) => S.logs.some((l) => l.msg === "已切换到 " + n), name), 5000, "the switch answered");
    const seen = [];
    const end = Date.now() + IP_WAIT_MS;
    for (;;) {
      const t = await shownIp();
      if (seen.at(-1) !== t) seen.push(t);
      if (t === want) break;
      assert.notEqual(t, old, "the old exit shows after the switch: " + JSON.stringify(seen));
      assert.ok(Date.now() < end, "no new exit within the IP wait: " + JSON.stringify(seen));
      await page.waitForFunction((prev) => $("stIp").textContent !== prev, t, { timeout: Math.max(1, end - Date.now()) }).catch(() => {});
    }
    return seen;
  }

  before(async () => {
    nodeA = await startMicrosocks(A_IP);
    nodeB = await startMicrosocks(B_IP);
    ipsvc = await startIpServices("127.0.0.9", INFO);
    svc = serviceFile({ ip_info_host: ipsvc.host, checkip_host_1: ipsvc.host, checkip_host_2: ipsvc.host });
    const index = {
      active: "s1",
      items: [{ id: "s1", name: "两节点", url: "https://example.com/sub", updated: Math.floor(Date.now() / 1000), nodes: 2, groups: 1,
                flow_used: null, flow_total: null, flow_expire: null }],
    };
    app = await startApp({
      env: { QVANE_SERVICE_FILE: svc.file },
      files: { "subs/index.json": JSON.stringify(index), "subs/s1.yaml": yaml(nodeA.port, nodeB.port) },
    });
    browser = await launchBrowser();
    page = await openBooted(browser, app);
    await eventually(() => S_(() => S.running && S.groups.includes("节点选择")), 15000, "the subscription's groups");
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    await ipsvc?.close();
    nodeA?.stop();
    nodeB?.stop();
    svc?.remove();
  });

  test("the proxy screen and the group drawer move the shown exit to the chosen node", () =>
    explained(page, app, async () => {
      await page.click("#cardState");
      await eventually(async () => (await shownIp()) === A_IP, 20000, "the first node's exit");

      await page.click('.sb-item[data-page="proxy"]');
      await page.waitForSelector(".node-card");
      const card = page.locator(".node-card", { hasText: "日本 02" });
      const seen = await switchShows(() => card.click(), "🇯🇵 日本 02", A_IP, B_IP);
      assert.ok(seen.length >= 2, "the old exit was cleared first: " + JSON.stringify(seen));

      await page.click('.sb-item[data-page="dash"]');
      await eventually(() => S_(() => $("stCc").textContent === "JP"), 5000, "the new exit's country");
      await themeShots(page, "dash-after-switch");

      // Back through the dashboard's group drawer.
      await page.click('#grpCard .grp-row[data-group="节点选择"]');
      await page.waitForSelector("#pgDrawer:not([hidden]) .pg-item");
      await switchShows(() => page.click('#pgList .pg-item[data-name="🇭🇰 香港 01"]'), "🇭🇰 香港 01", B_IP, A_IP);
      assert.equal(await S_(() => S.proxies["节点选择"].now), "🇭🇰 香港 01");
    }));
});
