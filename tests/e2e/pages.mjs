// Helpers for the page tests of the full interface: waiting on the page's own state, reading the
// files the native side writes, and screenshots kept as test output.
import fs from "node:fs";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser, startApp } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const outputDir = path.join(here, "output");

export async function waitBoot(page, ms = 20000) {
  await page.waitForFunction(() => document.title === "QuillvaneClash｜boot-ok", null, { timeout: ms });
}

// The app's main window in a fresh 1080×780 context, booted; onPage(page) runs before it loads.
export async function openBooted(browser, app, onPage) {
  const context = await browser.newContext({ viewport: { width: 1080, height: 780 } });
  const page = await context.newPage();
  if (onPage) onPage(page);
  await page.goto(app.url);
  await waitBoot(page);
  return page;
}

// One program with its main window (booted, 1080×780) for the tests of a describe block: the
// answer's browser, app and page are there once before() has run; after() ends them.
export function mainWindowFixture(startOptions = {}) {
  const fx = { browser: null, app: null, page: null };
  before(async () => {
    fx.browser = await launchBrowser();
    fx.app = await startApp(startOptions);
    fx.page = await openBooted(fx.browser, fx.app);
  });
  after(async () => {
    await fx.browser?.close();
    await fx.app?.stop();
  });
  return fx;
}

// Opens the main window and restarts the core on the subscription just written into the data
// directory: the set-up may have started the core before the files were there.
export async function bootOnSubscription(page, app) {
  await page.goto(app.url);
  await waitBoot(page);
  await page.evaluate(() => raw("core_restart"));
}

// A screen switch draws its screen in the next animation frame: this answers once that frame has run.
export function afterFrame(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

// Clicks a sidebar entry (or any element that switches screens) and waits for the screen's first drawing.
export async function goTo(page, selector) {
  await page.click(selector.startsWith("#") || selector.startsWith(".") ? selector : `.sb-item[data-page="${selector}"]`);
  await afterFrame(page);
}

// Answers once the frame of a screen switch has run and every finite animation and transition of the
// page has ended (a screen's entry, a dialog's pop-in), so what is measured or shot is the settled
// screen whatever the machine's speed. Endless ones (a spinner) are left running.
export async function settled(page) {
  await afterFrame(page);
  await page.evaluate(async () => {
    for (let round = 0; round < 5; round++) {
      const running = document.getAnimations().filter((a) => a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity);
      if (!running.length) return;
      await Promise.all(running.map((a) => a.finished.catch(() => {})));
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
  });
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

// Runs fn; a failure carries what the user would have seen and the program's last log lines: an open
// dialog, the toast, whether the core runs, and whether the program is still there.
export async function explained(page, app, fn) {
  try {
    return await fn();
  } catch (e) {
    const seen = await page
      .evaluate(() => ({
        dialog: $("askMask").hidden ? "" : $("askTitle").textContent + " · " + $("askMsg").textContent,
        toast: $("toast") && !$("toast").hidden ? $("toast").textContent : "",
        running: S.running,
        screen: S.page,
      }))
      .catch((err) => ({ page: String(err) }));
    const alive = app.proc.exitCode === null && app.proc.signalCode === null;
    const log = app.log().trimEnd().split("\n").slice(-25).join("\n");
    const more = `\n  page: ${JSON.stringify(seen)}\n  program ${alive ? "running" : "ended"}; its log ends:\n${log}`;
    if (e instanceof Error) {
      e.message += more;
      e.stack += more;
    }
    throw e;
  }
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

// Fakes the program's answers to the page's calls where fake(cmd, args) says so: {value} or {error}
// answers the call, a number of milliseconds holds it first, anything else lets it through.
// Answers a function that ends the faking.
export async function fakeCommands(page, fake) {
  const handler = async (route) => {
    try {
      const { cmd, args } = JSON.parse(route.request().postData() || "{}");
      let r = fake(cmd, args);
      if (typeof r === "number") {
        await new Promise((ok) => setTimeout(ok, r));
        r = null;
      }
      if (!r || typeof r !== "object") return await route.continue();
      const body = "error" in r ? { ok: false, error: r.error } : { ok: true, value: r.value };
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    } catch {
      // The page went away while the call was held.
    }
  };
  await page.route("**/__qv/invoke", handler);
  return () => page.unroute("**/__qv/invoke", handler);
}

// A subscription of two nodes in one selector group, written into the data directory before a start.
export const RELAY_YAML = `proxies:
  - {name: '🇭🇰 香港 01', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇯🇵 日本 02', type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ['🇭🇰 香港 01', '🇯🇵 日本 02']}
rules:
  - MATCH,节点选择
`;

export function subscriptionFiles(name = "测试订阅") {
  return {
    "subs/index.json": JSON.stringify({
      active: "s1",
      items: [{ id: "s1", name, url: "https://example.com/sub", updated: Math.floor(Date.now() / 1000), nodes: 2, groups: 1,
                flow_used: null, flow_total: null, flow_expire: null }],
    }),
    "subs/s1.yaml": RELAY_YAML,
  };
}

// The PID of the core the program started last, from its log.
export function lastCorePid(app) {
  const m = [...app.log().matchAll(/\[core\] 启动 PID (\d+)/g)].at(-1);
  return m ? Number(m[1]) : 0;
}

// The Internet Settings values of the registry stand-in.
export function proxyKey(app) {
  try {
    const store = JSON.parse(fs.readFileSync(path.join(app.root, "xdg", "quillvane-os", "registry.json"), "utf8"));
    const key = Object.keys(store).find((k) => k.toLowerCase().endsWith("\\internet settings"));
    return key ? store[key] : {};
  } catch {
    return {};
  }
}

// A command that the program does not carry yet answers "<name> 尚未实现".
export async function missing(page, cmds) {
  const out = [];
  for (const c of cmds) {
    const err = await page.evaluate((c) => window.__QV__.invoke(c).then(() => "", (e) => String(e)), c);
    if (err === c + " 尚未实现") out.push(c);
  }
  return out;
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

// Puts window.__qvContrast(rootSelector, maxPx, min) into the page: every visible text under maxPx
// inside the root whose contrast against what lies behind it is below min, as
// {text, where, px, fg, bg, ratio}. The background is composed from the element's own and its
// ancestors' colours down to the first opaque one; a gradient counts with its worst stop. Disabled
// controls are left out, as they are exempt.
export async function installContrastProbe(page) {
  await page.evaluate(() => {
    const parse = (s) => {
      const m = /^rgba?\(([^)]+)\)$/.exec(String(s).trim());
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, bot) => [0, 1, 2].map((i) => top[i] * top[3] + bot[i] * (1 - top[3])).concat(1);
    const lin = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const lum = (c) => 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
    const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
    const hex = (c) => "#" + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");

    // Candidate colours behind el, and the product of the opacities between el and its backdrop.
    function behind(el) {
      const layers = [];
      let fade = 1;
      let e = el;
      for (; e; e = e.parentElement) {
        const cs = getComputedStyle(e);
        const stops = cs.backgroundImage === "none" ? [] : (cs.backgroundImage.match(/rgba?\([^)]*\)/g) || []).map(parse);
        const own = parse(cs.backgroundColor);
        if (stops.length) layers.push(stops);
        if (own && own[3] > 0) layers.push([own]);
        const opaque = (stops.length && stops.every((c) => c[3] === 1)) || (own && own[3] === 1);
        if (opaque) break;
        fade *= Number(cs.opacity);
      }
      if (!e) layers.push([[255, 255, 255, 1]]);
      let cands = [[0, 0, 0, 0]];
      for (let i = layers.length - 1; i >= 0; i--) cands = layers[i].flatMap((top) => cands.map((bot) => over(top, bot)));
      return { cands, fade };
    }

    const SKIP_INPUTS = ["checkbox", "radio", "range", "color", "file", "hidden", "button", "submit"];
    window.__qvContrast = (rootSel, maxPx = 14, min = 4.5) => {
      const root = (rootSel && document.querySelector(rootSel)) || document.body;
      const low = [];
      for (const el of [root, ...root.querySelectorAll("*")]) {
        const field = (el.tagName === "INPUT" && !SKIP_INPUTS.includes(el.type)) || el.tagName === "TEXTAREA";
        const own = Array.from(el.childNodes).filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
        if (!own && !field) continue;
        if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
        const r = el.getBoundingClientRect();
        if (!r.width || !r.height || el.closest(":disabled, [aria-disabled='true']")) continue;
        const cs = getComputedStyle(el);
        const px = parseFloat(cs.fontSize);
        if (px >= maxPx) continue;
        let text = own;
        let fg = parse(cs.color);
        if (field) {
          if (el.value) text = el.value;
          else if (el.placeholder) {
            text = el.placeholder;
            fg = parse(getComputedStyle(el, "::placeholder").color);
          } else continue;
        }
        const { cands, fade } = behind(el);
        let worst = null;
        for (const bg of cands) {
          const shown = over([fg[0], fg[1], fg[2], fg[3] * fade], bg);
          const v = ratio(shown, bg);
          if (!worst || v < worst.ratio) worst = { ratio: v, fg: hex(shown), bg: hex(bg) };
        }
        if (worst.ratio < min) {
          const where = el.id ? "#" + el.id : el.tagName.toLowerCase() + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "");
          low.push({ text: text.slice(0, 40), where, px, fg: worst.fg, bg: worst.bg, ratio: Math.round(worst.ratio * 100) / 100 });
        }
      }
      return low;
    };
  });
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

// One screenshot per theme ("dark-<name>", "light-<name>"), each once the theme's colour transitions
// have ended; the page keeps the theme it had.
export async function themeShots(page, name) {
  const had = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.waitForFunction(() => !document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === "running"));
    await shot(page, `${theme}-${name}`);
  }
  await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), had);
}

// The visible texts under the roots that are cut (wider than their box, which hides the rest or ends
// them with "…") and whose tooltip, once the pointer is on them, does not hold the whole text; as
// {text, where, tip}. Each cut text is hovered as the user would.
export async function cutWithoutTip(page, roots) {
  const found = await page.evaluate((sels) => {
    const out = [];
    let i = 0;
    for (const el of document.querySelectorAll("[data-qv-cut]")) el.removeAttribute("data-qv-cut");
    for (const sel of sels) {
      const root = document.querySelector(sel);
      if (!root) continue;
      for (const el of [root, ...root.querySelectorAll("*")]) {
        const own = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim());
        if (!own || !el.checkVisibility({ visibilityProperty: true })) continue;
        const cs = getComputedStyle(el);
        const hides = cs.textOverflow === "ellipsis" || cs.overflowX === "hidden" || cs.overflowX === "clip";
        if (!hides || el.scrollWidth <= el.clientWidth) continue;
        el.dataset.qvCut = String(i++);
        out.push({ text: el.textContent.trim(), where: el.id ? "#" + el.id : el.tagName.toLowerCase() + "." + String(el.className).trim().split(/\s+/).join(".") });
      }
    }
    return out;
  }, roots);
  const bad = [];
  for (let i = 0; i < found.length; i++) {
    const sel = `[data-qv-cut="${i}"]`;
    await page.hover(sel, { force: true });
    const tip = await page.$eval(sel, (el) => (el.closest("[title]") || {}).title || "");
    if (!tip.includes(found[i].text)) bad.push({ ...found[i], tip });
  }
  return bad;
}
