import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { launchBrowser, openMain, startApp } from "../../tests/e2e/harness.mjs";
import { eventually, waitBoot } from "../../tests/e2e/pages.mjs";
const app = await startApp();
const browser = await launchBrowser();
try {
  const sub = path.join(app.root, "sub-5000.yaml");
  execFileSync("/work/main/build/bench/make_subscription", ["5000", sub]);
  const { page } = await openMain(browser, app);
  await waitBoot(page);
  await eventually(() => page.evaluate(() => S.running), 20000, "core");
  await page.evaluate(async (p) => window.__QV__.invoke("sub_import_file", { path: p }), sub);
  const perf = spawn("perf", ["record", "-F", "2000", "-g", "-o", "/tmp/nl.perf", "-p", String(app.proc.pid)], { stdio: "ignore" });
  await new Promise((r) => setTimeout(r, 500));
  const t = await page.evaluate(async () => {
    const t = [], u = [];
    for (let i = 0; i < 40; i++) {
      const t0 = performance.now();
      const r = await fetch("/__qv/invoke", { method: "POST" }).catch(() => null);
      t.push(performance.now() - t0);
    }
    for (let i = 0; i < 40; i++) {
      const t0 = performance.now();
      await window.__QV__.invoke("nodes_list", {});
      u.push(performance.now() - t0);
    }
    return u.sort((a, b) => a - b)[20];
  });
  perf.kill("SIGINT");
  await new Promise((r) => setTimeout(r, 1500));
  console.log("nodes_list median", t);
} finally {
  await browser.close();
  await app.stop?.();
}
