// Helpers for the page tests of the full interface: waiting on the page's own state, reading the
// files the native side writes, and screenshots kept as test output.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const outputDir = path.join(here, "output");

export async function waitBoot(page, ms = 20000) {
  await page.waitForFunction(() => document.title === "QuillvaneClash｜boot-ok", null, { timeout: ms });
}

// Polls fn() until it returns a truthy value; answers that value.
export async function eventually(fn, ms = 10000, what = "condition") {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what} not met within ${ms} ms (last: ${last})`);
}

export function readJson(app, name) {
  return JSON.parse(fs.readFileSync(path.join(app.dataDir, name), "utf8"));
}

export function readText(app, name) {
  try {
    return fs.readFileSync(path.join(app.dataDir, name), "utf8");
  } catch {
    return "";
  }
}

export async function shot(page, name) {
  fs.mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: path.join(outputDir, name + ".png") });
}

// The page's layout must not spill sideways: nothing wider than the window, the main area not
// scrolling horizontally.
export async function assertNoOverflow(page, assert, where) {
  const r = await page.evaluate(() => {
    const main = document.querySelector(".main");
    const wide = [];
    for (const el of document.querySelectorAll(".page:not([hidden]) *")) {
      const b = el.getBoundingClientRect();
      if (b.width && b.right > window.innerWidth + 1) wide.push(el.id || el.className || el.tagName);
    }
    return { sideways: main.scrollWidth - main.clientWidth, body: document.documentElement.scrollWidth - window.innerWidth, wide: wide.slice(0, 5) };
  });
  assert.ok(r.sideways <= 0 && r.body <= 0 && !r.wide.length, where + ": " + JSON.stringify(r));
}

// Every command the page invokes from now on, as {cmd, args}, in order.
export function recordInvokes(page) {
  const seen = [];
  page.on("request", (req) => {
    if (!req.url().endsWith("/__qv/invoke")) return;
    try {
      const { cmd, args } = JSON.parse(req.postData() || "{}");
      seen.push({ cmd, args });
    } catch {}
  });
  return seen;
}

// Waits until the page's toast record holds a message equal to want, or beginning with want.prefix;
// answers that message (the newest such).
export function toastSeen(page, want, ms = 15000) {
  return eventually(
    () => page.evaluate((w) => S.logs.map((l) => l.msg).find((m) => (typeof w === "string" ? m === w : m.startsWith(w.prefix))), want),
    ms,
    "toast " + JSON.stringify(want),
  );
}
