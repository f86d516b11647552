// The connection screen with 500 live connections through the mixed port, redrawn every second for
// 20 s: the longest task on the page's main thread, from a Chromium trace (target: under 50 ms).
import { launchBrowser, startApp } from "../../tests/e2e/harness.mjs";
import { eventually, waitBoot } from "../../tests/e2e/pages.mjs";
import { startHoldServer, subFiles, tunnel } from "../../tests/e2e/peers.mjs";

const CONNS = 500;
const SECONDS = 20;

const hold = await startHoldServer();
const browser = await launchBrowser();
const app = await startApp({ files: subFiles() });
const sockets = [];
try {
  const context = await browser.newContext({ viewport: { width: 1080, height: 780 } });
  const page = await context.newPage();
  await page.goto(app.url);
  await waitBoot(page);
  await eventually(() => page.evaluate(() => S.running), 10000, "core running");
  for (let i = 0; i < CONNS; i++) sockets.push(await tunnel(17890, "127.0.0.1", hold.port));
  await page.click('.sb-item[data-page="conn"]');
  await eventually(async () => {
    await page.evaluate(() => tickConns());
    return (await page.locator("#connBody .ctbl-row").count()) === CONNS;
  }, 15000, CONNS + " rows");

  // The list itself: a query the page races against 700 ms.
  const listMs = await page.evaluate(async () => {
    const t = [];
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      await raw("connections_list");
      t.push(performance.now() - t0);
    }
    return t.sort((a, b) => a - b);
  });

  // Opening the screen from scratch: all rows drawn at once.
  await page.click('.sb-item[data-page="dash"]');
  await page.evaluate(() => ($("connBody").textContent = ""));
  const first = await page.evaluate(async () => {
    const t0 = performance.now();
    go("conn");
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return { ms: performance.now() - t0, rows: $$("#connBody .ctbl-row").length };
  });

  await browser.startTracing(page, { categories: ["toplevel", "devtools.timeline", "disabled-by-default-devtools.timeline"] });
  const draws = await page.evaluate(async (seconds) => {
    const times = [];
    const draw = renderConns;
    // Times the drawing alone, inside the tasks the trace measures.
    window.renderConns = function () {
      const t0 = performance.now();
      draw();
      times.push(performance.now() - t0);
    };
    const timer = setInterval(tickConns, 1000);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    clearInterval(timer);
    window.renderConns = draw;
    return times;
  }, SECONDS);
  const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));

  const events = trace.traceEvents || trace;
  const mains = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => e.pid + ":" + e.tid),
  );
  const tasks = events
    .filter((e) => e.ph === "X" && e.name === "RunTask" && mains.has(e.pid + ":" + e.tid))
    .map((e) => e.dur / 1000)
    .sort((a, b) => b - a);
  const at = (q) => tasks[Math.min(tasks.length - 1, Math.floor(tasks.length * q))] ?? 0;
  draws.sort((a, b) => b - a);
  if (process.env.QV_BENCH_DETAIL) {
    const byName = {};
    for (const e of events) if (e.ph === "X" && mains.has(e.pid + ":" + e.tid) && e.dur > 5000) byName[e.name] = (byName[e.name] || []).concat(Math.round(e.dur / 1000));
    for (const [k, v] of Object.entries(byName)) console.log("   ", k, v.sort((a, b) => b - a).slice(0, 8).join(" "));
  }
  console.log(`connection screen, ${CONNS} live connections, redrawn every second for ${SECONDS} s`);
  console.log(`  longest main-thread task: ${tasks[0]?.toFixed(1) ?? "?"} ms (${tasks.length} tasks, ${tasks.filter((t) => t >= 50).length} of 50 ms or more, 99th percentile ${at(0.01).toFixed(1)} ms)`);
  console.log(`  connections_list: median ${listMs[5].toFixed(1)} ms, slowest ${listMs[9].toFixed(1)} ms of 10`);
  console.log(`  opening the screen: ${first.rows} rows on screen ${first.ms.toFixed(1)} ms after the click`);
  console.log(`  table drawing: longest ${draws[0]?.toFixed(1) ?? "?"} ms, median ${draws[Math.floor(draws.length / 2)]?.toFixed(1) ?? "?"} ms over ${draws.length} draws`);
} finally {
  for (const s of sockets) s.destroy();
  await browser.close();
  await app.stop();
  await hold.close();
}
