// What the shell shows must follow the subscription, whatever the core does: the sidebar dot, the
// groups and nodes read from the file while the core is down, long names cut short inside their
// cards, the degraded mark on the subscription that broke the core, and dangerous dialogs that no
// key confirms.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { BROKEN_YAML } from "./fakes.mjs";
import { eventually, goTo, mainWindowFixture, shot } from "./pages.mjs";

const cut = (s, n) => Array.from(s).slice(0, n).join("");
const LONG = cut("🇭🇰 香港 IEPL 专线 01 · 家宽解锁 Netflix Disney+ ChatGPT · " + "超长的节点名称".repeat(30), 120);
const LONG_GROUP = cut("自动选择 · 延迟最低的那一个 · " + "很长的策略组名字".repeat(10), 60);
const GOOD_YAML = `proxies:
  - {name: '${LONG}', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇯🇵 日本 02', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇺🇸 美国 03', type: http, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 选择, type: select, proxies: ['${LONG}', '🇯🇵 日本 02', '🇺🇸 美国 03', '${LONG_GROUP}']}
  - {name: '${LONG_GROUP}', type: url-test, proxies: ['🇯🇵 日本 02', '🇺🇸 美国 03']}
rules:
  - MATCH,选择
`;
describe("the shell follows the subscription", () => {
  const fx = mainWindowFixture();
  let goodId = "";
  let brokenId = "";
  let page;
  before(() => {
    page = fx.page;
  });
  const text = (sel) => page.textContent(sel);
  const dotOn = async () => /\bon\b/.test(await page.getAttribute("#sbDot", "class"));
  const dialogTitle = () => page.evaluate(() => ($("askMask").hidden ? "" : $("askTitle").textContent));
  const subIds = () => page.evaluate(async () => (await raw("subs_list")).map((s) => s.id));
  const badgeOf = (id) => page.evaluate((id) => {
    const card = Array.from(document.querySelectorAll("#subGrid .sub-card")).find((c) => c.dataset.id === id);
    return card ? card.querySelector(".chip").textContent : null;
  }, id);

  test("the sidebar dot is grey with 未导入 while the core runs, lit once a subscription runs", async () => {
    await eventually(() => page.evaluate(() => S.running), 10000, "the core running");
    await page.evaluate(() => renderDash());
    assert.equal(await text("#sbSubName"), "未导入");
    assert.equal(await text("#sbSubMeta"), "点击导入");
    assert.equal(await dotOn(), false);

    const r = await page.evaluate((t) => raw("sub_import_text", { name: "长名订阅", text: t }), GOOD_YAML);
    goodId = r.id;
    await page.evaluate(() => reloadAll());
    assert.equal(await text("#sbSubName"), "长名订阅");
    await eventually(dotOn, 8000, "the dot lit");
  });

  test("a 120-character node name ends in … and keeps its check mark and delay inside the card", async () => {
    assert.equal(Array.from(LONG).length, 120);
    await page.click('.sb-item[data-page="proxy"]');
    await eventually(() => page.locator('#groupTabs button[data-group="选择"]').count(), 8000, "the group tab");
    await page.click('#groupTabs button[data-group="选择"]');
    await page.evaluate((n) => {
      S.latency[n] = 86;
      renderProxy();
    }, LONG);
    const m = await page.evaluate((n) => {
      const card = Array.from(document.querySelectorAll("#proxyGrid .node-card")).find((c) => c.dataset.name === n);
      const box = (el) => el && el.getBoundingClientRect().toJSON();
      const label = card.querySelector(".nc-label") || card.querySelector(".nc-name");
      const tab = Array.from(document.querySelectorAll("#groupTabs button")).find((b) => b.dataset.group !== "选择" && b.dataset.group !== "GLOBAL");
      return {
        on: card.classList.contains("on"),
        card: box(card),
        grid: box($("proxyGrid")),
        check: box(card.querySelector(".nc-check")),
        delay: box(card.querySelector(".nc-delay")),
        delayText: card.querySelector(".nc-delay").textContent,
        label: { cut: label.scrollWidth > label.clientWidth, overflow: getComputedStyle(label).textOverflow, text: label.textContent },
        tab: { cut: tab.scrollWidth > tab.clientWidth, overflow: getComputedStyle(tab).textOverflow, width: tab.getBoundingClientRect().width },
      };
    }, LONG);
    assert.ok(m.on, "the long-named node is the chosen one");
    assert.deepEqual(m.label, { cut: true, overflow: "ellipsis", text: LONG });
    const inside = (b, c) => b && b.width > 0 && b.left >= c.left && b.right <= c.right && b.top >= c.top && b.bottom <= c.bottom;
    assert.ok(inside(m.check, m.card), "check mark inside the card: " + JSON.stringify(m));
    assert.ok(inside(m.delay, m.card), "delay inside the card: " + JSON.stringify(m));
    assert.equal(m.delayText, "86ms");
    assert.ok(m.card.right <= m.grid.right, "the card stays in its grid");
    assert.ok(m.tab.cut && m.tab.overflow === "ellipsis" && m.tab.width <= 240, "long group tab: " + JSON.stringify(m.tab));
    await shot(page, "long-names-proxy");

    await page.click('.sb-item[data-page="dash"]');
    const grp = await page.evaluate((g) => {
      const el = Array.from(document.querySelectorAll("#dashGroups .grp-name")).find((x) => x.textContent === g);
      const card = $("grpCard").getBoundingClientRect();
      return el && { cut: el.scrollWidth > el.clientWidth, right: el.getBoundingClientRect().right, cardRight: card.right };
    }, LONG_GROUP);
    assert.ok(grp && grp.cut && grp.right <= grp.cardRight, "long group name on the dashboard: " + JSON.stringify(grp));
  });

  test("with the core stopped, 3 nodes and 2 groups show as 2 groups and 3 nodes", async () => {
    await page.evaluate(() => raw("core_stop"));
    try {
      await eventually(() => page.evaluate(() => !S.running), 8000, "the core seen stopped");
      await eventually(async () => (await text("#numGroups")) === "2" && (await text("#numNodes")) === "3", 10000,
        "the dashboard's counts from the subscription");
      const st = await page.evaluate(() => ({ groups: S.groups, types: S.groups.map((g) => S.proxies[g].type) }));
      assert.deepEqual(st, { groups: ["选择", LONG_GROUP], types: ["Selector", "URLTest"] });
      assert.equal(await text("#grpCount"), "2");
      assert.equal(await dotOn(), false, "no core, no lit dot");
      await goTo(page, "proxy");
      assert.equal(await page.locator("#groupTabs button").count(), 2);
      assert.equal(await text("#proxySub"), "内核未启动");
    } finally {
      await page.click('.sb-item[data-page="dash"]');
      await page.evaluate(() => raw("core_start"));
      await eventually(() => page.evaluate(() => S.running), 10000, "the core back");
    }
  });

  test("the degraded mark lands on the subscription whose import broke the core", async () => {
    // The import is answered only after the core has been rebuilt; the tickers run meanwhile, and
    // the page has not re-read the list yet.
    const refused = await page.evaluate(
      (t) => raw("sub_import_text", { name: "坏订阅", text: t }).then(() => "", (e) => errText(e)), BROKEN_YAML);
    assert.ok(refused.startsWith("内核拒绝了新配置，已改为只保留直连："), refused);
    brokenId = await page.evaluate(async () => (await raw("subs_list")).find((s) => s.name === "坏订阅").id);
    await eventually(() => page.evaluate(() => !!S.degraded), 10000, "the degraded state seen");
    assert.equal(await page.evaluate(() => S.degradedSubId), brokenId);
    await eventually(async () => (await dialogTitle()) === "订阅配置无法识别", 5000, "the degraded dialog");
    assert.equal(await text("#askMsg"), "「坏订阅」的配置文件有错误，请切换订阅或联系订阅提供方修复。");
    await page.click("#askNo");

    await page.evaluate(() => reloadAll());
    await page.click('.sb-item[data-page="subs"]');
    await eventually(async () => (await badgeOf(brokenId)) === "配置文件有误", 5000, "the broken card marked");
    assert.equal(await badgeOf(goodId), "未启用");
    assert.equal(await text("#hdChip"), "代理未生效 · 配置有误");

    // Back to a subscription that runs normally: the mark stays where the fault is.
    await page.evaluate((id) => raw("sub_use", { id }).then(() => reloadAll()), goodId);
    await eventually(() => page.evaluate(() => !S.degraded), 10000, "the degraded state gone");
    await page.evaluate(() => renderSubs());
    assert.equal(await badgeOf(brokenId), "配置文件有误");
    assert.equal(await badgeOf(goodId), "使用中");
    assert.equal(await text("#hdChip"), "代理未开启");
  });

  test("Space and Enter on a delete dialog keep the subscription; only a click on 删除 deletes", async () => {
    await page.evaluate(() => {
      window.__askDelete = (id) =>
        askConfirm("删除订阅", "删除「坏订阅」？若是当前订阅，内核会停止。", "删除", true).then(async (ok) => {
          if (ok) await raw("sub_delete", { id });
          return ok;
        });
    });
    const ask = () => page.evaluate((id) => {
      window.__answer = undefined;
      __askDelete(id).then((v) => (window.__answer = v));
    }, brokenId);
    const answer = () => eventually(() => page.evaluate(() => window.__answer !== undefined && { v: window.__answer }), 3000, "an answer");
    const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);

    for (const keys of [["Space"], ["Enter"], ["Tab", "Space"], ["Tab", "Enter"], ["Escape"]]) {
      await ask();
      await page.locator("#askMask").waitFor({ state: "visible" });
      assert.equal(await focused(), "askNo", "focus starts on cancel");
      for (const k of keys) {
        await page.keyboard.press(k);
        if (k === "Tab") assert.equal(await focused(), "askYes", "the red button can be reached, not pressed");
      }
      assert.deepEqual(await answer(), { v: false }, keys.join("+"));
      await page.locator("#askMask").waitFor({ state: "hidden" });
      assert.ok((await subIds()).includes(brokenId), keys.join("+") + " kept the subscription");
      await page.waitForTimeout(120);
    }

    // Other dialogs keep Enter as yes, starting on the confirm button.
    await page.evaluate(() => {
      window.__answer = undefined;
      askConfirm("确认", "继续？").then((v) => (window.__answer = v));
    });
    await page.locator("#askMask").waitFor({ state: "visible" });
    assert.equal(await focused(), "askYes");
    await page.keyboard.press("Enter");
    assert.deepEqual(await answer(), { v: true });
    await page.waitForTimeout(120);

    await ask();
    await page.locator("#askMask").waitFor({ state: "visible" });
    await shot(page, "danger-dialog-subs");
    await page.click("#askYes");
    assert.deepEqual(await answer(), { v: true });
    await eventually(async () => !(await subIds()).includes(brokenId), 5000, "the subscription deleted");
  });
});
