// Small text must stay readable: with every screen filled (subscriptions in each state, nodes with
// measured delays, connections, landing nodes, the proxy on and off, dialogs, menu and toast), every
// visible text under 14 px meets a contrast of 4.5:1 in both themes. The filled dashboard, proxy
// screen and a dangerous dialog are kept as screenshots.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, installContrastProbe, mainWindowFixture, settled, shot, waitBoot } from "./pages.mjs";

const SUB_YAML = `proxies:
  - {name: '🇭🇰 香港 01', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇯🇵 日本 02', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇺🇸 美国 03', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇸🇬 新加坡 04', type: http, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ['🇭🇰 香港 01', '🇯🇵 日本 02', '🇺🇸 美国 03', '🇸🇬 新加坡 04']}
  - {name: 自动选择, type: url-test, proxies: ['🇭🇰 香港 01', '🇯🇵 日本 02']}
rules:
  - MATCH,节点选择
`;
const now = Math.floor(Date.now() / 1000);
const sub = (id, name, extra) => ({ id, name, url: "https://example.com/" + id, updated: now - 3600, nodes: 4, groups: 2,
  flow_used: null, flow_total: null, flow_expire: null, ...extra });
const INDEX = {
  active: "s1",
  items: [sub("s1", "主订阅"), sub("s2", "备用订阅"), sub("s3", "坏掉的订阅"), sub("s4", "旧订阅", { updated: now - 86400 * 9 })],
};
const LANDING = {
  enabled: false,
  current: "l1",
  items: [
    { id: "l1", name: "洛杉矶住宅", server: "127.0.0.1", port: "9", username: "user", password: "pw", protocol: "socks5", udp: false, latency: 0 },
    { id: "l2", name: "", server: "127.0.0.2", port: "7908", username: "", password: "", protocol: "http", udp: false, latency: 0 },
  ],
};

// The states the tickers would reach only slowly or never on this machine, drawn at once.
function fillScreens() {
  S.latency = { "🇭🇰 香港 01": 86, "🇯🇵 日本 02": 320, "🇺🇸 美国 03": 0, "🇸🇬 新加坡 04": 900 };
  S.bw = { "🇭🇰 香港 01": 3 * 1048576, "🇯🇵 日本 02": 600 * 1024, "🇺🇸 美国 03": 0 };
  const c = (host, chain, rule, down, up) => ({ id: host, host, chain, rule, down, up, dur: 42 });
  S.conns = [
    c("www.example.com", "🇭🇰 香港 01 → 节点选择", "MATCH", 123456, 4567),
    c("api.example.org", "DIRECT", "GEOIP", 2048, 512),
  ];
  S.recent = S.conns.slice();
  S.degradedSubId = "s3";
  S._subPending = "s2";
  S.logUnread = 120;
  S.landing.items[1]._bad = true;
  S.landing.items[0].latency = 180;
  // With the proxy on: a data-centre exit and the landing exit lit; off: a residential one.
  const on = S.sysProxy;
  S.landing.enabled = on;
  S.exitIp = "203.0.113.7";
  S.ipInfo = { query: S.exitIp, countryCode: "us", hosting: on, proxy: false, org: "Example Residential ISP" };
  renderLogBadge();
  renderDash();
  renderGroups();
  renderDashConn();
  renderProxy();
  renderSubs();
  renderLanding();
  renderConns();
  renderTools();
}

const SCREENS = ["dash", "proxy", "subs", "landing", "conn", "tools", "general", "account"];

describe("small text contrast in both themes", () => {
  const files = { "landing.json": JSON.stringify(LANDING, null, 2), "subs/index.json": JSON.stringify(INDEX, null, 2) };
  for (const s of INDEX.items) files[`subs/${s.id}.yaml`] = SUB_YAML;
  const fx = mainWindowFixture({ files });

  for (const theme of ["dark", "light"]) {
    test(`${theme}: no text under 14 px below 4.5:1`, async () => {
      const page = fx.page;
      await page.evaluate((t) => localStorage.setItem("qvr.theme", t), theme);
      await page.reload();
      await waitBoot(page);
      await installContrastProbe(page);
      await eventually(() => page.evaluate(() => S.running && S.groups.length >= 2), 15000, "the core's groups");
      const low = [];
      const check = async (where, rootSel) => {
        // Let the screen's entry animation end, so no text is caught half faded in.
        await settled(page);
        const found = await page.evaluate(([fill, sel]) => {
          new Function(fill)();
          return __qvContrast(sel);
        }, [`(${fillScreens})()`, rootSel]);
        for (const f of found) low.push({ at: where, ...f });
      };

      for (const proxyOn of [false, true]) {
        await page.evaluate((on) => raw("sys_proxy_set", { enable: on }), proxyOn);
        await eventually(() => page.evaluate((on) => S.sysProxy === on, proxyOn), 8000, "proxy " + proxyOn);
        for (const k of SCREENS) {
          await page.evaluate((k) => go(k), k);
          await check(k + (proxyOn ? " (proxy on)" : ""), ".app");
        }
      }
      for (const k of ["dash", "proxy", "subs"]) {
        await page.evaluate((k) => go(k), k);
        await settled(page);
        await page.evaluate(`(${fillScreens})()`);
        await shot(page, `${theme}-${k}-filled`);
      }

      await page.evaluate(() => {
        askConfirm("删除订阅", "删除「主订阅」？若是当前订阅，内核会停止。", "删除", true);
        toast("已切换到 🇯🇵 日本 02", 0);
      });
      await page.locator("#askMask").waitFor({ state: "visible" });
      await check("dangerous dialog", "#askMask .dialog");
      await check("toast", "#toast");
      await shot(page, `${theme}-danger-dialog`);
      await page.click("#askNo");
      await page.evaluate(() => {
        askConfirm("订阅配置无法识别", "「主订阅」的配置文件有错误，请切换订阅或联系订阅提供方修复。", "去切换订阅", false, "知道了");
      });
      await page.locator("#askMask").waitFor({ state: "visible" });
      await check("dialog", "#askMask .dialog");
      await page.click("#askNo");
      await page.evaluate(() =>
        showCtx(300, 300, [{ label: "设为当前", icon: "check", fn() {} }, { sep: true }, { label: "删除订阅", icon: "trash", danger: true, fn() {} }]),
      );
      await check("menu", "#ctxMenu");
      await page.evaluate(() => hideCtx());

      // The dashboard's and the proxy screen's drawers, the speed dialog and the search field.
      await page.evaluate(() => {
        go("dash");
        S.services = SVC_LIST.map((s, i) => ({ key: s.key, name: s.name, ok: i % 3 !== 2, ms: i % 3 !== 2 ? 40 + i : 0, _busy: i === 4 }));
        S.svcAt = Date.now();
        renderSvc();
        openDrawer();
      });
      await check("site drawer", "#svcDrawer");
      await page.evaluate(() => {
        closeDrawer();
        openGroupDrawer();
      });
      await check("group drawer", "#pgDrawer");
      await page.evaluate(() => {
        closeGroupDrawer();
        openSpeedDlg();
      });
      await check("speed dialog", "#spdMask .dialog");
      await page.evaluate(() => {
        closeSpeedDlg();
        go("proxy");
        openSearch();
      });
      await check("search field", "#proxyTools");
      await page.evaluate(() => closeSearch());

      assert.deepEqual(low, [], `${theme}: texts below 4.5:1\n` + low.map((l) => JSON.stringify(l)).join("\n"));
    });
  }
});
