// The shop on the account screen (plans, tiers, the contact dialog, ordering with the payment sheet
// and its poll), the redeem box, and the alignment of the account's resources with the local stores.

// --- the shop --------------------------------------------------------------

function updateFoldHint() {
  setText("acctPlanCount", foldHint(S.shopPlans, ACCT.shopOpen));
}

function shopMsg(text) {
  return '<div class="shop-msg">' + esc(text) + "</div>";
}

function shopNoticeHtml(text) {
  return '<div class="shop-notice"><span>' + esc(text) + '</span><button class="btn shop-retry" type="button">重试</button></div>';
}

function bindRetry(box) {
  for (const b of box.querySelectorAll(".shop-retry")) b.addEventListener("click", () => shopLoad());
}

async function shopLoad() {
  const seq = ++shopSeq;
  const box = $("acctPlans");
  if (!box) return;
  box.innerHTML = shopMsg("正在加载套餐…");
  let d;
  try {
    d = dataOf(await inv("shop_plans")) || {};
  } catch (e) {
    if (seq === shopSeq) shopFromCache(e);
    return;
  }
  const grid = $("acctPlans");
  if (seq !== shopSeq || !grid) return;
  S._shopNotice = "";
  if (d.enabled === false) {
    S.shopPlans = [];
    updateFoldHint();
    grid.innerHTML = shopMsg("商城暂未开放");
    return;
  }
  const items = acctObjects(d.items);
  if (!items.length) {
    S.shopPlans = [];
    updateFoldHint();
    grid.innerHTML = shopMsg("暂时没有可购买的套餐");
    return;
  }
  S.shopPlans = items;
  try {
    localStorage.setItem("shopPlansCache", JSON.stringify({ at: Date.now(), items }));
  } catch (e) {}
  if (!shopQrFetched) {
    shopQrFetched = true;
    new Image().src = qrUrl(SVC_SITES.resource_host, new Date());
  }
  if (!S._shopCat) S._shopCat = "personal";
  if (!S._shopTraffic) S._shopTraffic = {};
  updateFoldHint();
  shopRenderPlans();
}

function shopFromCache(e) {
  const grid = $("acctPlans");
  if (!grid) return;
  let cache = null;
  try {
    cache = JSON.parse(localStorage.getItem("shopPlansCache") || "null");
  } catch (err) {}
  const items = acctObjects(cache && cache.items);
  if (items.length) {
    S.shopPlans = items;
    if (!S._shopCat) S._shopCat = "personal";
    if (!S._shopTraffic) S._shopTraffic = {};
    S._shopNotice = "网络有点慢，显示的是上次加载的套餐（可能不是最新）";
    updateFoldHint();
    shopRenderPlans();
    return;
  }
  S.shopPlans = [];
  updateFoldHint();
  grid.innerHTML = shopNoticeHtml(shopLoadErr(e));
  bindRetry(grid);
}

// The carrier is asked once per page life; orders name it only when the answer was sure.
function 检测运营商() {
  if (S._carrierDetect) return;
  const unsure = { code: "other", confident: false, hosting: false };
  S._carrierDetect = inv("detect_carrier").then(
    (r) => (S._carrierInfo = r && typeof r === "object" ? r : unsure),
    () => (S._carrierInfo = unsure),
  );
}

function 卡html(p) {
  const look = planLook(p);
  const tiers = planTiers(p);
  const tier = chosenTier(tiers, (S._shopTraffic || {})[p.id]);
  const price = planPrice(p, tier);
  let traffic = "";
  if (tiers.list.length > 1) {
    traffic =
      '<div class="pc-tiers">' +
      tiers.list
        .map((t) => '<button type="button" class="pc-tier' + (t === tier ? " on" : "") + '" data-gb="' + t.gb + '" title="' + escA(tierTip(t)) + '">' + esc(tierText(t)) + "</button>")
        .join("") +
      "</div>";
  }
  if (look.note) traffic += '<div class="pc-note">' + esc(look.note) + "</div>";
  else if (tiers.list.length <= 1) traffic += '<div class="pc-traffic"><span class="k">流量</span><span class="v">' + esc(p.traffic || "—") + "</span></div>";
  const specs = look.specs.map(([k, v]) => '<li><span class="k">' + esc(k) + '</span><span class="v">' + esc(v) + "</span></li>").join("");
  return (
    '<div class="plan-card' + (look.hot ? " hot" : "") + '" data-plan="' + escA(p.id) + '" style="--pc-main:' + escA(look.main) + ";--pc-sub:" + escA(look.sub) + '">' +
    '<div class="pc-head"><span class="pc-emoji">' + esc(look.emoji) + '</span><span class="pc-title ell">' + esc(look.title) + "</span>" +
    (look.mode === "restock" ? '<span class="pc-tag">缺货</span>' : "") + "</div>" +
    '<div class="pc-body"><div class="pc-name ell">' + esc(p.name) + "</div>" +
    '<div class="pc-price"><span class="pc-amount">' + esc(price.main) + '</span><span class="pc-per">' + esc(price.per) + "</span></div>" +
    traffic + '<ul class="pc-specs">' + specs + "</ul>" +
    '<button class="btn pc-buy' + (look.mode === "direct" ? " primary" : "") + '" type="button">' + esc(buyText(look.mode)) + "</button></div></div>"
  );
}

function shopRenderPlans() {
  const grid = $("acctPlans");
  if (!grid) return;
  检测运营商();
  const cat = S._shopCat || "personal";
  const tabs =
    '<div class="tabs shop-cats">' +
    [["personal", "个人"], ["business", "工作室 / 企业"]]
      .map(([k, t]) => '<button type="button" data-cat="' + k + '" class="' + (k === cat ? "on" : "") + '">' + t + "</button>")
      .join("") +
    "</div>";
  const plans = S.shopPlans.filter((p) => planLook(p).category === cat);
  const cards = plans.length ? '<div class="plan-grid">' + plans.map(卡html).join("") + "</div>" : shopMsg("这个分类下暂时没有套餐");
  grid.innerHTML = (S._shopNotice ? shopNoticeHtml(S._shopNotice) : "") + tabs + cards;
  bindRetry(grid);
  绑定Tabs(grid);
  for (const card of grid.querySelectorAll(".plan-card")) {
    const p = S.shopPlans.find((x) => String(x.id) === card.dataset.plan);
    if (!p) continue;
    for (const b of card.querySelectorAll(".pc-tier")) {
      b.addEventListener("click", () => {
        S._shopTraffic[p.id] = Number(b.dataset.gb);
        shopRenderPlans();
      });
    }
    card.querySelector(".pc-buy").addEventListener("click", () => {
      if (planLook(p).mode === "direct") shopBuy(p.id);
      else shopContact();
    });
  }
}

function 绑定Tabs(grid) {
  for (const b of grid.querySelectorAll(".shop-cats [data-cat]")) {
    b.addEventListener("click", () => {
      S._shopCat = b.dataset.cat;
      shopRenderPlans();
    });
  }
}

const CHAT_LOGO =
  '<svg class="cs-logo" viewBox="0 0 48 48" aria-hidden="true"><rect width="48" height="48" rx="12" fill="#07C160"/>' +
  '<ellipse cx="20" cy="21" rx="11" ry="9" fill="#fff"/><ellipse cx="30" cy="28" rx="9" ry="7.5" fill="#fff" stroke="#07C160" stroke-width="1.5"/>' +
  '<circle cx="16.5" cy="19.5" r="1.5" fill="#07C160"/><circle cx="23.5" cy="19.5" r="1.5" fill="#07C160"/>' +
  '<circle cx="27.5" cy="27" r="1.2" fill="#07C160"/><circle cx="32.5" cy="27" r="1.2" fill="#07C160"/></svg>';

function shopContact() {
  $("shopQrMask")?.remove();
  const m = document.createElement("div");
  m.id = "shopQrMask";
  m.className = "mask";
  m.dataset.esc = "[data-close]";
  m.innerHTML =
    '<div class="dialog cs-dlg" role="dialog" aria-modal="true"><div class="cs-head">' + CHAT_LOGO +
    '<div class="dlg-title">Quillvane 微信客服</div></div>' +
    '<img class="cs-qr" src="' + escA(qrUrl(SVC_SITES.resource_host, new Date())) + '" alt="客服二维码">' +
    '<div class="cs-text">扫码添加即可售后、催更、补货以及定制套餐，<br>其他定制需求均可联系客服。</div>' +
    '<div class="dlg-btns"><button class="btn" type="button" data-close>关闭</button></div></div>';
  m.addEventListener("click", (e) => {
    if (e.target === m || e.target.closest("[data-close]")) m.remove();
  });
  document.body.appendChild(m);
}

// --- ordering and the payment sheet ------------------------------------------

function payStopPoll() {
  clearInterval(SHOP_PAY.timer);
  SHOP_PAY.timer = 0;
}

async function shopBuy(planId) {
  const p = S.shopPlans.find((x) => String(x.id) === String(planId));
  if (!p) return;
  payStopPoll();
  SHOP_PAY.no = "";
  const seq = ++SHOP_PAY.seq;
  shopPayRender("loading");
  const gb = orderGb(p, (S._shopTraffic || {})[p.id]);
  const ci = S._carrierInfo;
  const args = { plan: Number(p.id), kind: "alipay", carrier: ci && ci.confident && ci.code ? String(ci.code) : "auto" };
  if (gb !== undefined) args.gb = gb;
  let ans;
  try {
    ans = dataOf(await inv("shop_order", args));
    if (!ans || typeof ans !== "object" || !ans.order_no) throw "SERVER|下单没有返回订单号";
  } catch (e) {
    if (seq !== SHOP_PAY.seq) return;
    SHOP_PAY.err = shopErr(e);
    shopPayRender("error");
    return;
  }
  const no = String(ans.order_no);
  // A later order took the sheet over: this one is followed by no one, so it does not stay open.
  if (seq !== SHOP_PAY.seq) return void raw("shop_order_cancel", { no }).catch(() => {});
  SHOP_PAY.no = no;
  SHOP_PAY.info = {
    title: (ans.plan_name || p.name || "") + (ans.traffic_label ? " · " + ans.traffic_label : ""),
    amount: ((Number(ans.amount_cents) || 0) / 100).toFixed(2),
    qr: ans.qr_img ? String(ans.qr_img) : "",
  };
  shopPayRender("wait");
  SHOP_PAY.timer = setInterval(shopPoll, 2000);
  DIAG("SHOP:order " + no);
}

// One poll in flight; the first delivered or closed answer ends the order before anything is done
// with it, so nothing is redeemed twice.
async function shopPoll() {
  if (SHOP_PAY.busy || !SHOP_PAY.no) return;
  const no = SHOP_PAY.no;
  SHOP_PAY.busy = true;
  let r;
  try {
    r = dataOf(await inv("shop_order_get", { no }));
  } catch (e) {
    return;
  } finally {
    SHOP_PAY.busy = false;
  }
  if (SHOP_PAY.no !== no || !r || typeof r !== "object") return;
  if (r.status === "delivered" && r.code) {
    payStopPoll();
    SHOP_PAY.no = "";
    SHOP_PAY.code = String(r.code);
    shopPayRender("paid");
    shopAutoRedeem(SHOP_PAY.code);
  } else if (r.status === "closed") {
    payStopPoll();
    SHOP_PAY.no = "";
    SHOP_PAY.closedNo = r.order_no ? String(r.order_no) : no;
    shopPayRender("closed");
  }
}

async function shopAutoRedeem(code) {
  const seq = SHOP_PAY.seq;
  try {
    const got = dataOf(await inv("redeem_code", { code }));
    await importResources(got);
    await reloadAll();
  } catch (e) {
    if (seq !== SHOP_PAY.seq) return;
    SHOP_PAY.err = "自动激活失败：" + shopErr(e) + "（卡密已保存，可以复制后到「激活」页手动输入）";
    shopPayRender("delivered");
    return;
  }
  if (seq !== SHOP_PAY.seq) return;
  if (SHOP_PAY.open) shopPayRender("done");
  DIAG("SHOP:redeem-ok");
  setTimeout(() => {
    if (seq !== SHOP_PAY.seq) return;
    shopPayHide();
    go("subs");
  }, 2000);
}

const PAY_DOTS = '<div class="pay-dots"><i></i><i></i><i></i></div>';
const PAY_CHECK = '<div class="pay-check">' + ICON("check") + "</div>";

function payStageHtml(stage) {
  const i = SHOP_PAY.info || {};
  const code = '<div class="pay-code mono">' + esc(SHOP_PAY.code) + "</div>";
  switch (stage) {
    case "loading":
      return '<div class="pay-title">正在创建订单…</div>' + PAY_DOTS;
    case "wait":
      return (
        '<div class="pay-title">' + esc(i.title || "扫码支付") + "</div>" +
        '<div class="pay-amount num">¥' + esc(i.amount) + "</div>" +
        '<div class="pay-warn">扫码后请手动输入：<b>¥' + esc(i.amount) + "</b><br>必须一分不差。系统按金额识别到账，金额不一致将无法自动开通，需要人工核对。</div>" +
        '<img class="pay-qr" src="' + escA(i.qr) + '" alt="收款码">' +
        '<div class="pay-hint">付款完成后无需操作，3~5 秒内自动开通</div>' + PAY_DOTS +
        '<div class="pay-no">订单 ' + esc(SHOP_PAY.no) + "</div>" +
        '<div class="dlg-btns"><button class="btn" type="button" data-act="cancel">取消订单</button></div>'
      );
    case "paid":
      return PAY_CHECK + '<div class="pay-title">已收到付款</div>' + code + '<div class="pay-hint">正在自动激活…</div>';
    case "done":
      return PAY_CHECK + '<div class="pay-title">开通成功</div>' + code + '<div class="pay-hint">正在跳转到订阅页…</div>';
    case "delivered":
      return (
        PAY_CHECK + '<div class="pay-title">已发货</div>' + code + '<div class="pay-err">' + esc(SHOP_PAY.err) + "</div>" +
        '<div class="dlg-btns"><button class="btn" type="button" data-act="copy-code">复制卡密</button>' +
        '<button class="btn primary" type="button" data-act="hide">关闭</button></div>'
      );
    case "closed": {
      const no = SHOP_PAY.closedNo;
      return (
        '<div class="pay-title">订单已关闭</div><div class="pay-hint">超过有效期没有收到付款。</div>' +
        '<div class="pay-warn">如果你已经付过款<br>把下面这个订单号发给客服，会人工核对后补发，<b>不需要重复付款</b>。<br>' +
        '<span class="pay-closed-no">订单号：<span class="mono">' + esc(no || "—") + "</span>" +
        (no ? '<button class="link pay-copy" type="button" data-act="copy-no" title="复制订单号">复制</button>' : "") + "</span></div>" +
        '<div class="dlg-btns"><button class="btn primary" type="button" data-act="cancel">关闭</button></div>'
      );
    }
    default:
      return (
        '<div class="pay-title">下单失败</div><div class="pay-err">' + esc(SHOP_PAY.err) + "</div>" +
        '<div class="dlg-btns"><button class="btn primary" type="button" data-act="cancel">关闭</button></div>'
      );
  }
}

function shopPayRender(stage) {
  SHOP_PAY.stage = stage;
  SHOP_PAY.open = true;
  let m = $("payMask");
  if (!m) {
    m = document.createElement("div");
    m.id = "payMask";
    m.className = "mask pay-mask";
    // Escape counts as a click beside the sheet, whose meaning depends on the stage.
    m.dataset.esc = "self";
    m.innerHTML = '<div class="dialog pay" role="dialog" aria-modal="true"></div>';
    m.addEventListener("click", (e) => {
      if (e.target === m) payBeside();
    });
    document.body.appendChild(m);
  }
  const box = m.firstElementChild;
  box.dataset.stage = stage;
  box.innerHTML = payStageHtml(stage);
  for (const b of box.querySelectorAll("[data-act]")) b.addEventListener("click", () => payAction(b));
}

function payBeside() {
  const st = SHOP_PAY.stage;
  if (st === "loading") removePaySheet();
  else if (st === "paid" || st === "done" || st === "delivered") shopPayHide();
  else shopPayClose();
}

function payAction(b) {
  const act = b.dataset.act;
  if (act === "cancel") shopPayClose();
  else if (act === "hide") shopPayHide();
  else if (act === "copy-code") clipWrite(SHOP_PAY.code);
  else if (act === "copy-no") {
    clipWrite(SHOP_PAY.closedNo);
    b.innerHTML = ICON("check") + "<span>已复制</span>";
    setTimeout(() => {
      if (b.isConnected) b.textContent = "复制";
    }, 1400);
  }
}

function removePaySheet() {
  SHOP_PAY.open = false;
  $("payMask")?.remove();
}

// Leaves the sheet while the order still waits for payment: the order is cancelled.
function shopPayClose() {
  payStopPoll();
  const no = SHOP_PAY.no;
  SHOP_PAY.no = "";
  removePaySheet();
  if (no) raw("shop_order_cancel", { no }).catch(() => {});
}

// Leaves the sheet after payment: nothing is cancelled.
function shopPayHide() {
  payStopPoll();
  SHOP_PAY.no = "";
  removePaySheet();
}

// --- redeem box and the import of what the service hands out ----------------

// Landing nodes one after another (each save rewrites the whole store); answers how many were saved.
async function acctSaveLandings(list) {
  let n = 0;
  for (const l of acctObjects(list)) {
    try {
      await inv("landing_save", landingArgs(l));
      n++;
    } catch (e) {}
  }
  return n;
}

async function acctAddSubs(urls, activate) {
  let n = 0;
  for (const url of urls) {
    const args = { url };
    if (activate === false) args.activate = false;
    try {
      await inv("sub_add", args);
      n++;
    } catch (e) {}
  }
  return n;
}

// What a redeem answered, imported as the redeem box does.
async function importResources(got) {
  got = got || {};
  const landings = await acctSaveLandings(got.landings);
  const urls = acctObjects(got.subs).filter((s) => typeof s.url === "string").map((s) => resSubUrl(s.url, SVC_SITES.sub_site));
  const subs = await acctAddSubs(urls);
  return { subs, landings };
}

async function doRedeem() {
  const input = $("rdCode");
  const btn = $("rdGo");
  if (!input || !btn || btn.disabled) return;
  const code = input.value.trim();
  if (!code) return toast("请输入兑换码", 2400);
  btn.disabled = true;
  btn.textContent = "激活中…";
  try {
    const got = dataOf(await inv("redeem_code", { code }));
    const n = await importResources(got);
    if ($("rdCode")) $("rdCode").value = "";
    await reloadAll();
    toast("激活成功：已导入 " + n.subs + " 条订阅、" + n.landings + " 个纯净IP", 6000);
  } catch (e) {
    toast("激活失败：" + redeemErr(e), 6000);
  } finally {
    const b = $("rdGo");
    if (b) {
      b.disabled = false;
      b.textContent = "立即激活";
    }
  }
}

// The account's resources against the local stores: restored once per page life, and the service's
// own subscriptions that it no longer lists removed on every pass.
async function syncResources() {
  if (resSyncing || !ACCT.loggedIn) return;
  resSyncing = true;
  try {
    let res;
    try {
      res = dataOf(await inv("my_resources"));
    } catch (e) {
      return;
    }
    if (!res || typeof res !== "object") return;
    let local;
    try {
      local = await raw("subs_list");
    } catch (e) {
      return;
    }
    if (!Array.isArray(local)) return;
    let lands = [];
    if (!resSyncedOnce) {
      try {
        const st = await raw("landing_state");
        lands = (st && st.items) || [];
      } catch (e) {
        return;
      }
    }
    const plan = alignPlan(local, lands, res, !resSyncedOnce);
    let addedSubs = 0;
    let addedLands = 0;
    if (!resSyncedOnce) {
      addedSubs = await acctAddSubs(plan.addSubs, false);
      addedLands = await acctSaveLandings(plan.addLandings);
      resSyncedOnce = true;
    }
    let removed = 0;
    for (const id of plan.remove) {
      try {
        await inv("sub_delete", { id });
        removed++;
      } catch (e) {}
    }
    if (addedSubs || addedLands || removed) {
      await reloadAll();
      toast(alignToast(addedSubs, addedLands, removed), 5000);
    }
  } finally {
    resSyncing = false;
  }
}

