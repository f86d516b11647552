// The page's own pop-up menu and the input-field menu that replaces the browser's.
let ctxOpenedAt = 0;

function showCtx(x, y, list) {
  const m = $("ctxMenu");
  m.innerHTML = "";
  for (const it of list) {
    if (it.sep) {
      const s = document.createElement("div");
      s.className = "ctx-sep";
      m.appendChild(s);
      continue;
    }
    const b = document.createElement("button");
    b.type = "button";
    b.className = "ctx-item" + (it.danger ? " danger" : "");
    b.innerHTML = (it.icon ? ICON(it.icon) : '<span class="ic"></span>') + "<span></span>";
    b.lastChild.textContent = it.label;
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      hideCtx();
      if (it.fn) it.fn();
    });
    m.appendChild(b);
  }
  m.hidden = false;
  const w = m.offsetWidth || 170;
  const h = m.offsetHeight || 140;
  const left = Math.max(6, Math.min(x, window.innerWidth - w - 6));
  const top = Math.max(6, Math.min(y, window.innerHeight - h - 6));
  m.style.left = left + "px";
  m.style.top = top + "px";
  ctxOpenedAt = Date.now();
}

function hideCtx() {
  $("ctxMenu").hidden = true;
}

document.addEventListener("scroll", hideCtx, true);
document.addEventListener("click", () => {
  if (!$("ctxMenu").hidden && Date.now() - ctxOpenedAt >= 120) hideCtx();
});
window.addEventListener("blur", hideCtx);

// Copies through the native clipboard, else through the browser's copy of a hidden text area.
async function clipWrite(text) {
  try {
    await inv("clipboard_write", { text: String(text) });
    return true;
  } catch (e) {
    const ta = document.createElement("textarea");
    ta.value = String(text);
    ta.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e2) {}
    ta.remove();
    return ok;
  }
}

function fireInput(el) {
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

document.addEventListener("contextmenu", (e) => {
  const el = e.target && e.target.closest ? e.target.closest("input, textarea") : null;
  if (!el || el.type === "checkbox" || el.type === "radio") return;
  const a = el.selectionStart ?? 0;
  const b = el.selectionEnd ?? 0;
  const sel = el.value.slice(a, b);
  const list = [];
  if (sel) {
    list.push({ label: "复制", icon: "copy", fn: () => clipWrite(sel) });
    list.push({
      label: "剪切",
      icon: "x",
      fn: async () => {
        await clipWrite(sel);
        el.value = el.value.slice(0, a) + el.value.slice(b);
        el.setSelectionRange(a, a);
        fireInput(el);
      },
    });
    list.push({ sep: true });
  }
  list.push({
    label: "粘贴",
    icon: "edit",
    fn: async () => {
      let t = "";
      try {
        t = await inv("clip_get_text");
      } catch (err) {
        return;
      }
      if (typeof t !== "string" || !t) return;
      el.value = el.value.slice(0, a) + t + el.value.slice(b);
      el.focus();
      el.setSelectionRange(a + t.length, a + t.length);
      fireInput(el);
    },
  });
  list.push({ label: "全选", icon: "check", fn: () => { el.focus(); el.select(); } });
  showCtx(e.clientX, e.clientY, list);
});
