// What a user feels from the page, measured in Chromium against the real program with the stand-in
// core: 1,000 cheap calls (p50/p99), nodes_list of 5,000 nodes as the page receives it, the native
// CPU with the page open on the proxy screen and its tickers running, sub_import_file and sub_use
// of 5,000 and 50,000 nodes, and the native side's resident memory after each with the page closed.
// Not part of the tests:  bench/ui/run.sh bridge.mjs
//
// QV_RUNTIME_DIR picks the build to measure (default build/bin); the subscriptions come from
// build/bench/make_subscription (QV_MAKE_SUBSCRIPTION to point elsewhere).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openMain, startApp } from "../../tests/e2e/harness.mjs";
import { eventually, waitBoot } from "../../tests/e2e/pages.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const maker = process.env.QV_MAKE_SUBSCRIPTION || path.resolve(here, "../../build/bench/make_subscription");

function line(what, value, unit) {
  console.log(what.padEnd(58) + value.toFixed(2).padStart(10) + " " + unit);
}

function status(pid, field) {
  const m = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp("^" + field + ":\\s+(\\d+)", "m"));
  return m ? Number(m[1]) / 1024 : NaN;
}

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) / 100;  // utime, stime in clock ticks of 1/100 s
}

function percentile(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}

// A call from the page, timed there: the page's own bridge, as every screen calls.
async function timedCall(page, cmd, args = {}) {
  return page.evaluate(
    async ([cmd, args]) => {
      const t0 = performance.now();
      try {
        const value = await window.__QV__.invoke(cmd, args);
        return { ms: performance.now() - t0, ok: true, value };
      } catch (e) {
        return { ms: performance.now() - t0, ok: false, value: String(e) };
      }
    },
    [cmd, args],
  );
}

// Resident size after a while without calls, with its anonymous part (the heap and stacks, without
// the pages of the program's files and libraries) in the unit text.
async function idleRss(app, ms = 6000) {
  await new Promise((r) => setTimeout(r, ms));
  return [status(app.proc.pid, "VmRSS"), `MiB (anonymous ${status(app.proc.pid, "RssAnon").toFixed(2)} MiB)`];
}

// The high-water mark, and the same less the file pages resident now.
function peak(what) {
  const hwm = status(pid, "VmHWM");
  line(what, hwm, `MiB (less the file pages ${(hwm - status(pid, "VmRSS") + status(pid, "RssAnon")).toFixed(2)} MiB)`);
}

const app = await startApp();
const browser = await launchBrowser();
const pid = app.proc.pid;
try {
  const subs = {};
  for (const n of [5000, 50000]) {
    subs[n] = path.join(app.root, `sub-${n}.yaml`);
    execFileSync(maker, [String(n), subs[n]]);
  }
  const { page } = await openMain(browser, app);
  await waitBoot(page);
  await eventually(() => page.evaluate(() => S.running), 20000, "the core running");
  line("resident idle, page open, no subscription", ...(await idleRss(app, 3000)));

  await timedCall(page, "core_status");
  const cheap = await page.evaluate(async () => {
    const t = [];
    for (let i = 0; i < 1000; i++) {
      const t0 = performance.now();
      await window.__QV__.invoke("core_status", {});
      t.push(performance.now() - t0);
    }
    return t;
  });
  line("cheap call (core_status) from the page, p50", percentile(cheap, 0.5), "ms");
  line("cheap call (core_status) from the page, p99", percentile(cheap, 0.99), "ms");
  // The floor under it: the browser's own round trip to the page server, with a call refused
  // before any command runs.
  const floor = await page.evaluate(async () => {
    const t = [];
    for (let i = 0; i < 1000; i++) {
      const t0 = performance.now();
      await window.__QV__.invoke("", {}).catch(() => {});
      t.push(performance.now() - t0);
    }
    return t;
  });
  line("  the round trip alone (a call refused unrun), p50", percentile(floor, 0.5), "ms");
  line("  the round trip alone (a call refused unrun), p99", percentile(floor, 0.99), "ms");

  fs.writeFileSync(`/proc/${pid}/clear_refs`, "5");
  const five = await timedCall(page, "sub_import_file", { path: subs[5000] });
  if (!five.ok) throw new Error("import: " + five.value);
  line("sub_import_file 5,000 nodes from the page", five.ms, "ms");
  peak("resident peak during it");

  const lists = [];
  for (let i = 0; i < 15; i++) {
    const r = await timedCall(page, "nodes_list");
    if (!r.ok || Object.keys(r.value).length < 5000) throw new Error("nodes_list: " + r.value);
    lists.push(r.ms);
  }
  line("nodes_list 5,000 from the page, median", percentile(lists, 0.5), "ms");
  const listed = await page.evaluate(async () => {
    await reloadAll();
    await tickNodes();
    return Object.keys(S.proxies).length;
  });
  line("nodes the ticker put in S.proxies (race of 700 ms)", listed, "");

  await page.click('.sb-item[data-page="proxy"]');
  const cpu0 = cpuSeconds(pid);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, 30000));
  line("native CPU, proxy screen open, 5,000 nodes, 30 s", (100 * (cpuSeconds(pid) - cpu0)) / ((Date.now() - t0) / 1000), "% of a core");

  // The page closed: its window shows nothing, its tickers are gone.
  await page.goto("about:blank");
  line("resident idle after 5,000 nodes, page closed", ...(await idleRss(app)));

  await page.goto(app.origin + "/index.html");
  await waitBoot(page);
  fs.writeFileSync(`/proc/${pid}/clear_refs`, "5");
  const big = await timedCall(page, "sub_import_file", { path: subs[50000] });
  if (!big.ok) throw new Error("import: " + big.value);
  line("sub_import_file 50,000 nodes from the page", big.ms, "ms");
  peak("resident peak during it");
  const back = await timedCall(page, "sub_use", { id: five.value.id });
  const use = await timedCall(page, "sub_use", { id: big.value.id });
  if (!back.ok || !use.ok) throw new Error("sub_use: " + back.value + " / " + use.value);
  line("sub_use of the 50,000-node one from the page", use.ms, "ms");
  await page.goto("about:blank");
  line("resident idle after 50,000 nodes, page closed", ...(await idleRss(app)));
  peak("resident peak since the 50,000 import");
} finally {
  await browser.close();
  await app.stop();
}
