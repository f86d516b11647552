// A subscription of 5,000 nodes on the proxy screen: the node list arrives within the page's race
// of 700 ms, so the ticker keeps it current, and a selection made at the core (by another client of
// its controller) shows up on the screen by itself.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { bootOnSubscription, eventually, recordInvokes, shot } from "./pages.mjs";

const NODES = 5000;
const name = (i) => `节点 ${String(i).padStart(4, "0")}`;

function subscription() {
  let y = "proxies:\n";
  for (let i = 0; i < NODES; i++) y += `  - {name: '${name(i)}', type: socks5, server: 127.0.0.1, port: ${10000 + i}}\n`;
  y += "proxy-groups:\n  - name: 节点选择\n    type: select\n    proxies:\n";
  for (let i = 0; i < NODES; i++) y += `      - '${name(i)}'\n`;
  return y + "rules:\n  - MATCH,节点选择\n";
}

// PUT /proxies/<group> at the core's controller, with the secret of the configuration it runs.
function selectAtCore(app, group, node) {
  // Written plainly, or single-quoted when it could read as a number.
  const secret = fs.readFileSync(path.join(app.dataDir, "config.yaml"), "utf8").match(/^secret: '?([0-9a-f]+)'?$/m)[1];
  const body = JSON.stringify({ name: node });
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: 19090, method: "PUT", path: "/proxies/" + encodeURIComponent(group),
        headers: { Authorization: "Bearer " + secret, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

describe("proxy screen with 5,000 nodes", () => {
  let browser, app, page, invoked;

  before(async () => {
    browser = await launchBrowser();
    app = await startApp();
    const index = { active: "s1", items: [{ id: "s1", name: "大订阅", url: "https://example.com/sub", updated: Math.floor(Date.now() / 1000),
                                            nodes: NODES, groups: 1, flow_used: null, flow_total: null, flow_expire: null }] };
    fs.mkdirSync(path.join(app.dataDir, "subs"), { recursive: true });
    fs.writeFileSync(path.join(app.dataDir, "subs", "index.json"), JSON.stringify(index));
    fs.writeFileSync(path.join(app.dataDir, "subs", "s1.yaml"), subscription());
    page = await (await browser.newContext({ viewport: { width: 1080, height: 780 } })).newPage();
    invoked = recordInvokes(page);
    await bootOnSubscription(page, app);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test("the ticker shows a selection changed at the core", async () => {
    await page.click('.sb-item[data-page="proxy"]');
    await eventually(() => page.locator('#groupTabs button[data-group="节点选择"]').count(), 20000, "the group tab");
    await page.click('#groupTabs button[data-group="节点选择"]');
    // The grid keeps only the cards near the screen in the page; the group holds all of them.
    await eventually(() => page.evaluate((n) => S.proxies["节点选择"].all.length === n, NODES), 15000, "5,000 nodes in the group");
    await eventually(async () => (await page.locator("#proxyGrid .node-card").count()) > 0, 15000, "the first cards");
    const was = await page.evaluate(() => S.proxies["节点选择"].now);
    const target = name(4321);
    assert.notEqual(was, target);

    assert.equal(await selectAtCore(app, "节点选择", target), 204);
    const from = invoked.length;
    await eventually(async () => (await page.textContent("#proxySub")).endsWith("当前 " + target), 15000, "the new selection on the screen");
    assert.ok(invoked.slice(from).some((c) => c.cmd === "nodes_list"), "picked up by the ticker's nodes_list");
    // Its card, far down the list, found by the search: the one marked chosen.
    await page.click("#btnSearch");
    await page.fill("#searchInput", "4321");
    await eventually(() => page.evaluate((t) => document.querySelector("#proxyGrid .node-card.on")?.dataset.name === t, target), 5000, "the chosen card");
    assert.equal(await page.locator("#proxyGrid .node-card.on").count(), 1);
    await shot(page, "proxy-5000-nodes-1080x780");
  });
});
