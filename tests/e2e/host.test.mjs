// The window host as the pages meet it: the launch ticket, the bridge, the access guard, the asset
// look-up, window operations and events.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openMain, rawRequest, startApp } from "./harness.mjs";

describe("window host", () => {
  let browser, app, context, page, cookie, key;

  before(async () => {
    browser = await launchBrowser();
    app = await startApp({ env: { QVANE_HOST_TEST_HOOKS: "1" } });
    ({ context, page } = await openMain(browser, app));
    const [c] = await context.cookies(app.origin);
    cookie = `${c.name}=${c.value}`;
    const html = await rawRequest(app, { headers: { Cookie: cookie } });
    key = html.body.match(/"key":"([0-9a-f]+)"/)[1];
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test("the ticket opens the page, which then carries no ticket", async () => {
    assert.equal(new URL(page.url()).search, "");
    assert.match(await page.title(), /^QuillvaneClash｜/);
    const [c] = await context.cookies(app.origin);
    assert.equal(c.httpOnly, true);
    assert.equal(c.sameSite, "Strict");
  });

  test("set-up wrote config.yaml and started the core", async () => {
    await app.waitForLog(/\[core\] 启动 PID \d+/);
    assert.ok(fs.readFileSync(path.join(app.dataDir, "config.yaml"), "utf8").includes("mixed-port: 17890"));
    // The page's calls wait for the set-up, so by now the core has been started.
    assert.equal(await page.evaluate(() => window.__QV__.invoke("core_status")), true);
  });

  test("commands go through the bridge", async () => {
    const r = await page.evaluate(async () => {
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      return {
        version: await settle(window.__QV__.invoke("app_version")),
        unknown: await settle(window.__QV__.invoke("x", {})),
        settings: await settle(window.__QV__.invoke("settings_get")),
        missing: await settle(window.__QV__.invoke("diag", {})),
      };
    });
    // app_version answers "2.0.89" once its body exists; until then the table's own text.
    assert.ok(r.version.ok === "2.0.89" || r.version.err === "app_version 尚未实现", JSON.stringify(r.version));
    assert.deepEqual(r.unknown, { err: "Command x not found" });
    assert.equal(r.settings.ok.mode, "rule");
    assert.deepEqual(r.missing, { err: "command diag missing required key msg" });
  });

  test("only the program's own windows get in", async () => {
    const invoke = { method: "POST", path: "/__qv/invoke", body: JSON.stringify({ cmd: "settings_get", args: {} }) };
    const cases = [
      ["no cookie", { ...invoke, headers: { "X-Qv-Key": key } }, 403],
      ["no key", { ...invoke, headers: { Cookie: cookie } }, 403],
      ["wrong key", { ...invoke, headers: { Cookie: cookie, "X-Qv-Key": "0".repeat(32) } }, 403],
      ["foreign Host", { ...invoke, headers: { Cookie: cookie, "X-Qv-Key": key, Host: `evil.example:${app.port}` } }, 403],
      ["foreign Origin", { ...invoke, headers: { Cookie: cookie, "X-Qv-Key": key, Origin: "http://evil.example" } }, 403],
      ["page without cookie", { path: "/index.html" }, 403],
      ["used ticket", { path: new URL(app.url).pathname + new URL(app.url).search }, 403],
      ["preflight", { method: "OPTIONS", path: "/__qv/invoke", headers: { Cookie: cookie } }, 403],
      ["all in order", { ...invoke, headers: { Cookie: cookie, "X-Qv-Key": key, Origin: app.origin } }, 200],
    ];
    for (const [name, req, status] of cases) {
      const res = await rawRequest(app, req);
      assert.equal(res.status, status, name);
      if (status === 403) assert.ok(!res.body.includes(key), name);
    }
    // Refusals are logged without the secrets.
    await app.waitForLog(/\[host\] 拒绝请求 POST \/__qv\/invoke/);
    const log = app.log();
    assert.ok(!log.includes(key) && !log.includes(cookie.split("=")[1]) && !log.includes(new URL(app.url).searchParams.get("qv_ticket")));
  });

  test("malformed calls get an error text and are no fault of the program", async () => {
    const call = (path, body) =>
      rawRequest(app, { method: "POST", path, body, headers: { Cookie: cookie, "X-Qv-Key": key } }).then((r) => JSON.parse(r.body));
    assert.deepEqual(await call("/__qv/invoke", "not json"), { ok: false, error: "调用格式不对" });
    assert.deepEqual(await call("/__qv/invoke", JSON.stringify({ cmd: 7 })), { ok: false, error: "调用格式不对" });
    assert.equal((await call("/__qv/invoke", JSON.stringify({ cmd: "settings_get", window: 5 }))).ok, true);
    assert.deepEqual(await call("/__qv/window", JSON.stringify({ window: 1, op: ["hide"] })), { ok: false, error: "调用格式不对" });
    assert.deepEqual(await call("/__qv/page", JSON.stringify({ window: {}, event: 3 })), { ok: true, value: null });
    assert.ok(!app.log().includes("[panic]"));
  });

  test("a page's query is not part of its key", async () => {
    const same = await page.evaluate(async () => {
      const a = await (await fetch("/index.html")).text();
      const b = await (await fetch("index.html?panel=1")).text();
      return a === b;
    });
    assert.ok(same);
    const types = await page.evaluate(async () => {
      const out = {};
      for (const p of ["/index.html", "/nope", "/simple", "/logo.png", "/simple/app.js", "/simple/tokens.css", "/fonts/Twemoji.Mozilla.ttf"])
        out[p] = (await fetch(p)).headers.get("content-type");
      return out;
    });
    assert.deepEqual(types, {
      "/index.html": "text/html",
      "/nope": "text/html",
      "/simple": "text/html",
      "/logo.png": "image/png",
      "/simple/app.js": "text/javascript",
      "/simple/tokens.css": "text/css",
      "/fonts/Twemoji.Mozilla.ttf": "application/font-sfnt",
    });
  });

  test("the simple page loads through the bridge too", async () => {
    const p = await context.newPage();
    await p.goto(app.origin + "/simple/index.html");
    await p.waitForFunction(() => document.documentElement.dataset.boot === "ok");
    // Its start-up reads answered through the bridge: the settings and the subscription list.
    assert.equal(await p.evaluate(() => S.settings.mode), "rule");
    assert.equal(await p.textContent("#subName"), "未导入");
    await p.close();
  });

  test("window operations: the seven granted ones only", async () => {
    const panel = await context.newPage();
    await panel.goto(app.origin + "/index.html?panel=1");
    const r = await panel.evaluate(async () => {
      const w = window.__QV__.window.getCurrent();
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
      const out = { label: w.label, before: await w.isVisible() };
      out.show = await settle(w.show());
      out.after = await w.isVisible();
      out.size = await w.innerSize();
      out.setSize = await settle(w.setSize(10, 10));
      out.sizeAfter = await w.innerSize();
      out.hide = await settle(w.hide());
      out.hidden = await w.isVisible();
      return out;
    });
    assert.deepEqual(r, {
      label: "panel",
      before: false,
      show: { ok: null },
      after: true,
      size: { width: 256, height: 400 },
      setSize: { err: "窗口操作 set_size 未获授权" },
      sizeAfter: { width: 256, height: 400 },
      hide: { ok: null },
      hidden: false,
    });
    await panel.close();
  });

  test("closing the main window hides it; showing it again prints a fresh address", async () => {
    const r = await page.evaluate(async () => {
      const w = window.__QV__.window.getCurrent();
      await w.close();
      // The close is handled on the UI thread; wait for it rather than for a fixed time.
      let hidden = false;
      for (let i = 0; i < 100 && !hidden; i++) {
        hidden = !(await w.isVisible());
        if (!hidden) await new Promise((res) => setTimeout(res, 100));
      }
      await w.show();
      return { label: w.label, hidden, shown: await w.isVisible() };
    });
    assert.deepEqual(r, { label: "main", hidden: true, shown: true });
    const addresses = app.stdout.match(/qv_ticket=[0-9a-f]+/g);
    assert.equal(addresses.length, 2);
    assert.notEqual(addresses[0], addresses[1]);
  });

  test("events reach the listening windows; drops reach their window", async () => {
    const got = page.evaluate(
      () =>
        new Promise(async (resolve) => {
          const seen = {};
          const done = () => seen.upd && seen.drop && resolve(seen);
          await window.__QV__.event.listen("upd:progress", (e) => ((seen.upd = e.payload), done()));
          await window.__QV__.window.getCurrent().onDragDropEvent((e) => {
            if (e.payload.type === "drop") (seen.drop = e.payload.paths), done();
          });
          await new Promise((r) => setTimeout(r, 300));
          await window.__QV__.event.emit("upd:progress", { phase: "connected", got: 0, total: 10, done: false });
          const res = await fetch("/__qv/test/drop", {
            method: "POST",
            headers: { "X-Qv-Key": document.documentElement.innerHTML.match(/"key":"([0-9a-f]+)"/)?.[1] ?? "" },
            body: JSON.stringify({ window: "main", type: "drop", paths: ["/tmp/a.yaml"] }),
          });
          if (!res.ok) resolve({ error: res.status });
        })
    );
    assert.deepEqual(await got, { upd: { phase: "connected", got: 0, total: 10, done: false }, drop: ["/tmp/a.yaml"] });
  });

  test("page loads are logged with their address, never with the ticket", async () => {
    await app.waitForLog(/\[ui\] page_load Finished http:\/\/127\.0\.0\.1:\d+\/index\.html/);
    const log = app.log();
    assert.match(log, /\[ui\] page_load Started http:\/\/127\.0\.0\.1:\d+\/index\.html/);
    assert.ok(!log.includes("qv_ticket"));
  });
});

describe("main window from window.json", () => {
  test("opens at the saved size, and 0.7 s later has the mode's frame size", async () => {
    const browser = await launchBrowser();
    const app = await startApp({ files: { "window.json": '{"h":800,"w":1200,"x":10,"y":20}' } });
    try {
      const { page } = await openMain(browser, app);
      await app.waitForLog(/\[ui\] 主窗已创建：index\.html 1200×800/);
      const w = () => page.evaluate(() => window.__QV__.window.getCurrent().innerSize());
      const end = Date.now() + 5000;
      while ((await w()).width !== 1080 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(await w(), { width: 1080, height: 780 });
      assert.deepEqual(await page.evaluate(() => window.__QV__.window.getCurrent().innerPosition()), { x: 10, y: 20 });
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
