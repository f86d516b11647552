// The subscription screen against the program, the stand-in core and a loopback subscription server:
// the four ways to import, update, switch and delete, each checked in subs/index.json and in the
// configuration the core runs.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { eventually, mainWindowFixture, readJson, readText, recordInvokes, settled, shot, toastSeen } from "./pages.mjs";
import { missingCommand, startSubServer, subYaml, userinfo } from "./peers.mjs";

const GIB = 1073741824;
const EVIL = "<img src=x onerror=window.__pwned=1>机场";

describe("subscription screen", () => {
  let app, page, srv, invoked;
  const index = () => readJson(app, "subs/index.json");
  const idOf = (url) => index().items.find((s) => s.url === url)?.id;
  const card = (id) => page.locator(`#subGrid .sub-card[data-id="${id}"]`);
  beforeEach(() => page?.evaluate(() => S.logs.splice(0)));

  before(async () => {
    srv = await startSubServer();
    srv.routes["/a"] = { body: subYaml("甲", 3), headers: { "profile-name": encodeURIComponent("测试机场") } };
    srv.routes["/evil"] = { body: subYaml("乙", 2), headers: { "profile-name": encodeURIComponent(EVIL) } };
  });
  const fx = mainWindowFixture({ env: { QVANE_HOST_TEST_HOOKS: "1" } });
  before(async () => {
    ({ app, page } = fx);
    invoked = recordInvokes(page);
    await page.click('.sb-item[data-page="subs"]');
  });
  after(() => srv?.close());

  test("import by address: the dialog checks its input, then the card, the index and the core's config", async () => {
    assert.equal(await page.textContent("#subGrid .sub-card.empty .sub-name"), "还没有订阅");
    await page.click("#btnSubRefresh");
    await toastSeen(page, "还没有订阅", 3000);
    await page.click("#subAddDetails summary");
    assert.deepEqual(await page.$$eval("#subAddMenu .sam-label", (els) => els.map((e) => e.textContent)), [
      "从订阅地址导入",
      "从配置文件导入",
      "从剪贴板导入",
    ]);
    await page.click('#subAddMenu [data-act="url"]');
    assert.equal(await page.locator("#subAddDetails").getAttribute("open"), null, "the menu closes on a choice");
    const input = page.locator("#subUrlMask input");
    await input.waitFor();
    assert.match(await input.getAttribute("placeholder"), /^https?:\/\/[^ ]+\/sub\/xxxxxxxx$/);
    await eventually(() => page.evaluate(() => document.activeElement === document.querySelector("#subUrlMask input")), 2000, "focus");
    await page.click("#subUrlMask [data-go]");
    assert.equal(await page.textContent("#subUrlMask .form-tip"), "先填订阅地址");

    await input.fill(srv.url("/nothing-here"));
    await input.press("Enter");
    await eventually(async () => (await page.textContent("#subUrlMask .form-tip")).startsWith("失败："), 15000, "failure tip");
    assert.equal(await page.locator("#subUrlMask [data-go]").isDisabled(), false, "the button is usable again");

    await input.fill("  " + srv.url("/a") + "  ");
    await input.press("Enter");
    await page.locator("#subUrlMask").waitFor({ state: "detached", timeout: 20000 });
    const msg = await toastSeen(page, { prefix: "已导入「测试机场」" });
    assert.match(msg, /^已导入「测试机场」· 3 个节点 · (配置已保存（内核未运行）|已热重载配置|已重启内核生效)$/);
    assert.ok(srv.seen.includes("/a?flag=clashmeta"), JSON.stringify(srv.seen));

    const id = idOf(srv.url("/a"));
    assert.ok(id, "stored with the address trimmed: " + JSON.stringify(index()));
    assert.equal(index().active, id);
    await eventually(async () => (await card(id).textContent()).includes("使用中"), 5000, "active card");
    assert.match(await card(id).getAttribute("class"), /\bactive\b/);
    assert.equal(await card(id).locator(".sub-foot .sub-meta").textContent(), "3 节点 · 1 组");
    assert.ok(readText(app, "config.yaml").includes("甲 3"), "the core's config holds the new nodes");
  });

  test("traffic blocks: unlimited, warning and bad levels, expiry date", async () => {
    const expire = Math.floor(new Date(2031, 4, 6, 12).getTime() / 1000);
    const cases = [
      { path: "/unl", info: userinfo(5 * GIB, 0), want: { left: "已用 5.0 GB / 无限制", right: "", style: "unl", fill: "100%" } },
      { path: "/none", info: userinfo(0, 0), want: null },
      { path: "/p70", info: userinfo(7 * GIB, 10 * GIB), want: { pct: "70%", left: "已用 7.0 / 10 GB", right: "剩 3.0 GB", style: "warn" } },
      { path: "/p95", info: userinfo(95 * GIB, 100 * GIB, expire), want: { pct: "95%", left: "已用 95.0 / 100 GB", right: "剩 5.0 GB", style: "bad" }, foot: " · 2031-05-06 到期" },
      { path: "/mb", info: userinfo(300 * 1048576, 512 * 1048576), want: { pct: "59%", left: "已用 300.0 / 512 MB", right: "剩 212.0 MB", style: "" } },
    ];
    for (const c of cases) {
      srv.routes[c.path] = { body: subYaml(c.path, 1), headers: { ...c.info, "profile-name": c.path } };
      await page.evaluate((u) => raw("sub_add", { url: u, activate: false }), srv.url(c.path));
    }
    await page.click('.sb-item[data-page="dash"]');
    await page.click('.sb-item[data-page="subs"]');
    for (const c of cases) {
      const id = idOf(srv.url(c.path));
      await card(id).waitFor();
      const got = await card(id).evaluate((el) => {
        const f = el.querySelector(".sub-flow");
        if (!f) return null;
        const bar = f.querySelector(".sf-bar");
        return {
          pct: f.querySelector(".sf-left b")?.textContent,
          left: f.querySelector(".sf-left > span").textContent,
          right: f.querySelector(".sf-right").textContent,
          style: [...bar.classList].filter((k) => k !== "bar" && k !== "sf-bar").join(" "),
          fill: bar.querySelector("i").style.width,
        };
      });
      if (!c.want) {
        assert.equal(got, null, c.path);
        continue;
      }
      for (const k of Object.keys(c.want)) assert.equal(got[k], c.want[k], `${c.path} ${k}`);
      const foot = await card(id).locator(".sub-foot .sub-meta").textContent();
      assert.equal(foot, "1 节点 · 1 组" + (c.foot || ""), c.path);
      assert.equal(await card(id).locator(".chip").textContent(), "未启用");
    }
    for (const [w, h] of [[1080, 780], [900, 620]]) {
      await page.setViewportSize({ width: w, height: h });
      await shot(page, `subs-cards-${w}x${h}`);
    }
    await page.setViewportSize({ width: 1080, height: 780 });
  });

  test("file picker: a .yaml file imports; other types and files over 8 MiB are refused", async () => {
    const pick = (name, buffer) => page.setInputFiles("#subFileInput", { name, mimeType: "text/plain", buffer });
    await pick("本地配置.yaml", Buffer.from(subYaml("丙", 4)));
    const msg = await toastSeen(page, { prefix: "已导入「本地配置」" });
    assert.equal(msg, "已导入「本地配置」· 4 个节点");
    const row = index().items.find((s) => s.url === "text://本地配置");
    assert.ok(row, JSON.stringify(index().items.map((s) => s.url)));
    assert.equal(index().active, row.id);
    assert.match(await card(row.id).getAttribute("class"), /\bfresh\b/, "the new card is highlighted");
    assert.equal(await card(row.id).locator(".new-dot").count(), 1);

    const before = index().items.length;
    await pick("nodes.json", Buffer.from("{}"));
    await toastSeen(page, "只支持 .yaml / .yml / .txt 文件", 3000);
    await pick("huge.yaml", Buffer.alloc(8388609, 0x61));
    await toastSeen(page, "文件太大（上限 8MB）", 3000);
    // The same file again still fires: the picker is reset after each choice.
    await pick("本地配置.yaml", Buffer.from(subYaml("丙", 4)));
    await eventually(() => index().items.length === before + 1, 10000, "the second pick imported");
    await eventually(
      async () => !/\bfresh\b/.test(await card(row.id).getAttribute("class")),
      8000,
      "the first highlight ends",
    );
  });

  test("files dropped on the window import one after another, only the accepted kinds, in order", async () => {
    const dir = path.join(app.root, "drops");
    fs.mkdirSync(dir);
    const files = ["一.yaml", "二.json", "三.TXT", "四.yml", "五.exe"].map((n) => path.join(dir, n));
    for (const f of files) fs.writeFileSync(f, subYaml(path.basename(f), 1));
    const spans = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/__qv/invoke") && JSON.parse(r.postData()).cmd === "sub_import_file") spans.push(["start", JSON.parse(r.postData()).args.path]);
    });
    page.on("requestfinished", (r) => {
      if (r.url().endsWith("/__qv/invoke") && JSON.parse(r.postData()).cmd === "sub_import_file") spans.push(["end"]);
    });
    const drop = (type, paths) =>
      page.evaluate(
        async ([type, paths]) => {
          const key = document.documentElement.innerHTML.match(/"key":"([0-9a-f]+)"/)[1];
          const r = await fetch("/__qv/test/drop", { method: "POST", headers: { "X-Qv-Key": key }, body: JSON.stringify({ window: "main", type, paths }) });
          return r.status;
        },
        [type, paths],
      );
    await page.click('.sb-item[data-page="dash"]');
    assert.equal(await drop("enter", files), 200);
    await eventually(() => page.evaluate(() => document.body.classList.contains("dropping")), 5000, "the drop hint");
    assert.ok(await page.locator("#dropHint").isVisible());
    assert.equal(await page.textContent("#dropHint"), "松手导入订阅");
    await shot(page, "subs-drop-hint-1080x780");
    await drop("leave", []);
    await eventually(() => page.evaluate(() => !document.body.classList.contains("dropping")), 5000, "hint gone");

    await drop("enter", files);
    await drop("drop", files);
    const want = [files[0], files[2], files[3]];
    await eventually(() => want.every((f) => idOf("file://" + f)), 20000, "three imports");
    await eventually(() => spans.filter((s) => s[0] === "end").length === 3, 5000, "answers");
    assert.deepEqual(spans.filter((s) => s[0] === "start").map((s) => s[1]), want);
    assert.deepEqual(spans.map((s) => s[0]), ["start", "end", "start", "end", "start", "end"], "never two at once");
    assert.equal(await page.evaluate(() => document.body.classList.contains("dropping")), false);
    assert.equal(await page.evaluate(() => S.page), "subs", "the import opens the subscription screen");
    assert.equal(index().active, idOf("file://" + files[3]), "the last import is the active one");

    await drop("drop", [files[1], files[4]]);
    await toastSeen(page, "只支持 .yaml / .yml / .txt 文件", 5000);
  });

  test("update one, update all, and the menu's update", async () => {
    const id = idOf(srv.url("/a"));
    const updates = () => page.locator(`#subGrid .sub-card[data-id="${id}"] [data-upd]`);
    srv.routes["/a"].body = subYaml("甲", 5);
    const from = invoked.length;
    await updates().click();
    await toastSeen(page, "订阅有变动，已更新");
    assert.equal(invoked.slice(from).filter((c) => c.cmd === "sub_use").length, 0, "the button's click stays on the button");
    assert.equal(index().items.find((s) => s.id === id).nodes, 5);
    await page.evaluate(() => S.logs.splice(0));
    await updates().click();
    await toastSeen(page, "已是最新版本");
    srv.routes["/a"].status = 503;
    await updates().click();
    assert.match(await toastSeen(page, { prefix: "更新失败：" }), /503/);
    assert.equal(await updates().evaluate((b) => b.classList.contains("spin")), false, "the button stops spinning");
    delete srv.routes["/a"].status;

    const stamp = Object.fromEntries(index().items.map((s) => [s.id, s.updated]));
    await new Promise((r) => setTimeout(r, 1100));
    await page.click("#btnSubRefresh");
    const all = await toastSeen(page, { prefix: "更新完成：" }, 30000);
    const n = index().items.length;
    const files = index().items.filter((s) => !s.url.startsWith("http")).length;
    assert.match(all, new RegExp(`^更新完成：成功 ${n - files}，失败 ${files} · `));
    for (const s of index().items.filter((x) => x.url.startsWith("http"))) assert.ok(s.updated > stamp[s.id], s.url);
    assert.equal(await page.locator("#btnSubRefresh use").getAttribute("href"), "#i-check");
    await eventually(async () => (await page.locator("#btnSubRefresh use").getAttribute("href")) === "#i-refresh", 3000, "icon back");

    await card(id).click({ button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("更新订阅")');
    const one = await toastSeen(page, { prefix: "「测试机场」已更新" });
    assert.match(one, /^「测试机场」已更新 · 5 个节点 · /);
  });

  test("switching moves the highlight at once; a late answer of an earlier switch changes nothing", async () => {
    const a = idOf(srv.url("/p70"));
    const b = idOf(srv.url("/a"));
    await page.evaluate(() => S.logs.splice(0));
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/__qv/invoke", async (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.cmd === "sub_use" && body.args.id === a) {
        await held;
        return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "迟到的失败" }) });
      }
      return route.continue();
    });
    await card(a).click();
    assert.equal(await card(a).locator(".chip").textContent(), "切换中");
    assert.match(await card(a).getAttribute("class"), /\bactive\b/);
    await card(b).click();
    await toastSeen(page, "已切换到 测试机场");
    release();
    await page.waitForTimeout(500);
    await page.unroute("**/__qv/invoke");
    const st = await page.evaluate(() => ({ active: S.activeSub, pending: S._subPending, msgs: S.logs.map((l) => l.msg) }));
    assert.equal(st.active, b);
    assert.equal(st.pending, "");
    assert.ok(!st.msgs.some((m) => m.startsWith("切换失败")), JSON.stringify(st.msgs));
    assert.equal(index().active, b);
    assert.match(await card(b).getAttribute("class"), /\bactive\b/);

    // A plain switch: the index, the config file and the running core follow.
    const c = idOf(srv.url("/p95"));
    await card(c).click();
    await toastSeen(page, "已切换到 /p95");
    assert.equal(index().active, c);
    assert.ok(readText(app, "config.yaml").includes("/p95 1"));
    await eventually(() => page.evaluate(async () => Object.keys(await raw("nodes_list")).includes("/p95 1")), 10000, "the core runs it");
  });

  test("delete from the menu asks first; a failed delete says so; a delete moves the active one", async () => {
    const active = index().active;
    const name = index().items.find((s) => s.id === active).name;
    await card(active).click({ button: "right" });
    assert.deepEqual(await page.$$eval("#ctxMenu .ctx-item", (els) => els.map((e) => e.textContent)), ["设为当前", "更新订阅", "复制地址", "删除订阅"]);
    await page.click('#ctxMenu .ctx-item:has-text("删除订阅")');
    assert.equal(await page.textContent("#askTitle"), "删除订阅");
    assert.equal(await page.textContent("#askMsg"), `删除「${name}」？若是当前订阅，内核会停止。`);
    await shot(page, "subs-delete-dialog-1080x780");
    await page.click("#askNo");
    assert.ok(idOf(srv.url("/p95")), "cancel keeps it");

    await page.route("**/__qv/invoke", (route) => {
      if (JSON.parse(route.request().postData()).cmd === "sub_delete")
        return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "磁盘写不进去" }) });
      return route.continue();
    });
    await card(active).click({ button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("删除订阅")');
    await page.click("#askYes");
    await toastSeen(page, "删除失败：磁盘写不进去");
    await page.unroute("**/__qv/invoke");
    assert.equal(await card(active).count(), 1);

    const first = index().items.find((s) => s.id !== active);
    await card(active).click({ button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("删除订阅")');
    await page.click("#askYes");
    await toastSeen(page, "已删除");
    assert.equal(index().items.some((s) => s.id === active), false);
    assert.equal(index().active, first.id, "the first remaining one becomes active");
    assert.equal(await card(active).count(), 0);
    assert.equal(first.url, srv.url("/a"));
    await eventually(() => readText(app, "config.yaml").includes("甲 5"), 5000, "the config follows the new active one");
  });

  test("names from outside stay text", async () => {
    await page.evaluate((u) => raw("sub_add", { url: u, activate: false }), srv.url("/evil"));
    await page.click('.sb-item[data-page="dash"]');
    await page.click('.sb-item[data-page="subs"]');
    const id = idOf(srv.url("/evil"));
    await card(id).waitFor();
    assert.equal(await card(id).locator(".sub-name .ell").textContent(), EVIL);
    assert.equal(await page.locator("#subGrid img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test("clipboard import takes the first address out of the text", async (t) => {
    const missing = (await missingCommand(page, "clip_get_text")) || (await missingCommand(page, "clipboard_read"));
    if (missing) return t.skip("the clipboard commands are not there yet: " + missing);
    srv.routes["/clip"] = { body: subYaml("丁", 2), headers: { "profile-name": encodeURIComponent("剪贴板") } };
    const url = srv.url("/clip") + "?token=1";
    await page.evaluate((t) => raw("clipboard_write", { text: t }), `复制自网页 ${url}"<b> 后面的字`);
    await page.click("#subAddDetails summary");
    await page.click('#subAddMenu [data-act="clip"]');
    const msg = await toastSeen(page, { prefix: "已导入「剪贴板」" });
    assert.match(msg, /^已导入「剪贴板」· 2 个节点 · /);
    assert.ok(srv.seen.includes("/clip?token=1&flag=clashmeta"), JSON.stringify(srv.seen));
    assert.ok(idOf(url));

    // The card menu copies a subscription's address.
    const id = idOf(url);
    await card(id).click({ button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("复制地址")');
    await toastSeen(page, "已复制地址");
    assert.equal(await page.evaluate(() => raw("clip_get_text")), url);

    await page.evaluate(() => raw("clipboard_write", { text: "没有地址的一段话" }));
    await page.click("#subAddDetails summary");
    await page.click('#subAddMenu [data-act="clip"]');
    await toastSeen(page, "剪贴板里没有订阅地址", 5000);
  });

  test("screenshots: the add menu and the address dialog", async () => {
    // The toasts of the tests before would cover the screens.
    await page.evaluate(() => ($("toast").hidden = true));
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      for (const [w, h] of [[1080, 780], [900, 620]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.click('.sb-item[data-page="subs"]');
        await settled(page);
        await shot(page, `${theme}-subs-full-${w}x${h}`);
        await page.click("#subAddDetails summary");
        await shot(page, `${theme}-subs-menu-${w}x${h}`);
        await page.click('#subAddMenu [data-act="url"]');
        await page.locator("#subUrlMask input").fill("https://");
        await page.click("#subUrlMask [data-go]");
        await settled(page);
        await shot(page, `${theme}-subs-url-dialog-${w}x${h}`);
        await page.click("#subUrlMask [data-no]");
      }
    }
  });

  test("an import the core refuses is stored: a failure toast, and its card in the list read again", async () => {
    await page.setViewportSize({ width: 1080, height: 780 });
    await page.click('.sb-item[data-page="subs"]');
    await eventually(() => page.evaluate(() => S.running), 10000, "the core running");
    const before = index().items.length;
    // Two nodes of one name: the core refuses the file and runs the direct-only fallback.
    const twins = "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.9, port: 1080}\n" +
      "  - {name: n1, type: socks5, server: 127.0.0.8, port: 1080}\nrules:\n  - MATCH,n1\n";
    // Not waited for: its list is read again once the fallback's dialog below is answered.
    await page.evaluate((t) => void importSubByText("双胞胎", t), twins);
    const msg = await toastSeen(page, { prefix: "导入失败：" }, 20000);
    assert.ok(msg.startsWith("导入失败：内核拒绝了新配置，已改为只保留直连："), msg);
    assert.equal(index().items.length, before + 1, "stored before the core refused it");
    const id = index().items.find((x) => x.name === "双胞胎").id;
    await eventually(() => page.evaluate(() => !$("askMask").hidden), 10000, "the degraded dialog");
    await page.click("#askNo");
    await eventually(async () => (await card(id).count()) === 1, 10000, "its card listed");
  });
});
