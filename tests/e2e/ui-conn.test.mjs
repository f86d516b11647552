// The connection screen against the program and the stand-in core: the table fills from tunnels
// through the mixed port, and closing one or all of them ends the real connections.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { eventually, mainWindowFixture, shot, toastSeen } from "./pages.mjs";
import { startHoldServer, subFiles, tunnel } from "./peers.mjs";

const MIXED = 17890;

describe("connection screen", () => {
  let page, hold;
  const clients = [];
  const open = async (n) => {
    for (let i = 0; i < n; i++) {
      clients.push(await tunnel(MIXED, "127.0.0.1", hold.port));
    }
  };
  const live = () => clients.filter((s) => !s.closed);
  const rows = () => page.locator("#connBody .ctbl-row").count();
  // The list is a query raced against 700 ms: on a busy machine a long one may take a few tries.
  const refreshUntil = (pred, what, ms = 10000) =>
    eventually(async () => {
      await page.click("#btnRefreshConn");
      await page.waitForTimeout(300);
      return pred();
    }, ms, what).catch(async (e) => {
      throw new Error(e.message + " (subtitle: " + (await page.textContent("#connSub")) + ")");
    });

  before(async () => {
    hold = await startHoldServer();
  });
  const fx = mainWindowFixture({ files: subFiles() });
  before(async () => {
    page = fx.page;
    await eventually(() => page.evaluate(() => S.running), 10000, "core running");
    await page.click('.sb-item[data-page="conn"]');
  });
  beforeEach(() => page?.evaluate(() => S.logs.splice(0)));
  after(async () => {
    for (const s of clients) s.destroy();
    await hold?.close();
  });

  test("live tunnels fill the table; closing one row ends that connection", async () => {
    await open(12);
    await refreshUntil(async () => (await rows()) === 12, "12 rows");
    assert.equal(await page.textContent("#connSub"), "共 12 条活动连接");
    assert.equal(await page.locator("#connEmpty").isVisible(), false);
    const first = await page.$$eval("#connBody .ctbl-row:first-child > span", (tds) => tds.map((t) => t.textContent));
    assert.equal(first[0], "127.0.0.1");
    assert.equal(first[1], "DIRECT");
    assert.notEqual(first[2], "—");
    assert.match(first[3], /^\d+ B$/);
    assert.match(first[5], /^\d+s$/);

    await page.click("#connBody .ctbl-row:nth-child(3)", { button: "right" });
    assert.deepEqual(await page.$$eval("#ctxMenu .ctx-item", (els) => els.map((e) => e.textContent)), ["复制主机", "断开此连接"]);
    await shot(page, "conn-menu-1080x780");
    await page.click('#ctxMenu .ctx-item:has-text("断开此连接")');
    await eventually(() => live().length === 11, 5000, "one tunnel ended");
    await refreshUntil(async () => (await rows()) === 11, "11 rows");
    assert.equal(hold.sockets.size, 11);
  });

  test("close all asks first, then ends every connection", async () => {
    await page.click("#btnCloseAll");
    assert.equal(await page.textContent("#askTitle"), "断开全部连接");
    assert.equal(await page.textContent("#askMsg"), "确定断开全部 11 条连接？");
    assert.equal(await page.textContent("#askYes"), "全部断开");
    await page.click("#askNo");
    await page.waitForTimeout(300);
    assert.equal(live().length, 11, "cancel ends nothing");
    await page.click("#btnCloseAll");
    await page.click("#askYes");
    await toastSeen(page, "已断开全部连接", 8000);
    await eventually(() => live().length === 0, 5000, "all tunnels ended");
    await refreshUntil(async () => (await page.textContent("#connSub")) === "当前没有活动连接", "empty subtitle");
    assert.equal(await page.textContent("#connEmpty"), "暂无连接");
  });

  test("more than 500 connections: 500 rows, the subtitle counts all", async () => {
    await open(600);
    await refreshUntil(async () => (await page.textContent("#connSub")) === "共 600 条活动连接", "600 counted", 30000);
    assert.equal(await rows(), 500);
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      for (const [w, h] of [[1080, 780], [900, 620]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.waitForTimeout(200);
        await shot(page, `${theme}-conn-live-${w}x${h}`);
      }
    }
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    // Far down the list the column heads stay on top.
    await page.evaluate(() => ($("main").scrollTop = 6000));
    await page.waitForTimeout(200);
    const head = await page.locator(".ctbl-head").boundingBox();
    assert.ok(head.y >= 36 && head.y < 60, JSON.stringify(head));
    await shot(page, "conn-scrolled-900x620");
    await page.evaluate(() => ($("main").scrollTop = 0));
    await page.setViewportSize({ width: 1080, height: 780 });
    for (const s of clients) s.destroy();
  });

  test("host, chain and rule from the core stay text", async () => {
    const evil = "<img src=x onerror=window.__pwned=1>";
    await page.route("**/__qv/invoke", (route) => {
      if (JSON.parse(route.request().postData()).cmd !== "connections_list") return route.continue();
      const c = { id: "x1", metadata: { host: evil + "host" }, chains: [evil + "chain"], rule: { payload: evil + "rule" }, download: 1, upload: 2, start: new Date().toISOString() };
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: { connections: [c] } }) });
    });
    await refreshUntil(async () => (await rows()) === 1 && (await page.textContent("#connBody .ctbl-row > span")) === evil + "host", "the crafted row");
    await page.unroute("**/__qv/invoke");
    const cells = await page.$$eval("#connBody .ctbl-row > span", (tds) => tds.slice(0, 3).map((t) => t.textContent));
    assert.deepEqual(cells, [evil + "host", evil + "chain", evil + "rule"]);
    assert.equal(await page.locator("#connBody img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test("with the core down: the table says so and close all asks nothing", async () => {
    await page.evaluate(() => raw("core_stop"));
    await eventually(() => page.evaluate(() => !S.running), 8000, "core seen down");
    await refreshUntil(async () => (await page.textContent("#connSub")) === "内核未运行", "subtitle");
    assert.equal(await page.textContent("#connEmpty"), "内核未运行");
    await page.click("#btnCloseAll");
    await toastSeen(page, "内核未运行", 3000);
    assert.equal(await page.locator("#askMask").isVisible(), false);
  });
});
