// Dialogs, sheets and drawers keep the keyboard while they are open: Tab and Shift+Tab cycle inside
// the topmost one, Enter and Space reach only its own controls, and Escape first closes a pop-up
// menu, else presses what the layer's data-esc names ("self": a click beside the box, i.e. on its
// mask). A layer without data-esc (the must-accept disclaimer) stays open on Escape.

const LAYER_SEL = ".mask, .drawer";
const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

function isShown(el) {
  return !!el && el.isConnected && !el.closest("[hidden]") && el.getClientRects().length > 0;
}

// The open layers, lowest first: by stacking level, then by document order. Layers open and close
// through their hidden attribute or by coming and going, so finding them costs no layout.
function openLayers() {
  const open = $$(LAYER_SEL).filter((el) => !el.closest("[hidden]"));
  if (open.length < 2) return open;
  const zOf = (el) => parseInt(getComputedStyle(el).zIndex, 10) || 0;
  return open.sort((a, b) => zOf(a) - zOf(b) || (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1));
}

function topLayer() {
  const all = openLayers();
  return all.length ? all[all.length - 1] : null;
}

// The box that takes the focus when nothing inside it has it.
function layerBox(layer) {
  const box = layer.classList.contains("mask") ? layer.querySelector('[role="dialog"]') || layer.firstElementChild || layer : layer;
  if (!box.hasAttribute("tabindex")) box.tabIndex = -1;
  return box;
}

function layerFocusables(layer) {
  return Array.from(layer.querySelectorAll(FOCUSABLE)).filter((el) => isShown(el) && el.tabIndex >= 0);
}

// The page's pop-up menus: the shared context menu and the open <details> menus.
function openMenus() {
  const out = $$("details[open]");
  const ctx = $("ctxMenu");
  if (ctx && !ctx.hidden) out.push(ctx);
  return out;
}

function closeMenus(menus) {
  for (const m of menus) {
    if (m.id === "ctxMenu") hideCtx();
    else m.open = false;
  }
}

function escLayer(layer) {
  const sel = layer.dataset.esc;
  if (!sel) return;
  const t = sel === "self" ? layer : layer.querySelector(sel);
  if (t && !t.disabled) t.click();
}

function cycleFocus(layer, back) {
  const items = layerFocusables(layer);
  if (!items.length) return layerBox(layer).focus({ preventScroll: true });
  const at = items.indexOf(document.activeElement);
  const next = at < 0 ? (back ? items.length - 1 : 0) : (at + (back ? -1 : 1) + items.length) % items.length;
  items[next].focus({ preventScroll: true });
}

if (!IS_PANEL) {
  document.addEventListener(
    "keydown",
    (e) => {
      if (e.key === "Escape") {
        const menus = openMenus();
        if (menus.length) {
          e.preventDefault();
          e.stopPropagation();
          return closeMenus(menus);
        }
        const top = topLayer();
        if (!top) return;
        e.preventDefault();
        e.stopPropagation();
        return escLayer(top);
      }
      const top = topLayer();
      if (!top) return;
      if (e.key === "Tab") {
        e.preventDefault();
        cycleFocus(top, e.shiftKey);
      } else if ((e.key === "Enter" || e.key === " ") && !top.contains(e.target) && !$("ctxMenu").contains(e.target)) {
        e.preventDefault();
        e.stopPropagation();
      }
    },
    true,
  );

  // A layer that opens takes the focus unless its own code already placed it inside; when the last
  // one closes, the focus goes back to where it was before.
  let shownTop = null;
  let opener = null;
  const follow = () => {
    const top = topLayer();
    if (top === shownTop) return;
    if (!shownTop) opener = document.activeElement;
    shownTop = top;
    if (top) {
      if (!top.contains(document.activeElement)) layerBox(top).focus({ preventScroll: true });
    } else if (opener && isShown(opener) && (document.activeElement === document.body || !document.activeElement)) {
      opener.focus({ preventScroll: true });
    }
  };
  // Watched: the page's own layers opening and closing, and the ones made on demand, which come and
  // go as children of the body.
  const watch = new MutationObserver(follow);
  watch.observe(document.body, { childList: true });
  for (const el of $$(LAYER_SEL)) watch.observe(el, { attributes: true, attributeFilter: ["hidden"] });
  document.addEventListener("focusin", (e) => {
    const top = topLayer();
    if (top && !top.contains(e.target) && !$("ctxMenu").contains(e.target)) layerBox(top).focus({ preventScroll: true });
  });
}
