// The account screen against the fake service: registration with the mailed code, the nickname,
// sign-out and sign-in; the shop with a paid order activated once, a closed one and a cancelled one;
// the redeem box; the alignment of the account's resources. Each state is kept as a screenshot in both
// themes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { bothThemes, hits, serviceFixture, signIn, toastSeen } from "./account-pages.mjs";
import { eventually, shot, waitBoot } from "./pages.mjs";

const SUB_YAML = `proxies:
  - {name: 本地节点, type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [本地节点]}
rules:
  - MATCH,节点选择
`;

const TIERS = JSON.stringify([
  { gb: 100, add: 0, label: "100GB 月流量", default: true },
  { gb: 200, add: 10, label: "200GB 月流量" },
  { gb: 0, add: 40, label: "不限流量" },
]);
const plan = (over) => ({
  id: 1, name: "个人月付", category: "personal", tier_no: 1, price_low: 1500, days: 30, traffic: "100GB",
  traffic_tiers: TIERS, buy_mode: "direct", title: "", emoji: "", color_main: "", color_sub: "", specs: "", note_text: "", ...over,
});
const PLANS = [
  plan({}),
  plan({ id: 3, name: "<b>热销</b> 三网", tier_no: 3, price_low: 3900, traffic_tiers: "[", traffic: "300GB" }),
  plan({ id: 4, name: "高速专线", tier_no: 4, price_low: 6800, buy_mode: "restock" }),
  plan({ id: 5, name: "工作室独享", category: "business", tier_no: 5, price_low: 0, buy_mode: "contact" }),
];

// A picture that looks like a payment code, so the payment view's screenshot shows what a user sees.
function codePicture() {
  const n = 25;
  const finder = (x, y) =>
    `<rect x="${x}" y="${y}" width="7" height="7"/><rect x="${x + 1}" y="${y + 1}" width="5" height="5" fill="#fff"/>` +
    `<rect x="${x + 2}" y="${y + 2}" width="3" height="3"/>`;
  let dots = "";
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const corner = (x < 8 && y < 8) || (x >= n - 8 && y < 8) || (x < 8 && y >= n - 8);
      if (!corner && (x * 7 + y * 13 + x * y) % 5 < 2) dots += `<rect x="${x}" y="${y}" width="1" height="1"/>`;
    }
  }
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${n} ${n}" shape-rendering="crispEdges">` +
    finder(0, 0) + finder(n - 7, 0) + finder(0, n - 7) + dots + "</svg>";
  return "data:image/svg+xml;base64," + Buffer.from(svg).toString("base64");
}

describe("account screen against the fake service", () => {
  const fx = serviceFixture();
  const resource = (p) => fx.fake.origin("resource") + p;
  const subs = () => fx.page.evaluate(() => raw("subs_list"));
  const landings = async () => (await fx.page.evaluate(() => raw("landing_state"))).items;
  const stage = () => fx.page.evaluate(() => ($("payMask") ? SHOP_PAY.stage : ""));

  test("registration with the mailed code, the nickname, sign-out and sign-in", async () => {
    const { page, fake } = fx;
    await page.click("#sbAcct");
    await page.waitForSelector("#loginPane");
    assert.equal(await page.textContent("#acctTitle"), "账户");
    assert.deepEqual(await page.$$eval("#lgDomain option", (o) => o.map((x) => x.textContent)), ["@qq.com", "@gmail.com", "@example.com"]);
    assert.equal(await page.getAttribute("#lgPw", "type"), "password");
    await bothThemes(page, "account-signed-out");

    await page.click('#acctTabs [data-tab="register"]');
    for (const id of ["#rgPw", "#rgPw2"]) assert.equal(await page.getAttribute(id, "type"), "password");
    await page.fill("#rgLocal", "ab");
    await page.click("#rgSend");
    assert.equal(await page.textContent("#acctBanner"), "邮箱前缀需 3~32 位，只能用字母、数字、点、下划线、横线");
    await page.fill("#rgLocal", " newbie ");
    await page.selectOption("#rgDomain", "example.com");
    await page.click("#rgSend");
    await toastSeen(page, "验证码已发送至 newbie@example.com");
    assert.match(await page.textContent("#rgSend"), /^(60|59)s$/);
    assert.equal(await page.isVisible("#acctBanner"), false, "the earlier complaint goes");
    assert.equal(await page.isDisabled("#rgSend"), true);
    assert.equal((await fake.state()).mail_codes["newbie@example.com"].scene, "register");
    await shot(page, "account-register");

    await page.fill("#rgPw", "abc12345");
    await page.fill("#rgPw2", "abc12346");
    await page.click("#rgGo");
    assert.equal(await page.textContent("#acctBanner"), "两次输入的密码不一致");
    await page.fill("#rgPw2", "abc12345");
    await page.fill("#rgCode", "654321");
    await page.click("#rgGo");
    await eventually(async () => (await page.textContent("#acctBanner")) === "验证码不正确", 5000, "the service's refusal");
    assert.equal(await page.textContent("#rgGo"), "注册并登录");
    await page.fill("#rgCode", "123456");
    await page.click("#rgGo");
    await toastSeen(page, "注册成功，已为你登录");
    await eventually(async () => (await page.textContent("#sbAcctName")) === "newbie", 5000, "the entry names the user");
    assert.equal(await page.textContent("#acctTitle"), "我的账户");
    assert.equal(await page.textContent("#sbAvatar"), "N");
    await eventually(async () => (await fake.state()).devices.some((d) => d.email === "newbie@example.com"), 5000, "the device report");

    // The nickname: too short is refused in the page; a good one reaches the service and the entry.
    await page.click("#acctNameBox");
    assert.equal(await page.textContent("#acctLine"), "昵称 2~16 个字 · 每 7 天可改一次");
    await page.fill("#nickInput", "新");
    assert.equal(await page.textContent("#acctLine"), "昵称 2~16 个字 · 当前 1 字 · 每 7 天可改一次");
    await page.press("#nickInput", "Enter");
    await toastSeen(page, "昵称需要 2~16 个字");
    await page.fill("#nickInput", " 小新同学 ");
    await page.press("#nickInput", "Enter");
    await toastSeen(page, "昵称已更新");
    assert.equal((await fake.state()).users["newbie@example.com"].profile.nickname, "小新同学");
    assert.equal(await page.textContent("#sbAcctName"), "小新同学");
    assert.equal(await page.textContent(".acct-name"), "小新同学");

    await page.click("#acctOut");
    await toastSeen(page, "已退出登录");
    assert.equal(await page.textContent("#sbAcctName"), "未登录");
    assert.deepEqual(await page.evaluate(() => raw("auth_state")), { logged_in: false });

    // Sign-in: the service's refusal in the banner, then the seeded user with a plan far ahead.
    await page.fill("#lgLocal", "user");
    await page.selectOption("#lgDomain", "example.com");
    await page.press("#lgLocal", "Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "lgPw");
    await page.fill("#lgPw", "wrong");
    await page.press("#lgPw", "Enter");
    await eventually(async () => (await page.textContent("#acctBanner")) === "邮箱或密码错误", 5000, "the refusal");
    await page.fill("#lgPw", "pass1234");
    await page.press("#lgPw", "Enter");
    await toastSeen(page, "欢迎回来");
    await page.waitForSelector("#acctProfile .acct-name");
    assert.equal(await page.textContent("#acctLine"), "user@example.com　·　10001");
    assert.equal(await page.textContent(".acct-plan .chip"), "订阅有效");
    assert.equal(await page.textContent(".acct-plan-date"), "2099-12-31");
    assert.equal(await page.textContent("#sbAcctLine"), "到期 2099-12-31");
    await page.waitForFunction(() => $("acctPlanCount").textContent !== "");
    await bothThemes(page, "account-signed-in");
  });

  test("the redeem box: empty, a bad code, a good one trimmed and imported", async () => {
    const { page, fake } = fx;
    await signIn(page);
    await fake.patchState({
      redeem_codes: {
        "GIFT-0002": {
          used: false,
          subs: [{ url: "/sub/GIFTSUB" }],
          landings: [{ name: "", server: "10.8.8.8", port: 1080, username: "u", password: "p", type: "socks5" }],
        },
      },
    });
    const redeemCalls = async () => (await hits(fake, "resource", "/res/api/v1/redeem")).length;
    const before = await redeemCalls();

    await page.fill("#rdCode", "   ");
    await page.click("#rdGo");
    await toastSeen(page, "请输入兑换码");
    assert.equal(await redeemCalls(), before, "no call for an empty code");

    await page.fill("#rdCode", "  BAD-0000 ");
    await page.click("#rdGo");
    await toastSeen(page, "激活失败：兑换码无效");
    const bad = (await hits(fake, "resource", "/res/api/v1/redeem")).at(-1);
    assert.deepEqual(JSON.parse(bad.body), { code: "BAD-0000" });
    assert.equal(await page.textContent("#rdGo"), "立即激活");

    await page.fill("#rdCode", " GIFT-0002 ");
    await page.click("#rdGo");
    await toastSeen(page, "激活成功：已导入 1 条订阅、1 个纯净IP", 20000);
    assert.equal(await page.inputValue("#rdCode"), "");
    const list = await subs();
    assert.deepEqual(list.map((s) => [s.url, s.name]), [[resource("/sub/GIFTSUB"), "Quillvane-GIFTSUB"]]);
    const lands = await landings();
    assert.deepEqual(lands.map((l) => [l.name, l.server, l.port, l.protocol]), [["纯净IP 10.8.8.8", "10.8.8.8", "1080", "socks5"]]);
  });

  test("a plan ordered, paid and activated exactly once, even when poll answers are slow", async () => {
    const { page, fake } = fx;
    await signIn(page);
    await fake.patchState({
      shop: { enabled: true, items: PLANS },
      qr_img: codePicture(),
      redeem_codes: {
        "PAID-0001": {
          used: false,
          subs: [{ url: resource("/sub/PAIDSUB") }],
          landings: [{ name: "付费落地", server: "10.9.9.9", port: "2080", username: "", password: "", type: "http" }],
        },
      },
    });
    await page.click(".sb-item[data-page=dash]");
    await page.click("#sbAcct");
    await page.click("#acctFoldHd");
    await page.waitForSelector(".plan-card");
    assert.equal(await page.textContent("#acctPlanCount"), "4 个可用");
    const names = await page.$$eval(".plan-card .pc-name", (n) => n.map((x) => x.textContent));
    assert.deepEqual(names, ["个人月付", "<b>热销</b> 三网", "高速专线"], "plan names are text, not markup");
    assert.equal(await page.$$eval("#acctPlans b", (b) => b.length), 0);
    const card = page.locator('.plan-card[data-plan="1"]');
    assert.equal(await card.locator(".pc-amount").textContent(), "¥15");
    await card.locator('.pc-tier[data-gb="200"]').click();
    assert.equal(await page.locator('.plan-card[data-plan="1"] .pc-amount').textContent(), "¥25");
    assert.equal(await page.locator('.plan-card[data-plan="1"] .pc-tier.on').getAttribute("title"), "200GB 月流量（+10 元/月）");
    assert.equal(await page.locator('.plan-card[data-plan="4"] .pc-buy').textContent(), "联系客服补货");
    await page.evaluate(() => $("acctFold").scrollIntoView());
    await bothThemes(page, "account-shop");

    await page.locator('.plan-card[data-plan="1"] .pc-buy').click();
    await eventually(async () => (await stage()) === "wait", 10000, "the payment sheet");
    const order = (await hits(fake, "resource", "/res/api/v1/shop/order", "POST")).at(-1);
    const sent = JSON.parse(order.body);
    assert.deepEqual({ ...sent, carrier: typeof sent.carrier }, { carrier: "string", pay_kind: "alipay", plan_id: 1, traffic_gb: 200 });
    const no = await page.evaluate(() => SHOP_PAY.no);
    assert.match(no, /^QV\d+$/);
    assert.equal(await page.textContent(".pay-no"), "订单 " + no);
    assert.equal(await page.textContent(".pay-title"), "个人月付 · 200GB 月流量");
    assert.equal(await page.textContent(".pay-amount"), "¥25.00");
    assert.equal(await page.getAttribute(".pay-qr", "alt"), "收款码");
    await bothThemes(page, "account-payment");

    // Slow poll answers: a page that polled regardless would have several answers report delivery.
    await fake.fault({ server: "resource", path: "/res/api/v1/shop/order/" + no, kind: "delay", ms: 3500, times: 3 });
    await fake.patchState({ orders: { [no]: { status: "delivered", code: "PAID-0001" } } });
    await eventually(() => page.evaluate(() => S.page === "subs" && !$("payMask")), 25000, "activation and the subscription screen");
    assert.equal((await hits(fake, "resource", "/res/api/v1/redeem")).filter((r) => r.body.includes("PAID-0001")).length, 1);
    const paidSubs = (await subs()).filter((s) => s.url === resource("/sub/PAIDSUB"));
    assert.equal(paidSubs.length, 1);
    assert.equal((await landings()).filter((l) => l.server === "10.9.9.9").length, 1);
    assert.equal((await hits(fake, "resource", "/cancel")).length, 0, "a paid order is never cancelled");
    await page.waitForTimeout(6000);
    assert.equal((await hits(fake, "resource", "/res/api/v1/redeem")).filter((r) => r.body.includes("PAID-0001")).length, 1, "nothing redeemed later");
  });

  test("a closed order shows its number; leaving a waiting order cancels it; unreadable tiers send no gb; the plan cache", async () => {
    const { page, fake } = fx;
    await signIn(page);
    await page.click("#sbAcct");
    await page.waitForSelector(".plan-card");
    await page.locator('.plan-card[data-plan="3"] .pc-buy').click();
    await eventually(async () => (await stage()) === "wait", 10000, "the payment sheet");
    const order = JSON.parse((await hits(fake, "resource", "/res/api/v1/shop/order", "POST")).at(-1).body);
    assert.equal(order.plan_id, 3);
    assert.equal("traffic_gb" in order, false, "no tier list: no gb, so nothing is ordered as unlimited");
    const no = await page.evaluate(() => SHOP_PAY.no);
    await fake.patchState({ orders: { [no]: { status: "closed" } } });
    await eventually(async () => (await stage()) === "closed", 8000, "the closed stage");
    assert.match(await page.textContent(".pay-closed-no"), new RegExp("订单号：" + no));
    await bothThemes(page, "account-order-closed");
    await page.click(".pay-copy");
    assert.match(await page.textContent(".pay-copy"), /已复制/);
    await page.click('.pay [data-act="cancel"]');
    assert.equal(await page.$("#payMask"), null);
    assert.equal((await hits(fake, "resource", "/res/api/v1/shop/order/" + no + "/cancel")).length, 0, "a closed order is not cancelled again");

    // Delivered with a code the service will not redeem: the code stays on show, and closing cancels nothing.
    await page.locator('.plan-card[data-plan="1"] .pc-buy').click();
    await eventually(async () => (await stage()) === "wait", 10000, "the payment sheet");
    const sold = await page.evaluate(() => SHOP_PAY.no);
    await fake.patchState({ orders: { [sold]: { status: "delivered", code: "LOST-0001" } } });
    await eventually(async () => (await stage()) === "delivered", 10000, "the delivered stage");
    assert.equal(await page.textContent(".pay-code"), "LOST-0001");
    assert.equal(await page.textContent(".pay-err"), "自动激活失败：兑换码无效（卡密已保存，可以复制后到「激活」页手动输入）");
    await shot(page, "account-order-delivered");
    await page.click('.pay [data-act="hide"]');
    assert.equal(await page.$("#payMask"), null);
    assert.equal((await hits(fake, "resource", "/res/api/v1/shop/order/" + sold + "/cancel")).length, 0, "a delivered order is never cancelled");

    await page.locator('.plan-card[data-plan="1"] .pc-buy').click();
    await eventually(async () => (await stage()) === "wait", 10000, "the payment sheet");
    const open = await page.evaluate(() => SHOP_PAY.no);
    await page.mouse.click(20, 400);
    assert.equal(await page.$("#payMask"), null, "a click beside the sheet leaves it");
    await eventually(async () => (await hits(fake, "resource", "/res/api/v1/shop/order/" + open + "/cancel", "POST")).length === 1, 5000, "the cancel");
    assert.equal((await fake.state()).orders[open].status, "closed");
    const polls = (await hits(fake, "resource", "/res/api/v1/shop/order/" + open, "GET")).length;
    await page.waitForTimeout(4500);
    assert.equal((await hits(fake, "resource", "/res/api/v1/shop/order/" + open, "GET")).length, polls, "no polls after leaving");

    // Dismissed while the order is still being made: the order, once made, brings the sheet back.
    await fake.fault({ server: "resource", path: "/res/api/v1/shop/order", kind: "delay", ms: 1500 });
    await page.locator('.plan-card[data-plan="1"] .pc-buy').click();
    assert.equal(await stage(), "loading");
    await page.mouse.click(20, 400);
    assert.equal(await page.$("#payMask"), null);
    await eventually(async () => (await stage()) === "wait", 8000, "the sheet back with the order");
    await page.click('.pay [data-act="cancel"]');

    // The plan list cannot be had: the last one that loaded is shown with a notice and a retry.
    await fake.fault({ server: "resource", path: "/res/api/v1/shop/plans", kind: "status", status: 503, body: { ok: false, msg: "维护中" } });
    await page.evaluate(() => shopLoad());
    await eventually(async () => (await page.textContent(".shop-notice span").catch(() => "")) === "网络有点慢，显示的是上次加载的套餐（可能不是最新）", 10000, "the cached plans");
    assert.equal(await page.locator(".plan-card").count(), 3);
    await page.click(".shop-retry");
    await eventually(async () => !(await page.$(".shop-notice")) && (await page.locator(".plan-card").count()) === 3, 10000, "the fresh plans");

    await page.click('.shop-cats [data-cat="business"]');
    assert.equal(await page.locator(".plan-card .pc-amount").textContent(), "联系客服");
    await page.locator(".plan-card .pc-buy").click();
    await page.waitForSelector("#shopQrMask .cs-qr");
    await shot(page, "account-contact");
    assert.match(await page.getAttribute("#shopQrMask .cs-qr", "src"), new RegExp("^" + fx.fake.origin("resource") + "/res/api/v1/shop/qr\\.png\\?v=\\d+$"));
    await page.click("#shopQrMask [data-close]");
    await page.click('.shop-cats [data-cat="personal"]');
  });

  test("the alignment restores once, removes the service's dropped subscription, keeps a local one named like it", async () => {
    const { page, fake } = fx;
    await signIn(page);
    await page.evaluate((y) => raw("sub_import_text", { name: "Quillvane 本地", text: y }), SUB_YAML);
    await page.evaluate((u) => raw("sub_add", { url: u, activate: false }), resource("/sub/OLDCODE"));
    const activeBefore = (await subs()).find((s) => s.active).id;
    await fake.patchState({
      resources: {
        "user@example.com": {
          subs: [{ url: resource("/sub/GIFTSUB") }, { url: resource("/sub/PAIDSUB") }, { url: resource("/sub/NEWCODE") }, { url: "/sub/RELATIVE" }],
          landings: [
            { name: "付费落地", server: "10.9.9.9", port: 2080, type: "http" },
            { name: "新落地", server: "10.7.7.7", port: 3080, username: "a", password: "b", type: "socks5" },
          ],
        },
      },
    });
    // A new page life: its first pass, 5 s after the start, is the one that restores.
    await page.reload();
    await waitBoot(page);
    await toastSeen(page, "账号资源已同步：恢复 1 条订阅、恢复 1 个纯净IP、移除 1 条已到期订阅", 25000);
    const after = await subs();
    assert.deepEqual(after.map((s) => s.name).sort(), ["Quillvane 本地", "Quillvane-GIFTSUB", "Quillvane-NEWCODE", "Quillvane-PAIDSUB"]);
    assert.equal(after.find((s) => s.active).id, activeBefore, "restored subscriptions do not take over");
    assert.deepEqual((await landings()).map((l) => l.server).sort(), ["10.7.7.7", "10.8.8.8", "10.9.9.9"]);

    // Later passes restore nothing; an empty list from the service removes nothing.
    await page.evaluate((u) => raw("sub_delete", { id: u }), after.find((s) => s.name === "Quillvane-NEWCODE").id);
    await fake.patchState({ resources: { "user@example.com": { subs: [] } } });
    const toasts = await page.evaluate(() => S.logs.length);
    await page.evaluate(() => syncResources());
    await page.waitForTimeout(1500);
    assert.equal((await subs()).length, 3);
    assert.equal(await page.evaluate(() => S.logs.length), toasts, "nothing to say");
  });
});
