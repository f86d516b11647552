// A text cut short with "…" shows its whole text as a tooltip. It is set when the pointer comes to
// the text, so the cost is a few measurements per hover whatever the size of the lists; a title the
// page gave itself is left alone.

function isCut(el) {
  return el.scrollWidth > el.clientWidth && getComputedStyle(el).textOverflow === "ellipsis";
}

function tipCut(el) {
  const auto = el.dataset.cutTip === "1";
  if (el.title && !auto) return;
  const text = (el.textContent || "").trim();
  if (text && isCut(el)) {
    el.title = text;
    el.dataset.cutTip = "1";
  } else if (auto) {
    el.removeAttribute("title");
    delete el.dataset.cutTip;
  }
}

document.addEventListener(
  "mouseover",
  (e) => {
    // The pointer is often on an inner part (an icon, a span) of the box that cuts the text.
    let el = e.target instanceof Element ? e.target : null;
    for (let i = 0; el && el !== document.body && i < 4; i++, el = el.parentElement) tipCut(el);
  },
  true,
);
