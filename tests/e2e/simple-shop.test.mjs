// The simple interface's account and shop against the fake service: sign-in and the checks made
// before registering, the plans with their tiers, an order paid and delivered by the fake and
// activated once, leaving the sheet after delivery without a cancel, an order that arrives after
// the sheet was left, a closed order, a code that does not activate, and the expiry texts.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, runtimeDir, startApp, startFakeService } from "./harness.mjs";
import { eventually, readJson, recordInvokes, shot, subscriptionFiles } from "./pages.mjs";

const HAS_FAKE = fs.existsSync(path.join(runtimeDir, "qv-service"));
const EMAIL = "user@example.com";
const SUB_YAML = `proxies:
  - {name: '🇹🇼 台湾 开通', type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ['🇹🇼 台湾 开通']}
rules:
  - MATCH,节点选择
`;

function localDate(offsetDays) {
  const d = new Date(Date.now() + offsetDays * 86400000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

// The subscription site of the redeemed codes: /sub/<code> answers a small subscription.
async function subSite() {
  const srv = http.createServer((req, res) => {
    if (!req.url.startsWith("/sub/PAID")) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": "text/yaml", "profile-name": "paid-sub" }).end(SUB_YAML);
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return { origin: `http://127.0.0.1:${srv.address().port}`, close: () => srv.close() };
}

const PLANS = {
  enabled: true,
  items: [
    { id: 1, name: "个人月付", category: "personal", tier_no: 1, price_low: 1500, days: 30, traffic: "100GB", bandwidth: "100M", line: "IEPL",
      ip_count: 1, buy_mode: "direct",
      traffic_tiers: '[{"gb":100,"add":0,"label":"100GB","default":true},{"gb":200,"add":10,"label":"200GB"},{"gb":0,"add":30,"label":"不限"}]' },
    { id: 3, name: "<i>轻量</i>体验", category: "personal", tier_no: 3, price_low: 990, traffic: "30GB", traffic_tiers: "[]" },
    { id: 2, name: "工作室季付", category: "business", tier_no: 2, price_low: 0, buy_mode: "contact", traffic_tiers: "oops" },
  ],
};

describe("the simple interface's account and shop", { skip: !HAS_FAKE && "the fake service (qv-service) is not built" }, () => {
  let browser, app, page, fake, site, root, invoked;
  const text = (sel) => page.textContent(sel);
  const toastText = () => page.evaluate(() => ($("toast").classList.contains("on") ? $("toast").textContent : ""));
  const waitToast = (want, ms = 6000) => eventually(async () => (await toastText()) === want, ms, "toast " + want);
  const banner = () => page.evaluate(() => ($("acctMsg") && !$("acctMsg").hidden ? $("acctMsg").textContent : ""));
  const requests = async (p) => (await fake.requests("resource")).concat(await fake.requests("account")).filter((r) => r.path.startsWith(p));
  const payText = () => page.evaluate(() => ($("paySheet").classList.contains("on") ? $("payBody").innerText : ""));
  const planCard = (name) => page.locator("#shopBox .plan", { has: page.locator(".plan-n", { hasText: name }) });

  async function deliver(no, code) {
    await fake.patchState({ orders: { [no]: { status: "delivered", code } } });
  }

  before(async () => {
    fake = await startFakeService();
    site = await subSite();
    root = fs.mkdtempSync(path.join(os.tmpdir(), "qv-e2e-shop-"));
    const file = path.join(root, "service.json");
    fs.writeFileSync(file, JSON.stringify({
      account_host: fake.origin("account"), resource_host: fake.origin("resource"), update_host: fake.origin("update"), sub_site: site.origin,
    }));
    await fake.patchState({
      meta: { domains: ["zeta.org", "example.com", "<b>x</b>.com", "qq.com"] },
      shop: PLANS,
      redeem_codes: {
        "PAID-0001": {
          used: false,
          subs: [{ url: "http://127.0.0.1:9/sub/unreachable" }, { url: "/sub/PAID-0001" }],
          landings: [
            { name: "", server: "198.51.100.9", port: 1080, username: "u1", password: "p@ss", type: "socks5" },
            { name: "坏端口", server: "198.51.100.10", port: 99999 },
            { name: "HTTP 落地", server: "198.51.100.11", port: "8080", type: "http" },
          ],
        },
      },
    });
    browser = await launchBrowser();
    app = await startApp({
      files: { "settings.json": JSON.stringify({ ui_mode: "simple", disclaimer_version: "1.0" }), ...subscriptionFiles() },
      env: { QVANE_API_BASE: fake.origin("account") + "/api/v1", QVANE_SERVICE_FILE: file },
    });
    page = await (await browser.newContext({ viewport: { width: 480, height: 680 } })).newPage();
    invoked = recordInvokes(page);
    await page.goto(app.url);
    await page.waitForFunction(() => document.documentElement.dataset.boot === "ok", null, { timeout: 20000 });
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    fake?.stop();
    site?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test("signed out: the forms, and registration refused before any request", async () => {
    assert.equal(await text("#btnAcct"), "?");
    await page.click("#accRow");
    assert.equal(await text("#acctTitle"), "账户");
    await eventually(() => page.locator("#lgDom option").count(), 5000, "the domain list");
    const doms = await page.$$eval("#lgDom option", (o) => o.map((x) => x.textContent));
    assert.deepEqual(doms, ["qq.com", "<b>x</b>.com", "example.com", "zeta.org"], "preferred first, the rest by name, markup as text");
    assert.equal(await page.locator("#lgDom b").count(), 0);
    assert.deepEqual(await page.$eval("#lgPass", (e) => [e.type, e.getAttribute("autocomplete")]), ["password", "off"]);
    await shot(page, "simple-account-login-480x680");

    await page.click('#acctTabs button[data-tab="register"]');
    for (const id of ["#rgPass", "#rgPass2"]) assert.deepEqual(await page.$eval(id, (e) => [e.type, e.getAttribute("autocomplete")]), ["password", "off"]);
    const before = (await requests("/api/v1/auth")).length;
    const cases = [
      [{ local: "ab", p1: "abc12345", p2: "abc12345", code: "123456" }, "邮箱前缀需 3~32 位，只能字母数字点下划线横线"],
      [{ local: "new.user", p1: "abc12345", p2: "abc12346", code: "123456" }, "两次输入的密码不一致"],
      [{ local: "new.user", p1: "abc12345", p2: "abc12345", code: "12345" }, "请输入 6 位验证码"],
      [{ local: "new.user", p1: "abc12345", p2: "abc12345", code: "12a456" }, "请输入 6 位验证码"],
    ];
    for (const [c, want] of cases) {
      await page.fill("#rgLocal", c.local);
      await page.fill("#rgPass", c.p1);
      await page.fill("#rgPass2", c.p2);
      await page.fill("#rgCode", c.code);
      await page.click("#rgGo");
      assert.equal(await banner(), want, JSON.stringify(c));
    }
    assert.equal((await requests("/api/v1/auth")).length, before, "nothing reached the service");
    await shot(page, "simple-account-register-480x680");
    await page.click('#acctTabs button[data-tab="login"]');
  });

  test("sign-in: a wrong password in the banner, then the profile, the plan's expiry and the device report", async () => {
    await page.fill("#lgLocal", "user");
    await page.selectOption("#lgDom", "example.com");
    await page.fill("#lgPass", "wrong");
    await page.click("#lgGo");
    await eventually(async () => (await banner()) === "邮箱或密码错误", 5000, "the banner");
    assert.equal(await text("#lgGo"), "登录");
    await page.fill("#lgPass", "pass1234");
    await page.press("#lgPass", "Enter");
    await waitToast("欢迎回来");
    assert.equal(await text("#acctTitle"), "我的账户");
    assert.equal(await page.isVisible("#acctTabs"), false);
    assert.equal(await text("#btnAcct"), "测");
    assert.match(await page.getAttribute("#btnAcct", "class"), /\bon\b/);
    assert.match(await text("#accDesc"), /^到期 2099-12-31 · 剩 \d+ 天$/);
    assert.equal(await text("#acctBody .badge-t"), "订阅有效");
    await eventually(async () => (await requests("/api/v1/device/report")).length === 1, 5000, "the device report");
    await eventually(() => page.locator("#shopBox .plan").count(), 6000, "plans");
    await shot(page, "simple-account-plans-480x680");
  });

  test("plans: tiers change the price, a plan without tiers shows its traffic, others go to customer service", async () => {
    const p1 = planCard("个人月付");
    assert.equal(await p1.locator(".plan-p").textContent(), "¥15/30 天");
    assert.deepEqual(await p1.locator(".tiers button").allTextContents(), ["100G", "200G", "无限流量"]);
    assert.equal(await p1.locator(".tiers button.on").textContent(), "100G");
    await p1.locator(".tiers button", { hasText: "200G" }).click();
    assert.equal(await planCard("个人月付").locator(".plan-p").textContent(), "¥25/30 天");
    const rows = await planCard("个人月付").locator(".plan-r").allTextContents();
    assert.deepEqual(rows, ["带宽100M", "线路IEPL", "落地 IP1 个"]);

    const p3 = planCard("<i>轻量</i>体验");
    assert.equal(await p3.count(), 1, "a plan name with markup is text");
    assert.deepEqual(await p3.locator(".plan-r").allTextContents(), ["流量30GB", "带宽—", "线路—", "落地 IP不含"]);
    assert.equal(await p3.locator(".plan-p").textContent(), "¥9.90/30 天");

    await page.click('#shopBox .cats button[data-cat="business"]');
    const p2 = planCard("工作室季付");
    assert.equal(await p2.locator(".plan-p").textContent(), "面议联系客服");
    await p2.locator("button", { hasText: "联系客服咨询" }).click();
    assert.equal(await page.locator("#csMask").count(), 1);
    assert.equal(await text("#csMask .cs-t"), "扫码添加，说明你要的档位和流量");
    await eventually(async () => (await fake.requests("resource")).some((r) => r.path === "/res/qr.png" && /^v=\d{6,8}$/.test(r.query)), 5000, "the picture from the resource host");
    await shot(page, "simple-customer-service-480x680");
    await page.mouse.click(10, 300);
    assert.equal(await page.locator("#csMask").count(), 0, "a click outside closes it");
    await page.click('#shopBox .cats button[data-cat="personal"]');
  });

  test("an order paid and delivered is activated once; back afterwards does not cancel it", async () => {
    await planCard("个人月付").locator("button", { hasText: "立即购买" }).click();
    await eventually(async () => (await payText()).includes("付款后自动开通，不用操作"), 6000, "the payment view");
    const order = (await requests("/res/api/v1/shop/order")).filter((r) => r.path === "/res/api/v1/shop/order").at(-1);
    assert.deepEqual(JSON.parse(order.body), { pay_kind: "alipay", plan_id: 1, traffic_gb: 200 });
    const no = await page.evaluate(() => SHOP.no);
    assert.match(no, /^QV\d+$/);
    const view = await payText();
    for (const part of ["个人月付", "¥15.00", "扫码后请手动输入 ¥15.00", "必须一分不差。系统按金额识别到账，金额不一致无法自动开通。", "订单 " + no, "取消订单"])
      assert.ok(view.includes(part), part + " in " + view);
    assert.equal(await page.getAttribute("#payBody .pay-qr", "alt"), "收款码");
    await shot(page, "simple-pay-wait-480x680");

    // Slow order answers let polls pile up if they were not single: the delivery must still act once.
    await fake.fault({ server: "resource", path: `/res/api/v1/shop/order/${no}`, kind: "delay", ms: 2500, times: 3 });
    await deliver(no, "PAID-0001");
    await eventually(async () => (await payText()).includes("开通成功"), 30000, "activated");
    assert.equal(await page.inputValue("#payBody .pay-code"), "PAID-0001");
    await waitToast("已开通");
    await shot(page, "simple-pay-done-480x680");
    await page.waitForTimeout(5000);
    assert.equal((await requests("/res/api/v1/redeem")).length, 1, "redeemed once");
    assert.equal(invoked.filter((c) => c.cmd === "redeem_code").length, 1);

    const items = readJson(app, "landing.json").items;
    assert.deepEqual(items.map((i) => [i.name, i.server, i.port, i.username, i.password, i.protocol]), [
      ["纯净IP 198.51.100.9", "198.51.100.9", "1080", "u1", "p@ss", "socks5"],
      ["HTTP 落地", "198.51.100.11", "8080", "", "", "http"],
    ], "the bad port is skipped, the others saved");
    const subs = readJson(app, "subs/index.json").items;
    assert.ok(subs.some((s) => s.url.startsWith(site.origin + "/sub/PAID-0001")), JSON.stringify(subs.map((s) => s.url)));

    await page.click("#payBack");
    await page.waitForTimeout(800);
    assert.equal((await requests(`/res/api/v1/shop/order/${no}/cancel`)).length, 0, "no cancel after delivery");
    assert.equal(await page.evaluate(() => $("paySheet").classList.contains("on")), false);
  });

  test("完成 opens the subscription screen with the imported subscription", async () => {
    // A second delivered order, this time left through 完成.
    await fake.patchState({ redeem_codes: { "PAID-0002": { used: false, subs: [{ url: "/sub/PAID-0002" }], landings: [] } } });
    await planCard("<i>轻量</i>体验").locator("button", { hasText: "立即购买" }).click();
    await eventually(() => page.evaluate(() => !!SHOP.no), 6000, "the order");
    const no = await page.evaluate(() => SHOP.no);
    const body = JSON.parse((await requests("/res/api/v1/shop/order")).filter((r) => r.path === "/res/api/v1/shop/order").at(-1).body);
    assert.deepEqual(body, { pay_kind: "alipay", plan_id: 3 }, "no tier picked, no traffic_gb");
    await deliver(no, "PAID-0002");
    await eventually(async () => (await payText()).includes("开通成功"), 15000, "activated");
    await page.click('#payBody button[data-done="1"]');
    assert.equal(await page.evaluate(() => S.page), "subs");
    await eventually(async () => (await page.locator("#sbList .item-n").allTextContents()).filter((n) => n === "paid-sub").length === 2, 5000, "both imports listed");
    await page.click("#sbBack");
    await page.click("#accRow");
  });

  test("back while the order is being made: the order comes back into view and can be cancelled", async () => {
    await fake.fault({ server: "resource", path: "/res/api/v1/shop/order", kind: "delay", ms: 1500 });
    await planCard("个人月付").locator("button", { hasText: "立即购买" }).click();
    assert.equal((await payText()).trim(), "正在创建订单…");
    await page.click("#payBack");
    assert.equal(await page.evaluate(() => $("paySheet").classList.contains("on")), false);
    await eventually(async () => (await payText()).includes("取消订单"), 6000, "the sheet back at the payment view");
    const no = await page.evaluate(() => SHOP.no);
    await page.click('#payBody button[data-cancel="1"]');
    await eventually(async () => (await requests(`/res/api/v1/shop/order/${no}/cancel`)).length === 1, 5000, "the cancel");
    assert.equal((await fake.state()).orders[no].status, "closed");
  });

  test("a closed order shows its number; closing the view cancels nothing", async () => {
    await planCard("个人月付").locator("button", { hasText: "立即购买" }).click();
    await eventually(() => page.evaluate(() => !!SHOP.no), 6000, "the order");
    const no = await page.evaluate(() => SHOP.no);
    await fake.patchState({ orders: { [no]: { status: "closed" } } });
    await eventually(async () => (await payText()).includes("订单已关闭"), 8000, "the closed view");
    const view = await payText();
    assert.ok(view.includes("把订单号 " + no + " 发给客服，会人工核对后补发，不需要重复付款。"), view);
    assert.equal(await page.textContent("#payBody .pay-warn span b:last-child"), "不需要重复付款");
    await shot(page, "simple-pay-closed-480x680");
    await page.click("#payBack");
    await page.waitForTimeout(500);
    assert.equal((await requests(`/res/api/v1/shop/order/${no}/cancel`)).length, 0);
  });

  test("a delivered code that does not activate is shown for activating by hand", async () => {
    await planCard("个人月付").locator("button", { hasText: "立即购买" }).click();
    await eventually(() => page.evaluate(() => !!SHOP.no), 6000, "the order");
    const no = await page.evaluate(() => SHOP.no);
    await deliver(no, "NOPE-0001");
    await eventually(async () => (await payText()).includes("已发货"), 8000, "the delivered view");
    const view = await payText();
    assert.ok(view.includes("自动激活失败：兑换码无效") && view.includes("卡密已保存，可以复制后手动激活。"), view);
    assert.equal(await page.inputValue("#payBody .pay-code"), "NOPE-0001");
    await shot(page, "simple-pay-activation-failed-480x680");
    await page.click('#payBody button[data-close="1"]');
    await page.waitForTimeout(500);
    assert.equal((await requests(`/res/api/v1/shop/order/${no}/cancel`)).length, 0);
  });

  test("sign-out, and the expiry texts of an account that ends today or ended yesterday", async () => {
    const relogin = async (expire) => {
      await fake.patchState({ users: { [EMAIL]: { profile: { plan_expire: expire } } } });
      await page.click("#acctOut");
      await waitToast("已退出");
      assert.equal(await text("#accName"), "未登录");
      await page.fill("#lgLocal", "user");
      await page.selectOption("#lgDom", "example.com");
      await page.fill("#lgPass", "pass1234");
      await page.click("#lgGo");
      await eventually(async () => (await text("#acctTitle")) === "我的账户", 5000, "signed in");
    };
    const today = localDate(0);
    await relogin(today);
    await eventually(async () => (await text("#accDesc")) === `到期 ${today} · 剩 0 天`, 5000, "today");
    assert.equal(await text("#acctBody .badge-t"), "即将到期");
    assert.equal(await text("#acctBody .badge-n"), `${today} · 剩 0 天`);
    const yesterday = localDate(-1);
    await relogin(yesterday);
    await eventually(async () => (await text("#accDesc")) === `到期 ${yesterday} · 已过期`, 5000, "yesterday");
    assert.equal(await text("#acctBody .badge-t"), "已过期");
    assert.equal(await text("#acctBody .badge-n"), "过期 1 天");
    await shot(page, "simple-account-expired-480x680");
  });
});

describe("the simple interface's update tag", { skip: !HAS_FAKE && "the fake service (qv-service) is not built" }, () => {
  test("a newer version found by the check is downloaded from the tag and then installed", async (t) => {
    const fake = await startFakeService();
    const root = fs.mkdtempSync(path.join(os.tmpdir(), "qv-e2e-upd-"));
    const browser = await launchBrowser();
    let app;
    try {
      const exe = "MZ" + "x".repeat(4096);
      const sha256 = (await import("node:crypto")).createHash("sha256").update(exe).digest("hex");
      const manifest = { 版本: "2.0.90", 说明: "测试更新", 强制: false, 大小: exe.length, 文件: fake.origin("update") + "/files/Quillvane.exe", sha256 };
      await fake.patchState({ update: { manifest: JSON.stringify(manifest), files: { "/files/Quillvane.exe": { text: exe } } } });
      app = await startApp({
        files: { "settings.json": JSON.stringify({ ui_mode: "simple", disclaimer_version: "1.0" }) },
        ...fake.appOptions(root),
      });
      const page = await (await browser.newContext({ viewport: { width: 480, height: 680 } })).newPage();
      const invoked = recordInvokes(page);
      await page.goto(app.url);
      await page.waitForFunction(() => document.documentElement.dataset.boot === "ok", null, { timeout: 20000 });
      const gap = await page.evaluate(() => inv("update_check").then(() => "", (e) => String(e)));
      if (gap === "update_check 尚未实现") return t.skip("the update commands are not in this build yet");
      await eventually(async () => (await page.textContent("#updTag")) === "有更新" && (await page.isVisible("#updTag")), 8000, "the tag");
      assert.equal(await page.getAttribute("#updTag", "title"), "新版本 v2.0.90，点击更新");
      assert.equal(await page.textContent("#toast"), "发现新版本 v2.0.90，点右上角「有更新」");
      await shot(page, "simple-update-tag-480x680");
      await page.click("#updTag");
      await eventually(async () => (await page.textContent("#toast")) === "v2.0.90 已下载，正在重启安装…", 15000, "the download toast");
      await eventually(() => invoked.some((c) => c.cmd === "apply_update_and_restart"), 5000, "the install 800 ms later");
      assert.ok(invoked.some((c) => c.cmd === "update_download"));
    } finally {
      await browser.close();
      await app?.stop();
      fake.stop();
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
});
