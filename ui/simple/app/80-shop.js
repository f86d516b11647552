// The shop on the account screen: plans, the customer-service picture, ordering, the payment sheet
// with its poll, and the activation of a delivered code.
//
// An order is cancelled only while it waits for payment: on "delivered" or "closed" the poll stops
// and the order number is forgotten before anything else, so leaving the sheet afterwards only
// closes it. One poll is in flight at a time and only the first delivery is acted on.
const SHOP = { no: "", timer: 0, plans: [], cat: "personal", traffic: {}, creating: false };

// Addresses of the service's own sites, as the program was told them.
const SITES = Object.assign(
  { resource_host: "https://res.quillvane.vatrel.top", sub_site: "https://quillvane.vatrel.top" },
  (SHELL && SHELL.service) || {},
);

async function loadPlans() {
  const box = $("shopBox");
  box.innerHTML = '<div class="shop-msg">正在加载套餐…</div>';
  let d;
  try {
    const r = await inv("shop_plans");
    d = (r && r.data) || r || {};
  } catch (e) {
    if ($("shopBox") === box) box.innerHTML = '<div class="shop-msg">' + esc("加载失败：" + shopErr(e)) + "</div>";
    return;
  }
  if ($("shopBox") !== box) return;
  if (d.enabled === false) return (box.innerHTML = '<div class="shop-msg">商城暂未开放</div>');
  if (!Array.isArray(d.items) || !d.items.length) return (box.innerHTML = '<div class="shop-msg">暂时没有可购买的套餐</div>');
  SHOP.plans = d.items.filter((p) => p && typeof p === "object");
  new Image().src = qrPictureUrl(SITES.resource_host, new Date());
  SHOP.cat = "personal";
  drawPlans();
}

function drawPlans() {
  const box = $("shopBox");
  if (!box) return;
  const cats = [["personal", "个人"], ["business", "工作室 / 企业"]];
  let html = '<div class="cats">' + cats.map(([k, t]) =>
    '<button type="button" class="' + (SHOP.cat === k ? "on" : "") + '" data-cat="' + k + '">' + t + "</button>").join("") + "</div>";
  const list = SHOP.plans.filter((p) => (p.category || "personal") === SHOP.cat);
  if (!list.length) html += '<div class="shop-msg">这个分类下暂时没有套餐</div>';
  for (const p of list) html += planCard(p);
  box.innerHTML = html;
}

function planCard(p) {
  const [c1, c2] = planColors(p.tier_no);
  const tiers = planTiers(p);
  const tier = chosenTier(tiers, SHOP.traffic[p.id]);
  const price = priceText(p, tier);
  const id = esc(p.id);
  let html =
    '<div class="plan" data-plan="' + id + '" style="--c1: ' + c1 + "; --c2: " + c2 + '">' +
    '<div class="plan-h"><span class="plan-n">' + esc(p.name) + "</span>" +
    (price ? '<span class="plan-p">' + esc(price) + "</span>" : '<span class="plan-p">面议<small>联系客服</small></span>') + "</div>";
  if (tiers.length > 1) {
    html += '<div class="tiers">' + tiers.map((t) =>
      '<button type="button" class="' + (t === tier ? "on" : "") + '" data-gb="' + t.gb + '">' + (t.gb ? t.gb + "G" : "无限流量") + "</button>").join("") + "</div>";
  } else {
    html += row("流量", p.traffic || "—");
  }
  html += row("带宽", p.bandwidth || "—") + row("线路", p.line || "—") +
    row("落地 IP", Number(p.ip_count) > 0 ? p.ip_count + " 个" : "不含");
  const mode = p.buy_mode || "direct";
  html += mode === "direct"
    ? '<button type="button" class="btn primary wide" data-buy="' + id + '">立即购买</button>'
    : '<button type="button" class="btn wide" data-contact="1">' + (mode === "restock" ? "联系客服补货" : "联系客服咨询") + "</button>";
  return html + "</div>";
}

function row(k, v) {
  return '<div class="plan-r"><span>' + k + "</span><span>" + esc(v) + "</span></div>";
}

function planOf(el) {
  const card = el.closest(".plan");
  return card ? SHOP.plans.find((p) => String(p.id) === card.dataset.plan) : null;
}

$("acctBody").addEventListener("click", (e) => {
  const t = e.target.closest("button");
  if (!t || !t.closest("#shopBox")) return;
  if (t.dataset.cat) {
    SHOP.cat = t.dataset.cat;
    return drawPlans();
  }
  const p = planOf(t);
  if (t.dataset.gb !== undefined && p) {
    SHOP.traffic[p.id] = Number(t.dataset.gb);
    return drawPlans();
  }
  if (t.dataset.contact) return showContact();
  if (t.dataset.buy && p) buy(p);
});

function showContact() {
  const old = $("csMask");
  if (old) old.remove();
  const m = document.createElement("div");
  m.className = "cs-mask";
  m.id = "csMask";
  m.innerHTML =
    '<div class="cs-box">' +
    '<div class="cs-h"><svg class="cs-logo" viewBox="0 0 24 24" aria-hidden="true"><path d="M9 4C5 4 2 6.7 2 10c0 1.9 1 3.6 2.6 4.7L4 17l2.7-1.4c.7.2 1.5.3 2.3.3h.4a5.6 5.6 0 0 1-.2-1.5c0-3.3 3.1-5.9 7-5.9h.3C15.8 5.8 12.7 4 9 4Z" fill="#07C160"/><path d="M22 14.4c0-2.8-2.7-5-6-5s-6 2.2-6 5 2.7 5 6 5c.6 0 1.3-.1 1.9-.3L20 20l-.5-1.9c1.5-.9 2.5-2.2 2.5-3.7Z" fill="#07C160"/></svg>' +
    "<span>微信客服 · Quillvane</span></div>" +
    '<img class="cs-qr" src="' + esc(qrPictureUrl(SITES.resource_host, new Date())) + '" alt="Quillvane 微信客服二维码">' +
    '<div class="cs-t">扫码添加，说明你要的档位和流量</div><div class="cs-s">我们告诉你什么时候能交付</div>' +
    '<button type="button" class="btn wide" id="csClose">关闭</button></div>';
  m.addEventListener("click", (e) => {
    if (e.target === m || e.target.id === "csClose") m.remove();
  });
  document.body.appendChild(m);
}

// --- ordering and paying ------------------------------------------------------

function openSheet(html) {
  $("payBody").innerHTML = html;
  $("paySheet").classList.add("on");
}

function sheetView(html) {
  $("payBody").innerHTML = html;
}

function closeSheet() {
  stopPoll();
  $("paySheet").classList.remove("on");
}

function stopPoll() {
  clearInterval(SHOP.timer);
  SHOP.timer = 0;
}

async function buy(p) {
  if (SHOP.creating) return openSheet('<div class="pay-wait">正在创建订单…</div>');
  stopPoll();
  SHOP.no = "";
  SHOP.creating = true;
  openSheet('<div class="pay-wait">正在创建订单…</div>');
  const args = { plan: Number(p.id), kind: "alipay" };
  if (SHOP.traffic[p.id] !== undefined) args.gb = SHOP.traffic[p.id];
  let d;
  try {
    const r = await inv("shop_order", args);
    d = (r && r.data) || r;
    if (!d || !d.order_no) throw "SERVER|下单没有返回订单号";
  } catch (e) {
    SHOP.creating = false;
    sheetView(
      '<div class="pay-res bad"><div class="pay-t">' + esc("下单失败：" + shopErr(e)) + "</div>" +
      '<button type="button" class="btn wide" data-close="1">返回</button></div>');
    return;
  }
  SHOP.creating = false;
  SHOP.no = String(d.order_no);
  // Left while the order was being made: it comes back into view, so it can be paid or cancelled.
  openSheet(payView(d));
  startPoll();
}

// The code in a read-only field, so it can be selected and copied.
function codeField(code) {
  return '<input class="pay-code" type="text" readonly value="' + esc(code) + '">';
}

function payView(d) {
  const amt = 元(d.amount_cents);
  return (
    '<div class="pay">' +
    '<div class="pay-plan">' + esc(d.plan_name) + "</div>" +
    '<div class="pay-amt">¥' + esc(amt) + "</div>" +
    '<div class="pay-warn"><b>' + esc("扫码后请手动输入 ¥" + amt) + "</b>" +
    "<span>必须一分不差。系统按金额识别到账，金额不一致无法自动开通。</span></div>" +
    '<img class="pay-qr" src="' + esc(d.qr_img) + '" alt="收款码" width="200" height="200">' +
    '<div class="pay-tip">付款后自动开通，不用操作</div>' +
    '<div class="pay-no">订单 ' + esc(SHOP.no) + "</div>" +
    '<button type="button" class="btn ghost wide" data-cancel="1">取消订单</button></div>'
  );
}

function startPoll() {
  stopPoll();
  const no = SHOP.no;
  let inFlight = false;
  SHOP.timer = setInterval(async () => {
    if (inFlight || SHOP.no !== no) return;
    inFlight = true;
    let d = null;
    try {
      const r = await inv("shop_order_get", { no });
      d = (r && r.data) || r;
    } catch (e) {}
    inFlight = false;
    if (SHOP.no !== no || !d || typeof d !== "object") return;
    if (d.status === "delivered" && d.code) {
      stopPoll();
      SHOP.no = "";
      sheetView('<div class="pay-res"><div class="pay-t">已收到付款</div><div class="pay-s">正在自动激活…</div></div>');
      activate(String(d.code));
    } else if (d.status === "closed") {
      stopPoll();
      SHOP.no = "";
      sheetView(
        '<div class="pay-res bad"><div class="pay-t">订单已关闭</div><div class="pay-s">超过有效期没有收到付款。</div>' +
        '<div class="pay-warn"><b>如果你已经付过款</b><span>把订单号 <b>' + esc(no) + "</b> 发给客服，会人工核对后补发，" +
        "<b>不需要重复付款</b>。</span></div>" +
        '<button type="button" class="btn wide" data-close="1">关闭</button></div>');
    }
  }, 2000);
}

async function activate(code) {
  let got;
  try {
    got = await inv("redeem_code", { code });
  } catch (e) {
    sheetView(
      '<div class="pay-res bad"><div class="pay-t">已发货</div>' + codeField(code) +
      '<div class="pay-s">' + esc("自动激活失败：" + shopErr(e)) + "</div>" +
      '<div class="pay-s">卡密已保存，可以复制后手动激活。</div>' +
      '<button type="button" class="btn wide" data-close="1">关闭</button></div>');
    return;
  }
  const landings = Array.isArray(got && got.landings) ? got.landings : [];
  const subs = Array.isArray(got && got.subs) ? got.subs : [];
  for (const l of landings) {
    if (!l || typeof l !== "object") continue;
    try {
      await inv("landing_save", {
        id: "",
        name: l.name || "纯净IP " + l.server,
        server: String(l.server || ""),
        port: String(l.port === undefined || l.port === null ? "" : l.port),
        username: String(l.username || ""),
        password: String(l.password || ""),
        protocol: l.type || "socks5",
      });
    } catch (e) {}
  }
  for (const s of subs) {
    if (!s || !s.url) continue;
    try {
      await inv("sub_add", { url: subAddress(s.url, SITES.sub_site) });
    } catch (e) {}
  }
  await loadLand();
  await loadSubs();
  sheetView(
    '<div class="pay-res ok"><div class="pay-t">开通成功</div>' + codeField(code) +
    '<button type="button" class="btn primary wide" data-done="1">完成</button></div>');
  toast("已开通", 1800);
}

// Back and "取消订单" cancel an order that still waits for payment; everything else only closes.
function leaveSheet() {
  const no = SHOP.no;
  stopPoll();
  SHOP.no = "";
  $("paySheet").classList.remove("on");
  if (no) inv("shop_order_cancel", { no }).catch(() => {});
}

$("payBack").addEventListener("click", leaveSheet);
$("payBody").addEventListener("click", (e) => {
  const t = e.target.closest("button");
  if (!t) return;
  if (t.dataset.cancel) leaveSheet();
  else if (t.dataset.close) closeSheet();
  else if (t.dataset.done) {
    closeSheet();
    showPage("subs");
  }
});
