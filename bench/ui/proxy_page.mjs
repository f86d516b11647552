// The proxy screen with a 5,000-node group: time from the click that opens the screen until the
// cards are painted, time from a search keystroke until the filtered cards are painted, and the
// longest main-thread task while the grid is scrolled (targets: 300 ms, 100 ms, 50 ms). Input-to-
// paint times come from the browser's Event Timing entries; the trace gives the tasks.
//   bench/ui/run.sh proxy_page.mjs
import { launchBrowser, startApp } from "../../tests/e2e/harness.mjs";
import { eventually, openBooted } from "../../tests/e2e/pages.mjs";

const NODES = 5000;
const SCROLL_SECONDS = 10;
const REGIONS = ["🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾", "🇰🇷 韩国", "🇬🇧 英国", "🇩🇪 德国"];
const names = Array.from({ length: NODES }, (_, i) => `${REGIONS[i % REGIONS.length]} ${String(i + 1).padStart(4, "0")} · IEPL 专线`);
const yaml =
  "proxies:\n" +
  names.map((n, i) => `  - {name: '${n}', type: ${i % 3 ? "socks5" : "http"}, server: 127.0.0.1, port: 9}`).join("\n") +
  `\nproxy-groups:\n  - {name: 节点选择, type: select, proxies: [${names.map((n) => `'${n}'`).join(", ")}]}\nrules:\n  - MATCH,DIRECT\n`;
const index = {
  active: "big",
  items: [{ id: "big", name: "五千节点", url: "https://example.com/big", updated: Math.floor(Date.now() / 1000), nodes: NODES, groups: 1,
            flow_used: null, flow_total: null, flow_expire: null }],
};

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const max = (xs) => Math.max(...xs);

const browser = await launchBrowser();
const app = await startApp({ files: { "subs/index.json": JSON.stringify(index), "subs/big.yaml": yaml } });
try {
  const page = await openBooted(browser, app);
  await eventually(() => page.evaluate(() => S.running), 30000, "the core running");
  // Where the bridge cannot carry the list within the tickers' 700 ms, the list is read once
  // without the race, as a ticker that got through would have it: what is measured is the page.
  const fed = await page.evaluate(async (n) => {
    await new Promise((r) => setTimeout(r, 7000));
    if ((S.proxies["节点选择"]?.all || []).length === n) return false;
    S.proxies = await raw("nodes_list");
    S.groups = groupList(S.proxies);
    return true;
  }, NODES);
  await eventually(() => page.evaluate((n) => (S.proxies["节点选择"]?.all || []).length === n, NODES), 30000, NODES + " nodes from the core");
  // A latency run started by the start tail ends before anything is measured.
  await eventually(() => page.evaluate(() => !speedLive), 300000, "no latency run");
  await page.evaluate(() => {
    window.__evt = [];
    new PerformanceObserver((l) => window.__evt.push(...l.getEntries().map((e) => ({ name: e.name, dur: e.duration }))))
      .observe({ type: "event", durationThreshold: 16, buffered: false });
  });
  const events = async (name) => {
    await page.waitForTimeout(300);
    const got = await page.evaluate((n) => window.__evt.filter((e) => e.name === n).map((e) => e.dur), name);
    await page.evaluate(() => (window.__evt = []));
    return got;
  };

  // Opening the screen: the sidebar click, the cards built from scratch and painted.
  const opens = [];
  const inPage = [];
  for (let i = 0; i < 5; i++) {
    await page.click('.sb-item[data-page="dash"]');
    await page.evaluate(() => {
      drawnMembers = null;
      $("proxyGrid").textContent = "";
      window.__t0 = performance.now();
      new MutationObserver((_, o) => {
        o.disconnect();
        requestAnimationFrame(() => setTimeout(() => (window.__painted = performance.now() - window.__t0), 0));
      }).observe($("proxyGrid"), { childList: true });
    });
    await page.click('.sb-item[data-page="proxy"]');
    await eventually(() => page.evaluate(() => window.__painted), 5000, "cards painted");
    inPage.push(await page.evaluate(() => window.__painted));
    opens.push(max(await events("click").then((a) => (a.length ? a : [0]))) || 0);
    await page.evaluate(() => (window.__painted = 0));
  }
  const cards = await page.evaluate(() => $$("#proxyGrid .node-card").length);

  // A search keystroke: each letter typed into the open field.
  await page.click("#btnSearch");
  await page.locator("#searchInput").waitFor({ state: "visible" });
  await page.waitForTimeout(100);
  const keys = [];
  for (const q of ["j", "p", "Backspace", "Backspace", "h", "k", "Backspace", "Backspace", "0", "1"]) {
    await page.keyboard.press(q);
    keys.push(...(await events("keydown")));
  }
  const hits = await page.evaluate(() => $("proxySub").textContent);
  await page.keyboard.press("Escape");

  // Scrolling the grid with the mouse wheel, while a trace records the main thread's tasks.
  const scroll = async () => {
    await page.mouse.move(640, 500);
    await browser.startTracing(page, { categories: ["toplevel", "devtools.timeline", "disabled-by-default-devtools.timeline"] });
    const end = Date.now() + SCROLL_SECONDS * 1000;
    for (let dir = 1; Date.now() < end; dir = -dir) {
      for (let i = 0; i < 25 && Date.now() < end; i++) {
        await page.mouse.wheel(0, dir * 400);
        await page.waitForTimeout(16);
      }
    }
    const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));
    const te = trace.traceEvents || trace;
    const mains = new Set(te.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => e.pid + ":" + e.tid));
    if (process.env.QV_BENCH_DETAIL) {
      const byName = {};
      for (const e of te) if (e.ph === "X" && mains.has(e.pid + ":" + e.tid) && e.dur > 10000) (byName[e.name] = byName[e.name] || []).push(Math.round(e.dur / 1000));
      for (const [k, v] of Object.entries(byName)) console.log("   ", k, v.length, v.sort((a, b) => b - a).slice(0, 8).join(" "));
      const fn = te.filter((e) => e.ph === "X" && mains.has(e.pid + ":" + e.tid) && e.name === "FunctionCall" && e.dur > 10000).map((e) => JSON.stringify(e.args?.data || {}).slice(0, 160));
      for (const f of fn.slice(0, 6)) console.log("     fn", f);
    }
    return te.filter((e) => e.ph === "X" && e.name === "RunTask" && mains.has(e.pid + ":" + e.tid)).map((e) => e.dur / 1000).sort((a, b) => b - a);
  };
  const tasks = await scroll();
  // The same while a latency run over every card paints and sorts (as after every start).
  await page.click("#btnSpeed");
  const busy = await scroll();
  const tested = await page.evaluate(() => speedHit.size);

  console.log(`proxy screen, one group of ${NODES} nodes (${cards} cards)` + (fed ? "; the list read once past the 700 ms race" : ""));
  console.log(`  open (click to cards painted): event timing median ${median(opens).toFixed(0)} ms, worst ${max(opens).toFixed(0)} ms; ` +
    `in page median ${median(inPage).toFixed(0)} ms, worst ${max(inPage).toFixed(0)} ms (${inPage.length} opens)`);
  console.log(`  search keystroke (key to painted): median ${keys.length ? median(keys).toFixed(0) : "<16"} ms, worst ${keys.length ? max(keys).toFixed(0) : "<16"} ms ` +
    `(${keys.length} of 10 keystrokes took 16 ms or more; last subtitle "${hits}")`);
  const line = (t) => `longest main-thread task ${t[0]?.toFixed(1) ?? "?"} ms (${t.length} tasks, ${t.filter((x) => x >= 50).length} of 50 ms or more)`;
  console.log(`  scrolling ${SCROLL_SECONDS} s: ${line(tasks)}`);
  console.log(`  scrolling ${SCROLL_SECONDS} s during a latency run (${tested} nodes measured meanwhile): ${line(busy)}`);
} finally {
  await browser.close();
  await app.stop();
}
